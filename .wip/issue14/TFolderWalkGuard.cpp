#include "core/TFolderWalkGuard.h"

#include "platform/TPlatform.h"

namespace {

std::string DeviceOf(const std::string& identity) {
    size_t colon = identity.find(':');
    return colon == std::string::npos ? std::string() : identity.substr(0, colon);
}

} // namespace

TFolderWalkGuard::TFolderWalkGuard(const std::string& root, bool oneFileSystem) {
    // Only where they are file systems of their own: a /dev that is a plain folder of the
    // root file system must not keep the walk off the whole disk.
    const std::string rootDevice = DeviceOf(Platform().FolderIdentity("/"));
    for (const char* kernel : {"/proc", "/sys", "/dev"}) {
        std::string device = DeviceOf(Platform().FolderIdentity(kernel));
        if (!device.empty() && device != rootDevice) FKernelDevices.insert(device);
    }
    if (oneFileSystem) FRootDevice = DeviceOf(Platform().FolderIdentity(root));
}

bool TFolderWalkGuard::Enter(const std::string& folder, std::string& why) {
    const std::string id = Platform().FolderIdentity(folder);
    if (id.empty()) return true; // unreadable: the listing reports it
    const std::string device = DeviceOf(id);
    if (FKernelDevices.count(device)) {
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
