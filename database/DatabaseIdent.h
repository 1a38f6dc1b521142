#pragma once

#include <cstdint>

// The identity library of the installation, asked before a backup or check run (flag 0)
// and after a restore (flag 1) whether the databases belong to this installation.

// File name of the identity library, found beside the program first.
inline constexpr const char* IdentLibraryName = "libovident.so";

// The library's answer; false when the library or its export "CheckDbIdent" is missing.
bool CheckDatabaseIdent(int32_t flag);
