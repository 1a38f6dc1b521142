#pragma once

#include <string>

// Process settings the embedded Firebird engine (libfbclient with the engine plugin, no
// server process) needs before the first client call.
//
// The engine keeps its lock tables in a folder named by FIREBIRD_LOCK, by default
// /tmp/firebird. That folder belongs to whoever used the engine first on the machine
// (mode 0770), so after root has used it an ordinary user fails with "operating system
// directive access failed ... /tmp/firebird/". When FIREBIRD_LOCK is not set, this points
// it at a folder of the user's own, /tmp/orvane-<uid>/firebird, created with mode 0700
// and checked to belong to the user. A private lock folder is safe: the engine runs in
// Super mode and opens a database exclusively, so a second process with another lock
// folder is refused ("Database already opened with engine instance, incompatible with
// current") rather than let in. The folder stays the same for the whole process,
// because the engine reads it once.
//
// No firebird.conf change and no security database are needed for local files: embedded
// attachments trust the given user name (root and the owner of a database act as SYSDBA
// there). When a server is named in the settings, that server checks the credentials.
class TEmbeddedEngine {
public:
    // Sets the environment once per process, from the main thread, before any client
    // call. Returns "" on success, else the finished error text; later calls return the
    // same result without doing anything.
    static const std::string& Prepare();
    // The lock folder in force after Prepare ("" before).
    static std::string LockFolder();
};
