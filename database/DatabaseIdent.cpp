/*
 * Asks a shared library, loaded for this one call and released afterwards, for a yes or no; a
 * missing library or export is logged and counts as no.
 */
#include "database/DatabaseIdent.h"

#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "platform/TPlatform.h"

bool CheckDatabaseIdent(int32_t flag) {
    TPlatform& p = Platform();
    void* lib = p.LoadLibrary(IdentLibraryName);
    // The run fails with one fixed text; the log says which of the two things is missing.
    if (!lib) {
        WriteLog(OrvFormat("the identity library %s could not be loaded (looked for beside the program, in the "
                           "installed program's library folder and on the library path)",
                           IdentLibraryName));
        return false;
    }
    bool result = false;
    if (void* proc = p.GetProcAddress(lib, "CheckDbIdent")) {
        auto check = reinterpret_cast<int (*)(int)>(proc);
        // Only the low byte of the answer counts: 1 gives true, while 0 and 256 both give false.
        result = (check(flag) & 0xFF) != 0;
    } else {
        WriteLog(OrvFormat("the identity library %s has no export CheckDbIdent", IdentLibraryName));
    }
    p.FreeLibrary(lib);
    return result;
}
