#pragma once

#include "core/StoredNames.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The run's list of files, shared by the counting and the processing pass. The counting
// pass fills it with every distinct file of the run; the processing pass, after the list
// has been emptied, adds each file once it has been handled. Two paths name the same
// entry when they are equal as the system compares file names: exactly on Linux, as
// lower-case copies where names ignore letter case (Platform().NamesIgnoreCase()).
class TRunFileList {
public:
    bool Contains(const std::string& path) const;
    // False when the list already holds the path.
    bool Add(const std::string& path);
    int Count() const { return int(FPaths.size()); }
    struct TClaim {
        std::string Path, StoredName;
    };
    // Claims the place a stored name restores to (compared exactly, as Linux compares file
    // names) for path, stored under storedName. Returns the claim made before when it is
    // another path's, else one with an empty Path. Clear() forgets the claims too.
    TClaim ClaimDestination(const std::string& destination, const std::string& path, const std::string& storedName);
    // The folders the run's archive tells a restore to clear (LexicalPath of their
    // destinations): the places of the names below them are judged as plain names. Kept
    // by Clear(), for both passes.
    TClearedFolders& Cleared() { return FCleared; }
    const TClearedFolders& Cleared() const { return FCleared; }
    // The same folders by where their links lead, with their destination as written and the
    // section that clears them. Kept by Clear().
    struct TClearedPlace {
        std::string Lexical, Section;
    };
    std::unordered_multimap<std::string, TClearedPlace>& ClearedPlaces() { return FClearedPlaces; }
    // Resolves the links of the places claimed, each folder once per pass (Clear() forgets).
    TLinkResolver& Links() { return FLinks; }
    void Clear();
    // The paths as compared, in the order they were added.
    const std::vector<std::string>& Paths() const { return FPaths; }

private:
    std::string Key(const std::string& path) const;

    std::vector<std::string> FPaths;
    std::unordered_set<std::string> FIndex;
    std::unordered_map<std::string, TClaim> FDestinations;
    TClearedFolders FCleared;
    std::unordered_multimap<std::string, TClearedPlace> FClearedPlaces;
    TLinkResolver FLinks;
};
