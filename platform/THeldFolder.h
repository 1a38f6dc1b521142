#pragma once

#include "platform/TPlatform.h"

#include <optional>
#include <string>
#include <vector>

// A folder opened once and held, through which everything below it is reached by a name
// relative to it (TPlatform's "beneath" calls): the kernel resolves the name beneath the
// folder, so a link or a folder swapped on the way since never takes an operation out of
// it, and the folder's own path is never walked again. Errors as the platform's: false or
// -1, and Platform().LastError().
class THeldFolder {
public:
    THeldFolder() = default;
    // Opens the folder at the path (links along it followed as they lead now); IsOpen()
    // tells whether it could be.
    explicit THeldFolder(const std::string& path);
    // Takes over a handle of OpenFolder (or OpenBeneath of a folder) opened by path.
    THeldFolder(int handle, std::string path);
    ~THeldFolder();
    THeldFolder(THeldFolder&& other) noexcept;
    THeldFolder& operator=(THeldFolder&& other) noexcept;
    THeldFolder(const THeldFolder&) = delete;
    THeldFolder& operator=(const THeldFolder&) = delete;

    bool IsOpen() const { return FHandle >= 0; }
    int Handle() const { return FHandle; }
    // The path it was opened by (for messages: it may lead elsewhere by now).
    const std::string& Path() const { return FPath; }
    // Path() with name appended.
    std::string PathOf(const std::string& name) const;
    // The name through the handle ("/proc/self/fd/<handle>/<name>"), for a call that takes
    // only a path (the database engine, OpenFile's modes): its folder part leads to this
    // folder wherever it is now; the last part is resolved as that call resolves it.
    std::string ThroughHandle(const std::string& name) const;

    // The folder at a name beneath it (a final link followed beneath it), held in turn.
    THeldFolder OpenFolder(const std::string& name) const;
    std::optional<TPlatform::TLook> Look(const std::string& name) const;
    int CreateFile(const std::string& name) const;
    bool MakeFolder(const std::string& name) const;
    bool Rename(const std::string& name, const THeldFolder& to, const std::string& toName,
                TPlatform::TRenameMode mode) const;
    bool Move(const std::string& name, const THeldFolder& to, const std::string& toName, bool replace,
              bool notInUse) const;
    bool Remove(const std::string& name) const;
    // What stands at the name with everything below it (TPlatform::RemoveTreeBeneath).
    bool RemoveTree(const std::string& name) const;
    bool SetAttributes(const std::string& name, uint32_t attributes) const;
    bool SetPermissions(const std::string& name, const TPlatform::TPermissions& permissions) const;
    bool SetTimes(const std::string& name, const TPlatform::TTimes& times) const;
    bool List(const std::string& name, std::vector<std::string>& names) const;

private:
    int FHandle = -1;
    std::string FPath;
};
