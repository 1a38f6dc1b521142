#pragma once

#include <set>
#include <string>

// Decides which folders a recursive walk enters, so that no tree of links can make it run
// for ever or over the whole system: a folder is entered at most once (the same device
// and inode, however it was reached), never on the kernel's own file systems (/proc, /sys,
// /dev), and, for a walk bound to one file system, never on another device than the
// root's.
class TFolderWalkGuard {
public:
    explicit TFolderWalkGuard(const std::string& root, bool oneFileSystem = false);

    // True when the walk should enter folder, which is then marked as entered. False with
    // the reason in why (for the log) when it should not.
    bool Enter(const std::string& folder, std::string& why);

private:
    std::set<std::string> FEntered;       // identities "device:inode"
    std::set<std::string> FKernelDevices; // devices of /proc, /sys, /dev
    std::string FRootDevice;              // empty: any device
};
