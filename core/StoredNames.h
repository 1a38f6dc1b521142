#pragma once

#include <string>

// Stored names of archive records and what they become on this system. The backup
// checks every name it stores with the same rules the restore applies, so an archive
// the backup calls good is one the restore accepts.

// Why a stored name gives no usable destination here; empty when it gives one. Refused:
// NUL bytes and control characters, Windows drive and network paths, names that are not
// a full path once "%COREPATH%" is replaced, "." and ".." elements, elements longer
// than the system's limit for a name (NAME_MAX bytes), and names ending in a separator.
std::string StoredNameProblem(const std::string& storedName, const std::string& corePath);

// The destination of a stored name: "%COREPATH%" replaced by the core path, "\"
// separators made "/". A name StoredNameProblem refuses raises "The backup file holds the
// name %s, ..." (the name shown printable) before anything is written.
std::string StoredNameToPath(const std::string& storedName, const std::string& corePath);

// Whether a file or folder name of this system can be stored and restored as itself: it
// holds no "\" (archives separate folders with it) and no control character.
bool IsStorableName(const std::string& name);
