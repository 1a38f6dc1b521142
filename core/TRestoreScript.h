#pragma once

#include "platform/TPlatform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One entry of a restore script (what to write where) or of a rollback list (what was
// moved aside or created, to be undone backwards).
struct TRestoreFileRecord {
    std::string TempName;
    std::string RealName;
    uint8_t Op = 0;
    int32_t Attr = 0;
    int32_t Date = 0;
    // A script's file as the extraction left it, looked at through the file it made
    // (nullopt when it did not make it itself); never stored.
    std::optional<TPlatform::TLook> Made;
    // A file the extraction made in a folder of its own in the work folder (with the other
    // files of a run of records into one folder that was not there): the identity of that
    // folder when it was made ("" for a temporary of the work folder itself) and the
    // permissions it was made with, and on the first file of the run the number of files the
    // folder holds; never stored.
    std::string MadeIn;
    TPlatform::TPermissions MadeInPermissions;
    size_t MadeInFiles = 0;
};

using TRestoreScript = std::vector<TRestoreFileRecord>;

// Operations of a restore script.
enum : uint8_t { roWriteFile = 0, roClearDir = 1, roCreateDir = 2 };
// Operations of a rollback list. A moved-aside entry is a folder when its Attr has the
// directory bit. A created file is deleted on rollback (used by runs that write a new
// file where none was, such as a backup archive). A registry value entry keeps a value's
// previous text (RealName "<key>\n<value name>", TempName the old text, Attr 1 when the
// value existed) so that a rollback writes it back. An attributes entry keeps the attribute
// bits a folder or file had (Attr) before the operation changed them in place. A folder mode
// entry keeps the permission bits (Attr, 07777) a folder had before the operation changed them
// in place (made it writable to move it or the files in it, or gave it its read-only
// attribute once its files were in); it carries the folder's identity, and a rollback puts
// the bits back on that folder only.
enum : uint8_t {
    rbMovedAside = 1,
    rbCreatedDir = 2,
    rbCreatedFile = 3,
    rbRegistryValue = 4,
    rbAttributes = 5,
    rbFolderMode = 6
};
