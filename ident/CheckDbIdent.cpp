// libovident.so: the installation identity check that every backup, check and restore
// asks before it starts (flag 0) and is told about after a restore (flag 1).
//
// Flag 0: true when the installation is healthy: its core path is registered, and the
// core folder and its "db" folder exist.
// Flag 1: records the time of the check in "Software\Orvane\Core\Ident" ("LastRestore")
// and answers true when the installation is healthy.
#include "platform/TPlatform.h"

#include <ctime>
#include <string>

namespace {

const char* const CoreKey = "Software\\Orvane\\Core";
const char* const IdentKey = "Software\\Orvane\\Core\\Ident";

bool InstallationHealthy() {
    TPlatform& p = Platform();
    auto core = p.RegReadString(CoreKey, "CorePath");
    if (!core || core->empty()) return false;
    std::string dir = *core;
    for (char& c : dir)
        if (c == '\\') c = '/';
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return p.DirectoryExists(dir) && p.DirectoryExists(dir + "/db");
}

bool RecordRestore() {
    TPlatform& p = Platform();
    if (!p.RegKeyExists(IdentKey) && !p.RegCreateKey(IdentKey)) return false;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &lt);
    return p.RegWriteString(IdentKey, "LastRestore", stamp);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int CheckDbIdent(int flag) {
    try {
        if (!InstallationHealthy()) return 0;
        if (flag == 1 && !RecordRestore()) return 0;
        return 1;
    } catch (...) {
        return 0;
    }
}
