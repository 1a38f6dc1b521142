#pragma once

#include "core/TFolderWalkGuard.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The walk of the scan for archives: every "*.qkp" file (the extension in any letter case)
// in a folder and the folders below it. It
// - never follows a symbolic link to a folder (the folder a walk starts in may be one),
//   and enters no folder twice, however it is reached (device and inode), also across
//   the several folders of one scan (TFolderWalkGuard);
// - keeps out of the excluded folders (exact paths) and of the system's own folders
//   (IsSystemFolder, and TFolderWalkGuard's /proc, /sys and /dev by device too);
// - with OneFileSystem, stays on the device of the first folder it walks;
// - skips folders it cannot read, silently;
// - holds one folder open at a time (a deep tree costs memory, not file handles).
// It reports through OnArchive and lets the caller's events through OnTick at most every
// TickInterval, reading huge folders included, and stops soon after *aborted is set.
class TArchiveWalk {
public:
    TArchiveWalk(std::vector<std::string> excluded, const bool* aborted);

    bool OneFileSystem = false;
    // Called for each archive found (a full path, the folder's path as given joined with
    // the name). Returns whether it was taken (counted in Found).
    std::function<bool(const std::string& path)> OnArchive;
    // Called while walking: the folder being read and the archives found so far.
    std::function<void(const std::string& folder, size_t found)> OnTick;
    std::chrono::milliseconds TickInterval{20};

    // Walks the folder and everything below it that the rules let in.
    void Walk(const std::string& folder);

    size_t Found() const { return FFound; }
    size_t FoldersEntered() const { return FEntered; }
    bool Stopped() const { return FAborted && *FAborted; }

    // Whether a file name matches "*.qkp" with the extension in any letter case.
    static bool IsArchiveName(const std::string& name);

private:
    void Tick(const std::string& folder, bool force = false);

    std::set<std::string> FExcluded;
    const bool* FAborted;
    std::unique_ptr<TFolderWalkGuard> FGuard; // made by the first walk
    size_t FEntered = 0;
    size_t FFound = 0;
    unsigned FSinceClock = 0;
    std::chrono::steady_clock::time_point FLastTick{};
};
