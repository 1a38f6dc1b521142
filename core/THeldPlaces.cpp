#include "core/THeldPlaces.h"

#include "core/TInstallPaths.h"

#include <cerrno>

namespace {

// The part of path below root ("." for root itself); empty when path does not lie there.
std::string NameBelow(const std::string& path, const std::string& root) {
    if (root.empty()) return std::string();
    if (path == root) return ".";
    if (root == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : std::string();
    if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return std::string();
}

} // namespace

THeldPlaces::THeldPlaces(const std::vector<std::string>& folders) {
    for (const auto& f : folders)
        if (!f.empty()) Hold(THeldFolder(f));
}

void THeldPlaces::Hold(THeldFolder folder) {
    if (folder.IsOpen()) FHeld.push_back({std::move(folder)});
}

THeldPlaces::TPlace THeldPlaces::Locate(const std::string& path) const {
    TPlatform& p = Platform();
    TPlace place;
    place.Name = ExtractFileName(path);
    std::string dir = ExtractFileDir(path);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (place.Name.empty() || place.Name == "." || place.Name == ".." || dir.empty()) {
        p.SetLastError(EINVAL);
        return place;
    }
    // The held folder whose path (as opened, or resolved) holds dir the deepest.
    auto openBelow = [&](bool resolved, const std::string& d) {
        const THeld* best = nullptr;
        std::string name;
        for (const THeld& h : FHeld) {
            if (resolved && !h.Resolved) {
                h.Real = p.ResolveLinks(h.Folder.Path());
                h.Resolved = true;
            }
            const std::string& root = resolved ? h.Real : h.Folder.Path();
            std::string n = NameBelow(d, root);
            if (!n.empty() && (!best || root.size() > (resolved ? best->Real : best->Folder.Path()).size())) {
                best = &h;
                name = std::move(n);
            }
        }
        if (!best) {
            p.SetLastError(EXDEV);
            return false;
        }
        place.Folder = best->Folder.OpenFolder(name);
        return place.IsOpen();
    };
    if (openBelow(false, dir) || p.LastError() != EXDEV) return place;
    const std::string real = p.ResolveLinks(dir);
    if (real.empty()) {
        p.SetLastError(EXDEV);
        return place;
    }
    openBelow(true, real);
    return place;
}

THeldFolder MakeFoldersBeneath(const THeldFolder& root, const std::string& name,
                               std::vector<std::string>* made) {
    if (!root.IsOpen()) return THeldFolder();
    std::string below;
    size_t from = 0;
    while (from <= name.size()) {
        size_t cut = name.find_first_of("/\\", from);
        if (cut == std::string::npos) cut = name.size();
        const std::string part = name.substr(from, cut - from);
        from = cut + 1;
        if (part.empty()) continue;
        below += (below.empty() ? "" : "/") + part;
        if (root.Look(below)) continue;
        // Made by somebody else meanwhile is as good: what it is, the open below tells.
        if (root.MakeFolder(below)) {
            if (made) made->push_back(below);
        } else if (Platform().LastError() != EEXIST) {
            return THeldFolder();
        }
    }
    return root.OpenFolder(below.empty() ? "." : below);
}

namespace {
const THeldFolder* RunWork = nullptr;
} // namespace

const THeldFolder* RunWorkFolder() {
    return RunWork;
}

void SetRunWorkFolder(const THeldFolder* folder) {
    RunWork = folder;
}
