#pragma once

#include "core/StoredNames.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TOVFileStream;

// What becomes of destinations outside the core that "restoreoutside" does not allow.
enum class TOutsideRule {
    Note,   // a check that writes nothing: they are logged
    Refuse, // batch runs: the first one fails the restore
    Ask,    // interactive runs: one question lists them all
};

// What the check right before the moves found, for the restore to go on from without
// looking again: per folder of a destination (as written, ExtractFileDir of the name), the
// folder with every link resolved and that folder's identity (FolderIdentity's form), for
// the folders that stood; and the destinations (as written) that were no symbolic link
// themselves. Only a hint: whoever uses a folder's entry first compares its identity with
// what stands there now, and a destination not listed is looked at again.
struct TJudgedPlaces {
    struct TFolder {
        std::string Real, Identity;
    };
    std::unordered_map<std::string, TFolder> Folders;
    std::unordered_set<std::string> NoLinks;
};

// Where a restore may write, create, clear and delete (TRestorePlaces). Every destination
// is judged with the links along it resolved, so a name that passes through a link counts
// where the link leads:
// - never into the program's own folders: the work folder ("<core>/cache/dbm", also where
//   a link there leads) with its journals and work folders, nor a folder that holds it
//   (clearing that would move the journals aside);
// - below the core path by default;
// - outside it only into folders the user allowed: listed in "restoreoutside" of section
//   [main] of orvndbm.ini (folders separated by ";"), or, in an interactive run, agreed
//   to when asked.
class TRestoreDestinations {
public:
    explicit TRestoreDestinations(const std::string& corePath);

    // Judges one destination (a path RestoredPathOf gave). folderRecord: the record names a
    // folder to clear or create rather than a file. Raises for a name in the program's own
    // folders or one whose links cannot be resolved; remembers the folder of a name
    // outside the core that no setting allows. Returns where the name leads: Resolve, or
    // with cleared given, RestoredPlace (a name below a folder the restore clears first is
    // written as the plain name it is).
    std::string Check(const std::string& storedName, const std::string& realName, bool folderRecord,
                      const TClearedFolders* cleared = nullptr);

    // Platform().ResolveLinks of a native path without a trailing "/", with each folder
    // resolved once per instance: a name whose last part is no link leads to where its
    // folder leads, plus that part. An instance is one look at the installation: a folder
    // changed after its first name was judged goes unnoticed until the next instance.
    std::string Resolve(const std::string& path);

    // The folders resolved so far that stand, and the names found to be no links, into
    // judged (the names are handed over: once, at the end of the check). The names are
    // kept only once this was asked for, before the first Check.
    void Report(TJudgedPlaces& judged);
    void KeepNoLinks() { FKeepNoLinks = true; }

    struct TOutside {
        std::string Folder;     // links resolved
        std::string StoredName; // the first name that needed it
    };
    // The outside folders met so far that "restoreoutside" does not allow, in order.
    const std::vector<TOutside>& NotAllowed() const { return FNotAllowed; }

    // Applies the rule to NotAllowed(); raises when the restore may not go on.
    void Settle(TOutsideRule rule) const;

    // Folders (links resolved) the user has already allowed in this run.
    void Allow(const std::vector<std::string>& folders);

private:
    TRestorePlaces FPlaces;
    std::vector<TOutside> FNotAllowed;
    std::unordered_set<std::string> FNotAllowedFolders; // the folders of FNotAllowed
    TLinkResolver FLinks;                                            // each folder resolved once
    std::unordered_set<std::string> FNoLinks;                        // names seen to be no link
    bool FKeepNoLinks = false;
};

// Reads every record from the archive's position to its end (the position is kept) and
// checks each destination before anything is written; two file records that restore to
// one place (names compared exactly, links resolved as the restore meets them: with
// clearsApply, the folders to clear are cleared before anything is written below them, so
// the names below them count as plain names, RestoredPlace) are refused too, and so are a folder
// record where a file record goes and any record below a file record's place, and a folder to
// clear that holds (links resolved) where another record goes under a name not below the
// folder's. allowedOutside (when given) receives the outside folders the rule let through;
// alreadyAllowed: outside folders the user allowed earlier in the run (a check repeated
// just before the moves asks nothing again). clearsApply is false for a restore that
// clears no folder (one that replaces nothing). judged (when given) receives what the check
// found of the folders and links on the way (TJudgedPlaces).
void CheckArchiveDestinations(TOVFileStream& archive, uint16_t recordVersion, const std::string& corePath,
                              TOutsideRule rule, std::vector<std::string>* allowedOutside = nullptr,
                              const std::vector<std::string>& alreadyAllowed = {}, bool clearsApply = true,
                              TJudgedPlaces* judged = nullptr);

// The rule of a restore that writes: Refuse unless the run is interactive (the window
// sets Ask at its start).
void SetOutsideRule(TOutsideRule rule);
TOutsideRule OutsideRule();
