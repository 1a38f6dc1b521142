#include "core/TFolderWalkGuard.h"

#include "platform/TPlatform.h"

namespace {

const char* const KernelFolders[] = {"/proc", "/sys", "/dev"};

std::string DeviceOf(const std::string& identity) {
    const size_t colon = identity.find(':');
    return colon == std::string::npos ? std::string() : identity.substr(0, colon);
}

// Whether the resolved path is one of the kernel's folders or lies below one.
bool BelowKernelFolder(const std::string& resolved) {
    for (const char* kernel : KernelFolders) {
        const std::string k = kernel;
        if (resolved.compare(0, k.size(), k) == 0 && (resolved.size() == k.size() || resolved[k.size()] == '/'))
            return true;
    }
    return false;
}

} // namespace

TFolderWalkGuard::TFolderWalkGuard(const std::string& root, bool oneFileSystem) {
    TPlatform& p = Platform();
    // A device counts as the kernel's only where the folder is a mount of its own: a /dev
    // that is a plain folder of the root file system must not keep the walk off the disk.
    const std::string rootDevice = DeviceOf(p.FolderIdentity("/"));
    for (const char* kernel : KernelFolders) {
        const std::string device = DeviceOf(p.FolderIdentity(kernel));
        if (!device.empty() && device != rootDevice) FKernelDevices.insert(device);
    }
    const std::string id = p.FolderIdentity(root);
    if (!id.empty()) FEntered.insert(id);
    if (oneFileSystem) FRootDevice = DeviceOf(id);
}

bool TFolderWalkGuard::Enter(const std::string& folder, std::string& why) {
    TPlatform& p = Platform();
    const std::string id = p.FolderIdentity(folder);
    if (id.empty()) return true;
    return Enter(id, p.ResolveLinks(folder), why);
}

bool TFolderWalkGuard::Enter(const std::string& id, const std::string& resolved, std::string& why) {
    const std::string device = DeviceOf(id);
    // The path check finds the mounts below the kernel's folders (/dev/shm, /sys/fs/cgroup,
    // ...); the device check finds their file systems mounted anywhere else.
    if (FKernelDevices.count(device) || BelowKernelFolder(resolved)) {
        why = "it belongs to the system's /proc, /sys or /dev";
        return false;
    }
    if (!FRootDevice.empty() && device != FRootDevice) {
        why = "it is on another file system";
        return false;
    }
    if (!FEntered.insert(id).second) {
        why = "it was searched already (a link leads to it)";
        return false;
    }
    return true;
}

bool TFolderWalkGuard::IsKernelPath(const std::string& path) const {
    TPlatform& p = Platform();
    const std::string resolved = p.ResolveLinks(path);
    if (resolved.empty()) return false;
    return BelowKernelFolder(resolved) || FKernelDevices.count(DeviceOf(p.FileIdentity(resolved))) > 0;
}
