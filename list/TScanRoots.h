#pragma once

#include <string>
#include <vector>

// One mount of the system's mount table, its fields decoded ("\040" is a blank, "\012" a
// line break, "\134" a backslash).
struct TMountEntry {
    std::string Source;
    std::string MountPoint;
    std::string Type;
};

// A top folder of the scan dialog's tree.
struct TScanRoot {
    enum TKind { System, Home, Removable, Network, Volume };
    std::string Path;
    std::string Name; // what the tree shows (its tool tip shows Path)
    TKind Kind = Volume;
};

// Parses the text of /proc/self/mounts. Lines with fewer than three fields are skipped.
std::vector<TMountEntry> ParseMountTable(const std::string& text);

// The tree's top folders: "/", the home folder, then every mounted volume a user would
// keep archives on, in mount-point order: removable media under /media and /run/media,
// network mounts, and the other mounts of real devices or of /mnt. The system's own file
// systems (/proc, /sys, /dev, /run except its media folder, boot, packages and containers)
// are left out, and so is a mount that is "/" or the home folder itself. A mount point that
// appears twice (one mount over another) is listed once.
std::vector<TScanRoot> ScanRoots(const std::vector<TMountEntry>& mounts, const std::string& home);

// Whether a walk keeps out of the path as one of the system's own folders: /proc, /sys,
// /dev and everything below them, and everything below /run except /run/media.
bool IsSystemFolder(const std::string& path);

// A name for display: control characters (a line break in a folder name) become "?", so
// one folder stays on one line. Invalid UTF-8 is left to the display to replace.
std::string DisplayName(const std::string& name);
