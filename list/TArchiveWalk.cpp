#include "list/TArchiveWalk.h"

#include "list/TScanRoots.h"
#include "platform/TFolderReader.h"
#include "platform/TPlatform.h"

#include <algorithm>

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Reading the clock costs little, but not nothing: it is read after this many entries.
constexpr unsigned EntriesPerClockRead = 16;

} // namespace

TArchiveWalk::TArchiveWalk(std::vector<std::string> excluded, const bool* aborted)
    : FExcluded(excluded.begin(), excluded.end()), FAborted(aborted) {}

bool TArchiveWalk::IsArchiveName(const std::string& name) {
    if (name.size() < 4) return false;
    const char* e = name.c_str() + name.size() - 4;
    return e[0] == '.' && (e[1] | 0x20) == 'q' && (e[2] | 0x20) == 'k' && (e[3] | 0x20) == 'p';
}

void TArchiveWalk::Tick(const std::string& folder, bool force) {
    if (!force && ++FSinceClock < EntriesPerClockRead) return;
    FSinceClock = 0;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - FLastTick < TickInterval) return;
    FLastTick = now;
    if (OnTick) OnTick(folder, FFound);
}

void TArchiveWalk::Walk(const std::string& folderToWalk) {
    if (Stopped() || folderToWalk.empty()) return;
    std::string root = folderToWalk;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (IsSystemFolder(root)) return;

    // The start folder may be a link; below it none is followed, so a folder's path with
    // its links resolved is its parent's joined with its name.
    const std::string resolvedRoot = Platform().ResolveLinks(root);
    if (resolvedRoot.empty() || IsSystemFolder(resolvedRoot)) return;
    // The guard counts the first walk's start as entered; a later start must pass it.
    std::string why;
    if (!FGuard)
        FGuard = std::make_unique<TFolderWalkGuard>(root, OneFileSystem);
    else if (!FGuard->Enter(root, why))
        return;
    // Folders still to read (path, resolved path), the next one last.
    std::vector<std::pair<std::string, std::string>> pending{{root, resolvedRoot}};
    std::vector<std::string> archives, folders;
    TFolderReader reader;
    bool start = true;
    while (!pending.empty()) {
        if (Stopped()) return;
        const std::string folder = std::move(pending.back().first);
        const std::string resolved = std::move(pending.back().second);
        pending.pop_back();
        if (!reader.Open(folder, start)) {
            start = false;
            continue; // unreadable, gone or replaced by a link meanwhile: not entered
        }
        if (!start && !FGuard->Enter(reader.Identity(), resolved, why)) {
            reader.Close();
            start = false;
            continue;
        }
        start = false;
        ++FEntered;
        Tick(folder, FLastTick == std::chrono::steady_clock::time_point{});
        archives.clear();
        folders.clear();
        std::string name;
        TFolderReader::TKind kind;
        while (reader.Next(name, kind)) {
            if (kind == TFolderReader::TKind::Folder) {
                folders.push_back(name);
            } else if (kind != TFolderReader::TKind::Other && IsArchiveName(name)) {
                archives.push_back(name);
            }
            Tick(folder);
            if (Stopped()) return;
        }
        reader.Close();

        std::sort(archives.begin(), archives.end());
        for (const std::string& a : archives) {
            if (Stopped()) return;
            const std::string path = Join(folder, a);
            // A link counts when it leads to a regular file: reading a FIFO or a device
            // named as an archive would never end.
            if (OnArchive && TFolderReader::IsRegularFile(path) && OnArchive(path)) ++FFound;
            Tick(folder, true);
        }
        // Read in name order: the next folder goes last onto the stack.
        std::sort(folders.begin(), folders.end());
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            std::string path = Join(folder, *it);
            if (IsSystemFolder(path) || FExcluded.count(path)) continue;
            // A walk started through a link (to "/", say) meets the system's folders under
            // other names: their resolved paths tell.
            std::string resolvedPath = Join(resolved, *it);
            if (IsSystemFolder(resolvedPath)) continue;
            pending.emplace_back(std::move(path), std::move(resolvedPath));
        }
    }
    Tick(root, true);
}
