#pragma once

#include "platform/THeldFolder.h"

#include <string>
#include <vector>

// The folders an operation works in (the core, its work folder, each outside folder it may
// write to), each opened once at its start: every path the operation acts on is reached
// beneath the held folder it lies in, never by walking the path again, so a folder on the way
// swapped for a link since takes nothing out of them.
class THeldPlaces {
public:
    // Each folder opened as its links lead now; one that cannot be opened (missing) holds
    // nothing. Empty paths are passed over.
    explicit THeldPlaces(const std::vector<std::string>& folders);
    // A folder opened already (the work folder a run made and checked).
    void Hold(THeldFolder folder);

    // Where a path is reached: the folder its last part lies in, opened beneath a held folder,
    // and that part.
    struct TPlace {
        THeldFolder Folder;
        std::string Name;
        bool IsOpen() const { return Folder.IsOpen(); }
    };
    // The path's folder is opened beneath the held folder whose path holds it (the longest),
    // links on the rest followed while they stay beneath it; where one leads out of it, the
    // folder as its links lead now, beneath the held folder that holds that. Not open when it
    // lies beneath none of them (LastError() EXDEV) or cannot be reached (LastError()).
    TPlace Locate(const std::string& path) const;

private:
    struct THeld {
        THeldFolder Folder;
        // Its path with the links resolved, taken when first needed.
        mutable std::string Real;
        mutable bool Resolved = false;
    };
    std::vector<THeld> FHeld;
};

// The folder at a relative name beneath root ("cache\dbm" or "cache/dbm"), each part of it
// made beneath root where nothing stands (never through a link), held; not open when it cannot
// be made or opened (LastError()). made: the names beneath root this call made, outermost
// first.
THeldFolder MakeFoldersBeneath(const THeldFolder& root, const std::string& name,
                               std::vector<std::string>* made = nullptr);

// The work folder of this run, held by the start from its checks to the run's end; nullptr
// before that, after it, and where no start ran. Operations reach the work folder through it
// rather than by its path, so a work folder that is a link out of the core (a bigger disk,
// checked by the start as it led then) is the one the start checked, not what a link put
// there since leads to.
const THeldFolder* RunWorkFolder();
// Set by the start (nullptr at its end); the folder stays the caller's.
void SetRunWorkFolder(const THeldFolder* folder);
