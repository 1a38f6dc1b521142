#include "database/TEmbeddedEngine.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "platform/TPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::once_flag GPrepared;
std::string GError;
std::string GLockFolder;

// Creates the folder when missing and checks that it is a real folder of this user that
// nobody else can write to. Returns an error number, 0 when usable.
int MakePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) return EACCES;
    return 0;
}

void DoPrepare() {
    if (const char* set = std::getenv("FIREBIRD_LOCK"); set && *set) {
        GLockFolder = set;
        return;
    }
    // The engine's lock files say who has a database open: they lie in this user's runtime
    // folder (the session's, or the checked fallback the named locks use), where nobody
    // else can put or hold them.
    const std::string parent = Platform().RuntimeFolder();
    const std::string folder = parent + "/firebird";
    int error = MakePrivateFolder(parent);
    if (error == 0) error = MakePrivateFolder(folder);
    if (error != 0) {
        GError = OrvFormat(msg::DbEngineLockFolder, folder, Platform().ErrorText(error));
        return;
    }
    ::setenv("FIREBIRD_LOCK", folder.c_str(), 1);
    GLockFolder = folder;
}

} // namespace

const std::string& TEmbeddedEngine::Prepare() {
    std::call_once(GPrepared, DoPrepare);
    return GError;
}

std::string TEmbeddedEngine::LockFolder() {
    return GLockFolder;
}
