#pragma once

#include "support/TTestInstall.h"

#include <memory>
#include <string>

// A private Firebird server for tests: the server program of Debian's firebird3.0-server
// package, run as a child of the test with a folder of its own (firebird.conf,
// databases.conf, a security database holding one user with a password made up for this
// server, the lock and temporary folders) and a free port on the loopback address. The
// machine's own Firebird service, its configuration and its security database are never
// used or touched.
//
// The server finds its configuration through FIREBIRD (the root folder: firebird.conf,
// databases.conf, plugins.conf, firebird.msg and intl/ are read there; the plugins come
// from the folder the package was built with), FIREBIRD_LOCK and FIREBIRD_TMP, which are
// set for the server process only, never in the test's own environment.
//
// The server runs as the test's user, so it reads and writes the test's files. It is
// stopped (and its folder removed) by the destructor, and killed by the kernel should the
// test process die first. Every failure to set it up raises std::runtime_error naming the
// step and the reason.
class TFirebirdServer {
public:
    TFirebirdServer();
    ~TFirebirdServer();
    TFirebirdServer(const TFirebirdServer&) = delete;
    TFirebirdServer& operator=(const TFirebirdServer&) = delete;

    // "127.0.0.1/<port>", the form the "dbserver" setting takes.
    std::string Address() const;
    int Port() const { return FPort; }
    const std::string& User() const { return FUser; }
    // Made up from random bytes when the server is set up; test data only.
    const std::string& Password() const { return FPassword; }
    const std::string& Folder() const { return FFolder; }

    // Starts the server again (same folder, port and user) after Stop or Kill.
    void Start();
    // Ends the server the way a shutdown does (SIGTERM, then SIGKILL if it does not end).
    void Stop();
    // Ends the server at once (SIGKILL): a server that dies or a host that goes away.
    void Kill();
    bool Running() const { return FPid > 0; }
    // Restarts the server with these lines added to its firebird.conf (e.g.
    // "DatabaseAccess = Restrict /some/folder\n").
    void Reconfigure(const std::string& lines);
    // What the server wrote to its standard output and error.
    std::string Output() const;

    // Points an installation at this server: "dbserver" and "defaultdbpassword" of
    // section "main" of the installation's orvndbm.ini, other keys kept.
    void UseIn(const TTestInstall& install) const;

private:
    void CreateSecurityDatabase();
    void WriteConfiguration();
    bool Launch(std::string& why);

    std::string FFolder;
    std::string FExtraConfiguration;
    std::string FUser = "SYSDBA";
    std::string FPassword;
    int FPort = 0;
    int FPid = -1;
};

// How the database steps of a test run: through the embedded engine in the program, or
// through a server named by "dbserver".
enum class TEngineKind { Embedded, Server };

// The engine a test runs against: for Server a private TFirebirdServer, which UseIn names
// in an installation's settings; for Embedded nothing to set up. User and Password are
// what the test itself passes to the database routines (the defaults the scripts use).
class TEngineUnderTest {
public:
    explicit TEngineUnderTest(TEngineKind kind);
    // Points the installation at the server (nothing for the embedded engine).
    void UseIn(const TTestInstall& install) const;
    TEngineKind Kind() const { return FKind; }
    const std::string& User() const { return FUser; }
    const std::string& Password() const { return FPassword; }
    // nullptr for the embedded engine.
    TFirebirdServer* Server() const { return FServer.get(); }

private:
    TEngineKind FKind;
    std::unique_ptr<TFirebirdServer> FServer;
    std::string FUser, FPassword;
};

// Both kinds, and the names parameterised tests end in ("Embedded", "Server").
inline constexpr TEngineKind AllEngineKinds[] = {TEngineKind::Embedded, TEngineKind::Server};
std::string EngineKindName(TEngineKind kind);
