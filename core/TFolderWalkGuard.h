#pragma once

#include <set>
#include <string>

// Decides which folders a recursive walk enters, so that no arrangement of links can make
// it run for ever, walk a folder twice or wander over the whole system:
// - a folder is entered at most once, however it is reached (same device and inode);
// - never a folder of the kernel's own file systems: /proc, /sys, /dev and everything
//   below them, also when a link or another mount leads there;
// - with oneFileSystem, never a folder on another device than the root's.
// The root itself counts as entered from the start.
class TFolderWalkGuard {
public:
    explicit TFolderWalkGuard(const std::string& root, bool oneFileSystem = false);

    // True when the walk should enter folder, which then counts as entered. False, with the
    // reason in why (a text for the log, "skipping directory <folder>: <why>"), when not.
    // A folder whose identity cannot be read is let through: listing it reports the error.
    bool Enter(const std::string& folder, std::string& why);
    // The same for a folder the caller has already opened: its identity (as FolderIdentity
    // gives it) and its path with every link resolved, so nothing is
    // read again (a walk that follows no links knows both without a further call).
    bool Enter(const std::string& identity, const std::string& resolved, std::string& why);

    // Whether the file or folder at path (its links followed) belongs to the kernel's
    // /proc, /sys or /dev, by the same rule Enter keeps a walk out of them.
    bool IsKernelPath(const std::string& path) const;

private:
    std::set<std::string> FEntered;       // identities, FolderIdentity's form
    std::set<std::string> FKernelDevices; // devices of /proc, /sys and /dev where they are mounts
    std::string FRootDevice;              // empty: any device
};
