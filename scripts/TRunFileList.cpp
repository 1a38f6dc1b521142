/*
 * Keeps the run's paths in their compared form, in a set for lookup and a vector for order, beside
 * a map of claimed restore destinations.
 */
#include "scripts/TRunFileList.h"

#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

std::string TRunFileList::Key(const std::string& path) const {
    return Platform().NamesIgnoreCase() ? LowerCase(path) : path;
}

bool TRunFileList::Contains(const std::string& path) const {
    return FIndex.count(Key(path)) != 0;
}

bool TRunFileList::Add(const std::string& path) {
    std::string key = Key(path);
    if (!FIndex.insert(key).second) return false;
    FPaths.push_back(std::move(key));
    return true;
}

TRunFileList::TClaim TRunFileList::ClaimDestination(const std::string& destination, const std::string& path,
                                                    const std::string& storedName) {
    // emplace leaves an existing entry alone, so the first claimant stays and a later path gets
    // that claim back.
    const auto [it, added] = FDestinations.emplace(destination, TClaim{path, storedName});
    if (added || Key(it->second.Path) == Key(path)) return TClaim{};
    return it->second;
}

void TRunFileList::Clear() {
    FPaths.clear();
    FIndex.clear();
    FDestinations.clear();
    FLinks.Forget();
}
