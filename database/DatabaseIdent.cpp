#include "database/DatabaseIdent.h"

#include "platform/TPlatform.h"

bool CheckDatabaseIdent(int32_t flag) {
    TPlatform& p = Platform();
    void* lib = p.LoadLibrary(IdentLibraryName);
    if (!lib) return false;
    bool result = false;
    if (void* proc = p.GetProcAddress(lib, "CheckDbIdent")) {
        auto check = reinterpret_cast<int (*)(int)>(proc);
        result = (check(flag) & 0xFF) != 0;
    }
    p.FreeLibrary(lib);
    return result;
}
