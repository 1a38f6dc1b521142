/*
 * Keeps a folder handle together with the path it was opened by, and passes names relative to that
 * handle on to the platform. The handle decides where an operation lands, while the path serves
 * for the names reported to callers. An object owns its handle until it is moved from or
 * destroyed, and a negative handle means that nothing is open. Move also translates the path of a
 * failure before it returns.
 */
#include "platform/THeldFolder.h"

#include <cerrno>
#include <utility>

// Trailing slashes go so that PathOf adds just one: "/data//" becomes "/data", while "/" stays.
THeldFolder::THeldFolder(const std::string& path) : FHandle(Platform().OpenFolder(path)), FPath(path) {
    while (FPath.size() > 1 && FPath.back() == '/') FPath.pop_back();
}

THeldFolder::THeldFolder(int handle, std::string path) : FHandle(handle), FPath(std::move(path)) {}

THeldFolder::~THeldFolder() {
    if (FHandle < 0) return;
    // Closing must not hide the error of an earlier step, which a caller may read after this
    // object is gone.
    const int e = Platform().LastError();
    Platform().CloseFile(FHandle);
    Platform().SetLastError(e);
}

THeldFolder::THeldFolder(THeldFolder&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FPath(std::move(other.FPath)) {}

THeldFolder& THeldFolder::operator=(THeldFolder&& other) noexcept {
    // The handle held before goes to other and is closed when other is destroyed.
    std::swap(FHandle, other.FHandle);
    std::swap(FPath, other.FPath);
    return *this;
}

std::string THeldFolder::PathOf(const std::string& name) const {
    return name.empty() || name == "." ? FPath : (FPath == "/" ? "" : FPath) + "/" + name;
}

// Use the result only while this object holds the handle: once closed, its number may be given to
// another file.
std::string THeldFolder::ThroughHandle(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(FHandle) + "/" + name;
}

THeldFolder THeldFolder::OpenFolder(const std::string& name) const {
    TPlatform& p = Platform();
    THeldFolder folder(p.OpenBeneath(FHandle, name, true), PathOf(name));
    const auto look = folder.IsOpen() ? p.LookAt(folder.FHandle) : std::nullopt;
    // OpenBeneath also opens things that are no folders, so the kind is checked on the handle
    // itself.
    if (folder.IsOpen() && (!look || look->Kind != TPlatform::TLook::Folder)) {
        // Closes the refused handle first. The destructor keeps the error, so a failed look's own
        // error is still there to be passed on.
        folder = THeldFolder();
        p.SetLastError(look ? ENOTDIR : p.LastError());
    }
    return folder;
}

std::optional<TPlatform::TLook> THeldFolder::Look(const std::string& name) const {
    return Platform().LookBeneath(FHandle, name);
}

int THeldFolder::CreateFile(const std::string& name) const { return Platform().CreateFileBeneath(FHandle, name); }

bool THeldFolder::MakeFolder(const std::string& name) const {
    const int fd = Platform().MakeFolderBeneath(FHandle, name);
    if (fd < 0) return false;
    Platform().CloseFile(fd);
    return true;
}

bool THeldFolder::Rename(const std::string& name, const THeldFolder& to, const std::string& toName,
                         TPlatform::TRenameMode mode) const {
    return Platform().RenameBeneath(FHandle, name, to.FHandle, toName, mode);
}

namespace {

// The last part of a name.
std::string ExtractLast(const std::string& name) {
    const size_t cut = name.find_last_of('/');
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The parent folder part of a name ("" for a bare name), with its "/".
std::string FolderPart(const std::string& name) {
    const size_t cut = name.find_last_of('/');
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

} // namespace

bool THeldFolder::Move(const std::string& name, const THeldFolder& to, const std::string& toName, bool replace,
                       bool notInUse) const {
    if (Platform().MoveBeneath(FHandle, name, to.FHandle, toName, replace, notInUse)) return true;
    // A move between file systems names the file it stopped at by the path through the
    // process's handle of its folder ("/proc/self/fd/<n>/..."): named here by its own path.
    const std::string at = LastFailedPath();
    const std::string proc = "/proc/self/fd/";
    if (at.compare(0, proc.size(), proc) == 0) {
        const size_t slash = at.find('/', proc.size());
        // Moving "docs/a" to "old/b" may stop at "/proc/self/fd/7/a/x": below is "a/x" and first
        // is "a", the source's last part. Handle 7 is that of "docs", so "docs/" is put back
        // before "a/x". Any other first part counts as the target's, which covers the copy's
        // temporary name "b.orvndbm-copy".
        const std::string below = slash == std::string::npos ? std::string() : at.substr(slash + 1);
        const std::string first = below.substr(0, below.find('/'));
        const std::string& lastOf = first == ExtractLast(name) ? name : toName;
        const THeldFolder& in = first == ExtractLast(name) ? *this : to;
        const int e = Platform().LastError();
        SetLastFailedPath(in.PathOf(FolderPart(lastOf) + below));
        Platform().SetLastError(e);
    }
    return false;
}

// On Linux this takes a file, a link or an empty folder, and a missing name is a failure;
// RemoveTree accepts a name that is already gone.
bool THeldFolder::Remove(const std::string& name) const { return Platform().RemoveBeneath(FHandle, name); }

bool THeldFolder::RemoveTree(const std::string& name) const { return Platform().RemoveTreeBeneath(FHandle, name); }

bool THeldFolder::SetAttributes(const std::string& name, uint32_t attributes) const {
    return Platform().SetAttributesBeneath(FHandle, name, attributes);
}

bool THeldFolder::SetPermissions(const std::string& name, const TPlatform::TPermissions& permissions) const {
    return Platform().SetPermissionsBeneath(FHandle, name, permissions);
}

bool THeldFolder::SetTimes(const std::string& name, const TPlatform::TTimes& times) const {
    return Platform().SetTimesBeneath(FHandle, name, times);
}

bool THeldFolder::List(const std::string& name, std::vector<std::string>& names) const {
    return Platform().ListBeneath(FHandle, name, names);
}
