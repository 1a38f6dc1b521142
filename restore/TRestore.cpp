#include "restore/TRestore.h"

#include "archive/TArchiveManifest.h"
#include "archive/TArchiveReader.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TOVFileStream.h"
#include "core/TRollbackJournal.h"
#include "core/TUserInterface.h"
#include "database/ConvertIt.h"
#include "database/DatabaseIdent.h"
#include "platform/TPlatform.h"
#include "restore/ArchiveExtraction.h"
#include "restore/TRestoreDestinations.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t ArchiveReadAhead = 64 * 1024;

// The folders the script clears.
TClearedFolders ClearedFoldersOf(const TRestoreScript& script) {
    TClearedFolders cleared;
    for (const auto& e : script)
        if (e.Op == roClearDir) cleared.Add(LexicalPath(e.RealName));
    return cleared;
}

// A read-only folder is made writable for the moves into or out of it (a folder to clear,
// its parent, the folder of a file, the parent of a folder made), which only its owner can
// do (the owner of the work folder runs the restore; root may change any folder): one of
// another user's stops the restore before anything moves, naming it. Below a folder to
// clear nothing that stands now is moved into or out of.
void CheckFoldersToOpen(const TRestoreScript& script, const THeldFolder& workFolder) {
    TPlatform& p = Platform();
    const auto work = p.LookAt(workFolder.Handle());
    if (!work || work->Permissions.Owner == 0) return;
    const TPlatform::TPermissions* runner = &work->Permissions;
    const TClearedFolders cleared = ClearedFoldersOf(script);
    std::unordered_set<std::string> seen;
    auto check = [&](const std::string& dir) {
        if (dir.empty() || !seen.insert(dir).second) return;
        const auto look = p.Look(dir);
        if (look && look->Kind == TPlatform::TLook::Folder && !(look->Permissions.Mode & 0200) &&
            look->Permissions.Owner != runner->Owner)
            throw EOrvError(OrvFormat(msg::FolderCannotBeMadeWritable, dir, "It belongs to another user"));
    };
    for (const auto& e : script) {
        if (e.Op == roClearDir) {
            const std::string dir = p.IsSymbolicLink(e.RealName) ? p.ResolveLinks(e.RealName) : e.RealName;
            check(dir);
            check(ExtractFileDir(dir));
        } else if (cleared.Holding(LexicalPath(e.RealName)).empty()) {
            check(ExtractFileDir(e.RealName));
        }
    }
}

// The folders outside the core that the script writes to (already allowed): for each
// destination outside it, the nearest folder that exists now, so that every folder the
// restore creates there lies below one of them. The journal names them, so that the
// recovery acts there too.
std::vector<std::string> OutsideFolders(const TRestoreScript& script, const std::string& corePath) {
    TPlatform& p = Platform();
    std::string core = p.ResolveLinks(corePath);
    std::vector<std::string> folders;
    const TClearedFolders cleared = ClearedFoldersOf(script);
    // Each folder is resolved once and looked up, not searched: a script may name many
    // thousands of files in as many folders.
    std::unordered_set<std::string> seenDirs, seenFolders;
    for (const auto& e : script) {
        std::string dir = ExtractFileDir(e.RealName);
        // A folder cleared through a link is cleared where the link leads.
        if (e.Op == roClearDir && p.IsSymbolicLink(e.RealName)) dir = ExtractFileDir(p.ResolveLinks(e.RealName));
        // Below a folder to clear no link that stands there now is passed through: the
        // clear's own entry names the folder its files go to (the one it lies in).
        if (e.Op != roClearDir && !cleared.Holding(LexicalPath(e.RealName)).empty()) continue;
        if (!seenDirs.insert(dir).second) continue;
        while (!dir.empty() && dir != "/" && !p.DirectoryExists(dir)) dir = ExtractFileDir(dir);
        std::string real = p.ResolveLinks(dir);
        if (real.empty() || real == core || real.compare(0, core.size() + 1, core + "/") == 0) continue;
        if (seenFolders.insert(real).second) folders.push_back(real);
    }
    return folders;
}

// A folder to clear takes everything in it: applied after entries that make or write
// something at or below it, it would take what they wrote too (an archive may hold a
// folder's clear after files of a subfolder, as a backup whose script names the subfolder
// before the folder writes it). Each clear moves ahead of the first such entry; the order
// is otherwise kept. Each folder is noted once, with the first entry that writes in it.
void ClearFoldersFirst(TRestoreScript& script) {
    std::unordered_map<std::string, size_t> firstWrite; // folder -> first entry at or below it
    std::vector<size_t> placeOf(script.size());
    bool moved = false;
    for (size_t i = 0; i < script.size(); ++i) {
        const TRestoreFileRecord& e = script[i];
        placeOf[i] = i;
        std::string dir = LexicalPath(e.RealName);
        if (e.Op == roClearDir) {
            auto it = firstWrite.find(dir);
            if (it != firstWrite.end()) {
                placeOf[i] = it->second;
                moved = true;
            }
            continue;
        }
        if (e.Op == roWriteFile) dir = ExtractFileDir(dir);
        // A folder already noted has its parents noted as well, by an entry as early.
        while (!dir.empty() && dir != "/" && firstWrite.emplace(dir, i).second) dir = ExtractFileDir(dir);
    }
    if (!moved) return;
    std::vector<size_t> order(script.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A moved clear comes before the entry whose place it takes; clears moved to one place
    // keep their order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (placeOf[a] != placeOf[b]) return placeOf[a] < placeOf[b];
        return (placeOf[a] != a) > (placeOf[b] != b);
    });
    TRestoreScript sorted;
    sorted.reserve(script.size());
    for (size_t i : order) {
        if (placeOf[i] != i) WriteLog(OrvFormat("clearing %s before the files restored into it", script[i].RealName));
        sorted.push_back(std::move(script[i]));
    }
    script = std::move(sorted);
}

// A data file that is a symbolic link is written through it: the entry names the file the
// link leads to, so that the link stays and its target gets the restored content. A link
// that leads nowhere, or to something other than a file, is refused. A link below a folder
// to clear is not there any more when the file is written (the clear took it): the file
// is written under its own name. noLinks: names the check right before found to be no
// link, not looked at again (one that became a link since is set aside as a whole at its
// turn, as anything put at a destination meanwhile).
void WriteThroughLinks(TRestoreScript& script, const std::unordered_set<std::string>& noLinks) {
    TPlatform& p = Platform();
    const TClearedFolders cleared = ClearedFoldersOf(script);
    for (auto& e : script) {
        if (e.Op != roWriteFile || noLinks.count(e.RealName) || !p.IsSymbolicLink(e.RealName)) continue;
        if (!cleared.Holding(LexicalPath(e.RealName)).empty()) continue;
        std::string target = p.ResolveLinks(e.RealName);
        if (target.empty() || !p.FileExists(target) || p.DirectoryExists(target))
            throw EOrvError(OrvFormat(msg::LinkLeadsNowhere, e.RealName,
                                      target.empty() ? std::string("a missing file or a loop") : target));
        WriteLog(OrvFormat("%s is a symbolic link; writing %s", e.RealName, target));
        e.RealName = target;
    }
}

} // namespace

namespace {

// At most this many script entries share one announcement of journal entries: the
// entries of a batch are one write and one sync, and a batch's work stays short.
constexpr size_t BatchSize = 256;

// A script entry of a batch. Its journal entries, in the order its actions run: the
// set-aside of the file that stands there (Replacing), the folders to make (Folders, the
// outermost first), then the created file (the file moved in, also where one is
// replaced: a rollback removes it and only it before the original goes back) or the old
// attributes of a folder that stood and whose read-only bit changes.
struct TStep {
    const TRestoreFileRecord* Script = nullptr;
    size_t FirstEntry = 0; // index of its first entry in the batch
    bool Replacing = false;
    size_t Folders = 0;
    std::string Identity;       // of the file set aside, when it was planned
    std::string FolderIdentity; // of the file's folder when it stood then ("" when made here)
    std::optional<TPlatform::TPermissions> Permissions; // of the file it replaces
    std::string TempIdentity;   // of the extracted file, a regular file when planned
    // The extracted file's dates and permissions when planned.
    TPlatform::TTimes TempTimes;
    TPlatform::TPermissions TempPermissions;
    // The file's folder with its links resolved ("" when unknown), and, when it stood at
    // the plan, its identity: the move goes there only through no link and into that folder.
    std::string FolderReal, FolderRealIdentity;
};

struct TBatch {
    std::vector<TRestoreFileRecord> Entries;
    // Per entry: the identity of the object it acts on, announced with it ("" for none):
    // the file set aside, and what a creation brings where it renames within one file
    // system (the extracted file; a folder made beforehand in the work folder, in Staged).
    std::vector<std::string> Expected;
    std::vector<std::string> Staged;
    // Per entry: whether its staged folder is the one the extraction made the files of the
    // folder in (they go into place with it, and it never goes without them).
    std::vector<char> Holding;
    // Per entry: for a folder made here, its parent with links resolved ("" when unknown).
    std::vector<std::string> ParentReal;
    // Per entry: for a folder made here, its parent's identity when it stood at the plan,
    // or the index of the entry that makes it (npos): the move goes into that folder or
    // nowhere (ParentIdentityOf).
    std::vector<std::string> ParentIdentity;
    std::vector<size_t> ParentEntry;
    std::vector<TStep> Steps;

    void Add(const TRestoreFileRecord& entry, const std::string& expected = std::string(),
             const std::string& staged = std::string(), const std::string& parentReal = std::string(),
             const std::string& parentIdentity = std::string(), size_t parentEntry = std::string::npos) {
        Entries.push_back(entry);
        Expected.push_back(expected);
        Staged.push_back(staged);
        Holding.push_back(0);
        ParentReal.push_back(parentReal);
        ParentIdentity.push_back(parentIdentity);
        ParentEntry.push_back(parentEntry);
    }
};

// The file system a folder identity lies on (its device).
std::string DeviceOf(const std::string& identity) { return identity.substr(0, identity.find(':')); }

[[noreturn]] void RaiseChanged(const std::string& path, const std::string& how) {
    throw EOrvError(OrvFormat(msg::ChangedDuringRestore, path, how));
}

// The work folder of a run, held open: its temporaries are looked at by their names in it
// (or in the folder of their own the extraction made them in, directly in it, opened from
// it), without walking the folder's path each time. Closed with the run.
class TWorkFolder {
public:
    // folder: the one the run made, held since: one that its path no longer leads to stops
    // the restore before anything is taken from it (the journal names its files by path).
    explicit TWorkFolder(const THeldFolder& folder) : FFolder(folder.Path()) {
        FHandle = Platform().OpenBeneath(folder.Handle(), ".", true);
        if (FHandle < 0) RaiseChanged(FFolder, "the folder is gone or was replaced");
        if (const auto look = Platform().LookIn(FHandle, ".")) FIdentity = look->Identity;
        CheckInPlace();
    }
    ~TWorkFolder() {
        if (FInner >= 0) Platform().CloseFile(FInner);
        if (FHandle >= 0) Platform().CloseFile(FHandle);
    }
    TWorkFolder(const TWorkFolder&) = delete;
    TWorkFolder& operator=(const TWorkFolder&) = delete;
    const std::string& Path() const { return FFolder; }
    const std::string& Identity() const { return FIdentity; }
    // A look at a file of the folder (HoldsFile) by its name in the folder opened at the
    // start, which the run made; any other path (or without the handle) by the path.
    std::optional<TPlatform::TLook> Look(const std::string& path) const {
        if (!HoldsFile(path)) return Platform().Look(path);
        const int folder = FolderOf(path);
        if (folder < 0) return std::nullopt;
        return Platform().LookIn(folder, ExtractFileName(path));
    }
    // RenameIntoFolder that takes a file of the folder (never replacing) from the folder
    // opened at the start: a work folder swapped for a link since never gives what stands
    // where the link leads. Any other path (or without the handle) by the path.
    bool MoveIntoFolder(const std::string& path, const std::string& folderReal, const std::string& name,
                        const std::string& folderIdentity) const {
        if (!HoldsFile(path)) return Platform().RenameIntoFolder(path, folderReal, name, folderIdentity, false);
        const int folder = FolderOf(path);
        return folder >= 0 && Platform().RenameIntoFolderFrom(folder, ExtractFileName(path), folderReal, name,
                                                              folderIdentity, false);
    }

    // What is set aside or staged by its path in the work folder goes there only while the
    // path still leads to the folder held open: a work folder swapped for a link to
    // elsewhere stops the restore before anything of the installation goes there.
    void CheckInPlace() const {
        if (!FIdentity.empty() && Platform().FolderIdentity(FFolder) != FIdentity)
            RaiseChanged(FFolder, "the folder is gone or was replaced");
    }
    // A file the extraction made in a folder of its own in the folder is changed or copied
    // by its path only while that path still leads to the folder held open for it, the one
    // its look and its rename go by: that folder swapped for a link meanwhile never has
    // anybody's file changed, copied or removed through it.
    void CheckFolderOf(const std::string& path) const {
        if (Holds(path) || !HoldsFile(path)) return;
        CheckInPlace();
        const int folder = FolderOf(path);
        const auto held = folder >= 0 ? Platform().LookIn(folder, ".") : std::nullopt;
        const auto named = Platform().LookIn(FHandle, ExtractFileName(ExtractFileDir(path)));
        if (!held || !named || named->Kind != TPlatform::TLook::Folder || named->Identity != held->Identity)
            RaiseChanged(ExtractFileDir(path), "the folder is gone or was replaced");
    }
    // Whether path names something directly in the folder, and the folder is held.
    bool Holds(const std::string& path) const {
        return FHandle >= 0 && path.size() > FFolder.size() + 1 && path.compare(0, FFolder.size(), FFolder) == 0 &&
               path[FFolder.size()] == '/' && path.find('/', FFolder.size() + 1) == std::string::npos;
    }
    // Whether path names a file the run can take from a folder held open: one directly in
    // the folder, or in a folder directly in it.
    bool HoldsFile(const std::string& path) const { return Holds(path) || Holds(ExtractFileDir(path)); }
    // The folder held open that the file at path lies in, opened from the work folder held
    // (never through a link standing at its name); -1 where it is not one HoldsFile names or
    // that folder cannot be opened.
    int FolderOf(const std::string& path) const {
        if (Holds(path)) return FHandle;
        const std::string dir = ExtractFileDir(path);
        if (!Holds(dir)) return -1;
        const std::string name = ExtractFileName(dir);
        if (FInner >= 0 && FInnerName == name) return FInner;
        if (FInner >= 0) Platform().CloseFile(FInner);
        FInner = Platform().OpenFolderIn(FHandle, name);
        FInnerName = name;
        return FInner;
    }
    int Handle() const { return FHandle; }

private:

    std::string FFolder;
    int FHandle = -1;
    std::string FIdentity; // of the folder held open
    // The folder in it last opened by FolderOf, and its name.
    mutable int FInner = -1;
    mutable std::string FInnerName;
};

// What a plan goes by besides the script: where moves may go (links resolved), the file
// system of the work folder, what the check right before the moves found, and the work
// folder held open.
struct TPlanGround {
    std::vector<std::string> Places;
    std::string WorkDevice;
    const TJudgedPlaces* Judged = nullptr;
    const TWorkFolder* Work = nullptr;
};

// The DOS date of a look's modification time (as GetFileDate gives it).
uint32_t DosDateOf(const TPlatform::TLook& look) {
    int64_t seconds = look.Times.ModifyNs / 1000000000;
    if (look.Times.ModifyNs % 1000000000 < 0) --seconds;
    return UnixToDosDateTime(seconds);
}

// Whether the folder a script's file (at entry, planned as step, the first step of the batch
// that makes its folder) was made in by the extraction goes into place as that folder, with
// its files: the file is the first of those the folder holds, all of them follow it in the
// script, go into the same folder and fit into the batch, the folder still stands in the work
// folder as it was made (the same folder, with the mode, owner and group it was made with: one
// changed since would bring them into the installation), and it and the files go by renames
// that keep them (parentReal: where the folder goes, links resolved). Otherwise the folder is
// made anew, and its files move from the extraction's folder as any other temporaries do.
bool TakesMadeFolder(const TRestoreScript& script, size_t entry, size_t steps, const TPlanGround& ground,
                     const TStep& step, const std::string& parentReal) {
    const TRestoreFileRecord& e = script[entry];
    const size_t count = e.MadeInFiles;
    if (e.MadeIn.empty() || count == 0 || !ground.Work || parentReal.empty() || step.TempIdentity.empty() ||
        DeviceOf(step.TempIdentity) != ground.WorkDevice || steps + count > 2 * BatchSize ||
        script.size() - entry < count)
        return false;
    const std::string folder = ExtractFileDir(e.TempName);
    const std::string dir = ExtractFileDir(e.RealName);
    if (!ground.Work->Holds(folder)) return false;
    for (size_t k = entry + 1; k < entry + count; ++k) {
        const TRestoreFileRecord& f = script[k];
        if (f.Op != roWriteFile || f.MadeIn != e.MadeIn || ExtractFileDir(f.TempName) != folder ||
            ExtractFileDir(f.RealName) != dir || !f.Made || f.Made->Kind != TPlatform::TLook::File ||
            DeviceOf(f.Made->Identity) != ground.WorkDevice)
            return false;
    }
    const auto look = Platform().LookIn(ground.Work->Handle(), ExtractFileName(folder));
    return look && look->Kind == TPlatform::TLook::Folder && look->Identity == e.MadeIn &&
           (look->Permissions.Mode & 07777) == (e.MadeInPermissions.Mode & 07777) &&
           look->Permissions.Owner == e.MadeInPermissions.Owner && look->Permissions.Group == e.MadeInPermissions.Group;
}

// Plans the script entries from first on, up to the next folder to clear or BatchSize of
// them (or more, to the end of the files of a folder it makes: at most twice as many);
// returns where the next batch begins. A path the batch already names, or one below
// a file it names, ends it: the next batch plans it as this one leaves the folders.
size_t PlanBatch(const TRestoreScript& script, size_t first, TTempFileNames& asideNames, const TPlanGround& ground,
                 TBatch& batch) {
    TPlatform& p = Platform();
    const std::string& workDevice = ground.WorkDevice;
    const std::vector<std::string>& places = ground.Places;
    std::unordered_set<std::string> files, made; // named here: files replaced or written, folders made
    std::unordered_map<std::string, size_t> madeEntry; // folder made here -> its entry in the batch
    // folder -> its identity through links (FolderIdentity), of those that stand; looked at
    // once per batch.
    std::unordered_map<std::string, std::string> followed;
    auto followedOf = [&](const std::string& dir) -> const std::string& {
        auto it = followed.find(dir);
        if (it == followed.end()) it = followed.emplace(dir, p.FolderIdentity(dir)).first;
        return it->second;
    };
    // folder -> the file system it lies on (through links), of those that stand and those
    // the batch makes: a rename from the work folder keeps an object's identity only there.
    std::unordered_map<std::string, std::string> devices;
    auto deviceOf = [&](const std::string& dir) -> const std::string& {
        auto it = devices.find(dir);
        if (it == devices.end()) it = devices.emplace(dir, DeviceOf(followedOf(dir))).first;
        return it->second;
    };
    auto renamesInPlace = [&](const std::string& dir) { return !workDevice.empty() && deviceOf(dir) == workDevice; };
    std::unordered_map<std::string, std::string> standing; // folder -> identity, of those that stand
    auto folderIdentity = [&](const std::string& dir) -> const std::string* {
        auto it = standing.find(dir);
        if (it == standing.end()) {
            std::string id = p.DirectoryExists(dir) ? p.FileIdentity(dir) : std::string();
            it = standing.emplace(dir, id).first;
        }
        return it->second.empty() ? nullptr : &it->second;
    };
    // folder -> the path it has with every link resolved, and that folder's identity when it
    // stands ("" for one this batch makes): where its moves go, through no link.
    std::unordered_map<std::string, std::pair<std::string, std::string>> reals;
    std::function<const std::pair<std::string, std::string>&(const std::string&)> realOf =
        [&](const std::string& dir) -> const std::pair<std::string, std::string>& {
        auto it = reals.find(dir);
        if (it != reals.end()) return it->second;
        std::pair<std::string, std::string> r;
        if (made.count(dir)) {
            const std::string parent = realOf(ExtractFileDir(dir)).first;
            if (!parent.empty()) r.first = (parent == "/" ? "" : parent) + "/" + ExtractFileName(dir);
        } else {
            // Resolved by the check right before the moves, while the folder it found there
            // is the one that stands now (a folder cleared or swapped since is resolved anew).
            const TJudgedPlaces::TFolder* judged = nullptr;
            if (ground.Judged) {
                const auto it = ground.Judged->Folders.find(dir);
                if (it != ground.Judged->Folders.end()) judged = &it->second;
            }
            if (judged && followedOf(dir) == judged->Identity) {
                r = {judged->Real, judged->Identity};
            } else {
                r.first = p.ResolveLinks(dir);
                if (!r.first.empty()) r.second = p.FolderIdentity(r.first);
            }
            if (r.second.empty()) r.first.clear();
            // Judged inside before the first move; a link put along the way since then may
            // not take the restore anywhere else.
            const bool inPlace = std::any_of(places.begin(), places.end(), [&](const std::string& place) {
                return r.first == place ||
                       (r.first.size() > place.size() && r.first.compare(0, place.size(), place) == 0 &&
                        (place == "/" || r.first[place.size()] == '/'));
            });
            if (!r.first.empty() && !inPlace) RaiseChanged(dir, "it now leads outside the installation");
        }
        return reals.emplace(dir, std::move(r)).first->second;
    };
    size_t i = first;
    std::string lastDir; // the folder of the step before, for a file
    for (; i < script.size(); ++i) {
        const TRestoreFileRecord& e = script[i];
        // Beyond BatchSize only the files that follow on in a folder the batch makes, up
        // to a limit: they go into place with their folder rather than one by one after it.
        if (batch.Steps.size() >= BatchSize &&
            (batch.Steps.size() >= 2 * BatchSize || e.Op != roWriteFile ||
             ExtractFileDir(e.RealName) != lastDir || !made.count(lastDir)))
            break;
        if (e.Op == roClearDir) break;
        if (e.Op != roWriteFile && e.Op != roCreateDir) {
            if (batch.Steps.empty()) throw EOrvError(msg::UnknownRestoreOp);
            break;
        }
        // (A folder to create that this batch makes for a file is made once.)
        if (files.count(e.RealName) || (e.Op == roWriteFile && made.count(e.RealName))) break;
        bool belowAFile = false;
        for (std::string d = ExtractFileDir(e.RealName); !belowAFile && !d.empty() && d != "/"; d = ExtractFileDir(d)) {
            belowAFile = files.count(d) > 0;
            if (ExtractFileDir(d) == d) break;
        }
        if (belowAFile) break;

        TStep step;
        step.Script = &e;
        step.FirstEntry = batch.Entries.size();
        if (e.Op == roWriteFile) {
            // The work folder belongs to the installation: what this restore moves in must
            // still be the regular file it extracted, never a link or anything put there.
            // A file the extraction made is known by what it made (each move then looks
            // for that one); any other (a database's, made by the engine) is looked at.
            const auto temp = e.Made && e.Made->Kind == TPlatform::TLook::File ? e.Made
                              : ground.Work                                      ? ground.Work->Look(e.TempName)
                                                                                 : p.Look(e.TempName);
            if (!temp || temp->Kind != TPlatform::TLook::File)
                RaiseChanged(e.TempName, "it is no longer the file extracted from the archive");
            step.TempIdentity = temp->Identity;
            step.TempTimes = temp->Times;
            step.TempPermissions = temp->Permissions;
        }
        const std::string dir = e.Op == roWriteFile ? ExtractFileDir(e.RealName) : e.RealName;
        // What stands at a file's name, if anything: one look gives what it is and what its
        // set-aside needs (a link's own say nothing of the file it leads to: those are
        // looked at through it, as before).
        // Nothing stands in a folder that is not there (or that this batch makes).
        const bool folderStands = !made.count(dir) && folderIdentity(dir);
        const auto present = e.Op == roWriteFile && folderStands ? p.Look(e.RealName) : std::nullopt;
        if (present && present->Kind != TPlatform::TLook::Folder) {
            step.Replacing = true;
            step.Identity = present->Identity;
            const bool link = present->Kind == TPlatform::TLook::Link;
            step.Permissions = link ? p.GetPermissions(e.RealName) : std::optional(present->Permissions);
            batch.Add(link ? AsideEntry(e.RealName, asideNames.NextPath())
                           : AsideEntry(e.RealName, asideNames.NextPath(), int32_t(present->Attributes),
                                        DosDateOf(*present)),
                      step.Identity);
        }
        // Every folder that does not exist yet is recorded, the outermost first, so that a
        // rollback leaves no empty parent behind.
        std::vector<std::string> missing;
        for (std::string d = dir; !d.empty() && d != "/" && !made.count(d) && !folderIdentity(d); d = ExtractFileDir(d)) {
            missing.push_back(d);
            if (ExtractFileDir(d) == d) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            // Made beforehand in the work folder and renamed into place, so that the entry
            // names the folder it is to be: a rollback then removes that one and no other.
            const std::string parent = ExtractFileDir(*it);
            devices[*it] = deviceOf(parent);
            std::string staged, identity;
            const bool holding = *it == dir && e.Op == roWriteFile && renamesInPlace(parent) &&
                                 TakesMadeFolder(script, i, batch.Steps.size(), ground, step, realOf(parent).first);
            if (holding) {
                // The files of the folder are there already, made there by the extraction.
                staged = ExtractFileDir(e.TempName);
                identity = e.MadeIn;
            } else if (renamesInPlace(parent)) {
                // Made where nothing stands in the work folder held: a link put at the free name
                // beforehand would lead the folder's files elsewhere.
                staged = asideNames.NextPath();
                const int folder = p.MakeFolderIn(ground.Work->Handle(), ExtractFileName(staged));
                const auto look = folder >= 0 ? p.LookAt(folder) : std::nullopt;
                if (folder >= 0) p.CloseFile(folder);
                if (!look && p.LastError() == EEXIST)
                    RaiseChanged(staged, "something was put at the name of a folder the restore makes");
                if (!look) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, staged));
                identity = look->Identity;
            }
            const auto& parentOf = realOf(parent);
            const auto madeParent = madeEntry.find(parent);
            if (madeParent != madeEntry.end()) batch.Add(CreatedDirEntry(*it), identity, staged, parentOf.first, "", madeParent->second);
            else batch.Add(CreatedDirEntry(*it), identity, staged, parentOf.first, parentOf.second);
            batch.Holding.back() = holding;
            madeEntry[*it] = batch.Entries.size() - 1;
            made.insert(*it);
        }
        step.Folders = missing.size();
        if (e.Op == roWriteFile) {
            const auto& real = realOf(dir);
            step.FolderReal = real.first;
            step.FolderRealIdentity = real.second;
            if (const std::string* id = missing.empty() ? folderIdentity(dir) : nullptr) step.FolderIdentity = *id;
            // The file moved in: the extracted one, when its rename keeps it the same object.
            std::string identity = step.TempIdentity;
            if (identity.empty() || DeviceOf(identity) != deviceOf(dir)) identity.clear();
            batch.Add(CreatedFileEntry(e.RealName), identity);
            files.insert(e.RealName);
        } else if (missing.empty() && !made.count(e.RealName) && ((p.GetAttributes(e.RealName) ^ e.Attr) & faReadOnly)) {
            // A folder that was there keeps its permissions unless a rollback can give them back.
            TRestoreFileRecord a;
            a.RealName = e.RealName;
            a.Op = rbAttributes;
            a.Attr = p.GetAttributes(e.RealName);
            batch.Add(a);
        }
        lastDir = e.Op == roWriteFile ? dir : std::string();
        batch.Steps.push_back(std::move(step));
    }
    return i;
}

// A folder renamed into place does not take the group of a parent that hands its group
// down (set-group-ID), as one made there does: it gets it here.
void TakeGroupOfParent(const std::string& dir) {
    TPlatform& p = Platform();
    const auto parent = p.GetPermissions(ExtractFileDir(dir));
    if (!parent || !(parent->Mode & 02000)) return;
    auto own = p.GetPermissions(dir);
    if (!own || (own->Group == parent->Group && (own->Mode & 02000))) return;
    own->Group = parent->Group;
    own->Mode |= 02000;
    p.SetPermissions(dir, *own);
}

// The identity the parent of a folder made by a batch's entry must have when it goes in:
// that of the folder that stood, or what the entry that made it recorded ("" when unknown).
std::string ParentIdentityOf(const TBatch& batch, size_t first, size_t entry, const TRollbackJournal& rollback) {
    const size_t k = entry - first;
    if (batch.ParentEntry[k] == std::string::npos) return batch.ParentIdentity[k];
    return rollback.Identity(first + batch.ParentEntry[k]);
}

// Makes a folder of an announced created-folder entry: staged, the folder made for it in
// the work folder, renamed into place ("" to make it there). Its parent stands: it stood
// when the batch was planned, or the entry before made it. emptyStaged: called before the
// staged folder is removed to make the folder in place after all; logged: its log line
// was written already.
void MakeAnnouncedFolder(TRollbackJournal& rollback, size_t index, const std::string& staged,
                         const std::string& parentReal, const std::string& parentIdentity, const TWorkFolder& work,
                         const std::function<void()>& emptyStaged = {}, bool logged = false) {
    TPlatform& p = Platform();
    const std::string& dir = rollback.Entries()[index].RealName;
    if (!logged) WriteLog(OrvFormat("create directory %s", dir));
    if (!p.FileIdentity(dir).empty()) {
        rollback.Disown(index);
        RaiseChanged(dir, "it was made by someone else");
    }
    if (!p.DirectoryExists(ExtractFileDir(dir))) RaiseChanged(ExtractFileDir(dir), "the folder is gone");
    if (!staged.empty() && !rollback.Expected(index).empty()) {
        // What is to go into place is still the folder staged for it, looked at by its name
        // in the work folder held open: a link or another folder put at that name since goes
        // nowhere (one put there at the very moment of the move is told right after it).
        if (work.Holds(staged)) {
            const auto at = p.LookIn(work.Handle(), ExtractFileName(staged));
            if (!at || at->Kind != TPlatform::TLook::Folder || at->Identity != rollback.Expected(index))
                RaiseChanged(staged, "the folder is gone or was replaced");
        }
        // Into the parent only through no link: a parent swapped for a link to a folder
        // elsewhere since the plan never receives it.
        if (parentReal.empty() ? p.RenameNoReplace(staged, dir)
                               : work.MoveIntoFolder(staged, parentReal, ExtractFileName(dir), parentIdentity)) {
            // What went into place is the folder staged for it, not one put at its name in
            // the work folder meanwhile (a rollback leaves that one, as somebody else's).
            if (p.FileIdentity(dir) != rollback.Expected(index))
                RaiseChanged(dir, "what was moved in is not the folder the restore made");
            TakeGroupOfParent(dir);
            rollback.NoteCreated(index, rollback.Expected(index));
            return;
        }
        const int error = p.LastError();
        if (error == EEXIST) {
            rollback.Disown(index);
            RaiseChanged(dir, "it was made by someone else");
        }
        if (error == ESTALE) RaiseChanged(ExtractFileDir(dir), "the folder is gone or was replaced");
        if (error != EXDEV)
            throw EOrvError(OrvFormat(msg::ErrorCreatingDir, dir) + ". " + SystemErrorText(error));
        // Another file system after all (a mount the plan could not see): the folder is made
        // in place, a new object, once the journal no longer names the staged one.
        if (emptyStaged) emptyStaged();
        rollback.Withdraw(index);
        p.RemoveDirectory(staged);
    }
    if (!p.ForceDirectories(dir)) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, dir));
    rollback.NoteCreated(index);
}

// What a step's move brought in is the file it extracted (a swap at the last moment moved
// something else in: the restore fails and its rollback puts the old state back).
void CheckMovedIn(const TRestoreFileRecord& e, const TStep& step) {
    const auto in = Platform().Look(e.RealName);
    if (!in || in->Kind == TPlatform::TLook::Link || in->Identity != step.TempIdentity)
        RaiseChanged(e.RealName, "what was moved in is not the file extracted from the archive");
}

// Moves the extracted file of a step into place once its original is set aside and its
// folders stand; entry: its created-file entry in the journal.
void MoveIn(const TStep& step, size_t entry, TRollbackJournal& rollback, uint32_t newFileMode, const TWorkFolder& work) {
    TPlatform& p = Platform();
    const TRestoreFileRecord& e = *step.Script;
    std::optional<TPlatform::TPermissions> permissions = step.Permissions;
    const std::string dir = ExtractFileDir(e.RealName);
    // Announced as the extracted file itself: it goes in by a rename that keeps it the same
    // object and never replaces what somebody put there meanwhile.
    const bool renameInPlace = !rollback.Expected(entry).empty();
    // A rename into the folder through no link fails by itself when the folder is gone.
    const bool intoFolder = !step.FolderReal.empty() && (renameInPlace || step.Replacing);
    if (step.FolderIdentity.empty() && !intoFolder && !p.DirectoryExists(dir)) RaiseChanged(dir, "the folder is gone");
    WriteLog(OrvFormat("setting date and attributes for file %s", e.TempName));
    // Owner, mode and date go on by name, each without following a link; the file they go
    // on is still the one extracted (looked at by its name in the work folder held open).
    const auto temp = work.Look(e.TempName);
    if (!temp || temp->Kind != TPlatform::TLook::File || temp->Identity != step.TempIdentity)
        RaiseChanged(e.TempName, "it is no longer the file extracted from the archive");
    // What the extracted file has now: a new one gets it as this process made it.
    const std::optional<TPlatform::TPermissions> current = temp->Permissions;
    if (!step.Replacing) {
        permissions = current;
        permissions->Mode = newFileMode;
    }
    if (const int64_t ns = DosDateTimeToUnix(uint32_t(e.Date)) * 1000000000;
        temp->Times.ModifyNs != ns || temp->Times.AccessNs != ns) {
        // By name, without opening it: a database engine may hold a lock on the file.
        work.CheckFolderOf(e.TempName);
        if (!p.SetTimes(e.TempName, TPlatform::TTimes{ns, ns}))
            throw EOrvError(OrvFormat(msg::ErrorWritingFile, e.TempName, SystemErrorText(p.LastError())));
    }
    // Date and permissions go on before the file moves in, so that it is whole the
    // moment it is in place; the archive's read-only bit has the last word: a read-only
    // file loses every write bit, a writable one gets its owner's back. Both go on in one
    // change, and none where the file has them already.
    if (permissions) {
        uint32_t mode = permissions->Mode & 07777;
        if (uint32_t(e.Attr) & faReadOnly) mode &= ~uint32_t(0222);
        else mode |= 0200;
        permissions->Mode = mode;
        const bool already = current && (current->Mode & 07777) == mode && current->Owner == permissions->Owner &&
                             current->Group == permissions->Group;
        if (!already) work.CheckFolderOf(e.TempName);
        if (!already && !p.SetPermissions(e.TempName, *permissions))
            throw EOrvError(OrvFormat(msg::ErrorSettingPermissions, e.TempName, SystemErrorText(p.LastError())));
    } else {
        work.CheckFolderOf(e.TempName);
        p.SetAttributes(e.TempName, uint32_t(e.Attr));
    }
    // Nothing may stand there now: the move would replace it unrecorded. (The renames
    // that never replace refuse on their own.)
    if (!renameInPlace && !(step.Replacing && !step.FolderReal.empty()) && !p.FileIdentity(e.RealName).empty()) {
        rollback.Disown(entry);
        RaiseChanged(e.RealName, "a file was put there");
    }
    WriteLog(OrvFormat("renaming %s to %s", e.TempName, e.RealName));
    // Within one file system the file goes in by a rename into its folder through no link
    // (a folder swapped for a link since its check never receives it), never replacing what
    // somebody put at the name meanwhile; a new file announced as the extracted file itself
    // stays the same object.
    if (renameInPlace || (step.Replacing && !step.FolderReal.empty())) {
        const bool renamed = step.FolderReal.empty() ? p.RenameNoReplace(e.TempName, e.RealName)
                                                     : work.MoveIntoFolder(e.TempName, step.FolderReal,
                                                                           ExtractFileName(e.RealName),
                                                                           step.FolderRealIdentity);
        if (renamed) {
            rollback.NoteCreated(entry, rollback.Expected(entry));
            CheckMovedIn(e, step);
            return;
        }
        const int error = p.LastError();
        if (error == EEXIST) {
            rollback.Disown(entry);
            RaiseChanged(e.RealName, "a file was put there");
        }
        if (error == ESTALE) RaiseChanged(dir, "the folder is gone or was replaced");
        if (error != EXDEV) RaiseMoveError(msg::ErrorRenamingFile, e.TempName, e.RealName, error);
        // Another file system after all: the move copies, and the copy is a new object.
        if (renameInPlace) rollback.Withdraw(entry);
    }
    work.CheckFolderOf(e.TempName);
    if (!p.MoveFile(e.TempName, e.RealName)) RaiseMoveError(msg::ErrorRenamingFile, e.TempName, e.RealName, p.LastError());
    // The file the restore brings is recorded, so that a rollback removes it (and only it).
    rollback.NoteCreated(entry);
    // Between file systems the move copies: the copy is a new object, and only a link
    // moved in can be told.
    if (p.IsSymbolicLink(e.RealName)) RaiseChanged(e.RealName, "what was moved in is not the file extracted from the archive");
}

// A folder the batch makes, staged in the work folder, that takes the extracted files of
// its steps straight from the work folder while it is still there, and then goes into
// place with them in one move: each of those files is moved once, within the work folder,
// and looked at there, instead of being moved into the installation one by one.
class TStage {
public:
    TStage() = default;
    TStage(const TStage&) = delete;
    TStage& operator=(const TStage&) = delete;
    ~TStage() { Reset(); }
    bool Open() const { return Handle >= 0; }
    void Reset() {
        if (Handle >= 0) Platform().CloseFile(Handle);
        Handle = -1;
        Files.clear();
    }

    size_t DirEntry = 0;    // its created-folder entry in the journal
    std::string Staged;     // its path in the work folder
    std::string ParentReal; // where it goes, links resolved
    std::string ParentIdentity;
    std::string Real;       // the same for itself: its files' FolderReal
    int Handle = -1;        // held open while it is open
    std::vector<std::pair<const TStep*, size_t>> Files; // its steps, with their created-file entries
};

// Whether a step's extracted file can go to its folder through a stage: a new file,
// announced as the extracted file itself, made in the work folder held open.
bool StageableFile(const TStep& step, size_t fileEntry, const TRollbackJournal& rollback, const TWorkFolder& work) {
    const TRestoreFileRecord& e = *step.Script;
    return e.Op == roWriteFile && !step.Replacing && !step.FolderReal.empty() && !rollback.Expected(fileEntry).empty() &&
           work.HoldsFile(e.TempName);
}

// Whether the last folder a step makes is its file's own, staged where a stage can be made of it.
bool JoinsNewFolder(const TBatch& batch, const TStep& step, size_t first, const TRollbackJournal& rollback,
                    const TWorkFolder& work) {
    if (step.Folders == 0) return false;
    const size_t dirEntry = first + step.FirstEntry + step.Folders - 1;
    const std::string& staged = batch.Staged[dirEntry - first];
    return StageableFile(step, dirEntry + 1, rollback, work) && !staged.empty() &&
           !rollback.Expected(dirEntry).empty() && work.Holds(staged) &&
           rollback.Entries()[dirEntry].RealName == ExtractFileDir(step.Script->RealName);
}

// Whether the step's file goes into the open stage.
bool JoinsStage(const TStep& step, size_t first, const TRollbackJournal& rollback, const TWorkFolder& work,
                const TStage& stage) {
    return stage.Open() && step.Folders == 0 && step.FolderReal == stage.Real &&
           StageableFile(step, first + step.FirstEntry, rollback, work);
}

// Opens the stage of the last folder a step makes, at entry, where JoinsNewFolder said it
// can be one: its staged folder, held open as long as it is the one announced. False
// (nothing done) otherwise.
bool TryOpenStage(const TBatch& batch, const TStep& step, size_t first, size_t entry, TRollbackJournal& rollback,
                  const TWorkFolder& work, TStage& stage) {
    TPlatform& p = Platform();
    const std::string& staged = batch.Staged[entry - first];
    const int handle = p.OpenFolderIn(work.Handle(), ExtractFileName(staged));
    if (handle < 0) return false;
    const auto look = p.LookIn(handle, ".");
    if (!look || look->Kind != TPlatform::TLook::Folder || look->Identity != rollback.Expected(entry)) {
        p.CloseFile(handle);
        return false;
    }
    WriteLog(OrvFormat("create directory %s", rollback.Entries()[entry].RealName));
    stage.DirEntry = entry;
    stage.Staged = staged;
    stage.ParentReal = batch.ParentReal[entry - first];
    stage.ParentIdentity = ParentIdentityOf(batch, first, entry, rollback);
    stage.Real = step.FolderReal;
    stage.Handle = handle;
    return true;
}

// The date and mode a new file gets (see MoveIn): the record's date, and the mode of a file
// this process makes with the archive's read-only bit having the last word.
int64_t NewFileDateNs(const TRestoreFileRecord& e) { return DosDateTimeToUnix(uint32_t(e.Date)) * 1000000000; }
uint32_t NewFileModeOf(const TRestoreFileRecord& e, uint32_t newFileMode) {
    uint32_t mode = newFileMode & 07777;
    if (uint32_t(e.Attr) & faReadOnly) mode &= ~uint32_t(0222);
    else mode |= 0200;
    return mode;
}

// Looks at a step's file in the open stage: it must still be the file extracted, and it
// gets the date and mode of a new file where it lacks them (someone may have changed them
// since the extraction).
void SettleStagedFile(const TStep& step, uint32_t newFileMode, const TWorkFolder& work, const TStage& stage) {
    TPlatform& p = Platform();
    const TRestoreFileRecord& e = *step.Script;
    const std::string name = ExtractFileName(e.RealName);
    // Still in the work folder: what moved is the file extracted, or it goes no further.
    const auto in = p.LookIn(stage.Handle, name);
    if (!in || in->Kind != TPlatform::TLook::File || in->Identity != step.TempIdentity)
        RaiseChanged(e.TempName, "it is no longer the file extracted from the archive");
    // By its name in the staged folder held open.
    const int64_t ns = NewFileDateNs(e);
    if (in->Times.ModifyNs != ns || in->Times.AccessNs != ns) {
        if (!p.SetTimesBeneath(stage.Handle, name, TPlatform::TTimes{ns, ns}))
            throw EOrvError(OrvFormat(msg::ErrorWritingFile, e.TempName, SystemErrorText(p.LastError())));
    }
    TPlatform::TPermissions permissions = in->Permissions;
    const uint32_t mode = NewFileModeOf(e, newFileMode);
    if ((permissions.Mode & 07777) != mode) {
        permissions.Mode = mode;
        if (!p.SetPermissionsBeneath(stage.Handle, name, permissions))
            throw EOrvError(OrvFormat(msg::ErrorSettingPermissions, e.TempName, SystemErrorText(p.LastError())));
    }
}

// Moves a step's extracted file into the open stage; its date and mode are settled there,
// now or right before the folder goes into place.
void JoinStage(const TStep& step, size_t entry, uint32_t newFileMode, const TWorkFolder& work, TStage& stage) {
    TPlatform& p = Platform();
    const TRestoreFileRecord& e = *step.Script;
    const std::string name = ExtractFileName(e.RealName);
    WriteLog(OrvFormat("setting date and attributes for file %s", e.TempName));
    WriteLog(OrvFormat("renaming %s to %s", e.TempName, e.RealName));
    // (A file the extraction made in the staged folder itself is there already.)
    if (ExtractFileDir(e.TempName) != stage.Staged) {
        // A folder the extraction made that no longer stands at its name (a link put there)
        // is not the one the file was extracted into.
        const int from = work.FolderOf(e.TempName);
        if (from < 0) RaiseChanged(ExtractFileDir(e.TempName), "the folder is gone or was replaced");
        if (!p.RenameBetween(from, ExtractFileName(e.TempName), stage.Handle, name)) {
            const int error = p.LastError();
            if (error == EEXIST) RaiseChanged(stage.Staged + "/" + name, "something was put in a folder the restore makes");
            RaiseMoveError(msg::ErrorRenamingFile, e.TempName, e.RealName, error);
        }
    }
    stage.Files.emplace_back(&step, entry);
    // A file that had its date and mode when planned (the extraction gives a new file both)
    // is looked at, and settled, right before its folder goes into place (CloseStage).
    const int64_t ns = NewFileDateNs(e);
    if (step.TempTimes.ModifyNs == ns && step.TempTimes.AccessNs == ns &&
        (step.TempPermissions.Mode & 07777) == NewFileModeOf(e, newFileMode))
        return;
    SettleStagedFile(step, newFileMode, work, stage);
}

// Moves the open stage into place with its files and records them; where the move has to
// take the way between file systems after all, its files go back to their temporaries and
// move in one by one, as they would have without it.
void CloseStage(TStage& stage, TRollbackJournal& rollback, uint32_t newFileMode, const TWorkFolder& work) {
    if (!stage.Open()) return;
    TPlatform& p = Platform();
    // Right before the folder goes into place it holds the files put in it and nothing else,
    // each still the one extracted, with a new file's date and mode: what was put in or
    // swapped since goes no further.
    std::vector<std::string> names;
    if (!p.ListDirectoryIn(stage.Handle, names)) RaiseChanged(stage.Staged, "the folder is gone or was replaced");
    if (names.size() > stage.Files.size())
        RaiseChanged(stage.Staged, "something was put in a folder the restore makes");
    if (names.size() < stage.Files.size())
        RaiseChanged(stage.Staged, "a file was taken out of a folder the restore makes");
    for (const auto& [step, entry] : stage.Files) SettleStagedFile(*step, newFileMode, work, stage);
    bool emptied = false;
    MakeAnnouncedFolder(
        rollback, stage.DirEntry, stage.Staged, stage.ParentReal, stage.ParentIdentity, work,
        [&] {
            for (const auto& [step, entry] : stage.Files) {
                const TRestoreFileRecord& e = *step->Script;
                // One the extraction made in the staged folder stays there, at its temporary.
                if (ExtractFileDir(e.TempName) == stage.Staged) continue;
                if (!p.RenameBetween(stage.Handle, ExtractFileName(e.RealName), work.FolderOf(e.TempName),
                                     ExtractFileName(e.TempName)))
                    RaiseMoveError(msg::ErrorRenamingFile, stage.Staged + "/" + ExtractFileName(e.RealName), e.TempName,
                                   p.LastError());
            }
            emptied = true;
        },
        true);
    const auto files = std::move(stage.Files);
    if (emptied) {
        stage.Reset();
        for (const auto& [step, entry] : files) MoveIn(*step, entry, rollback, newFileMode, work);
        return;
    }
    // In place: each file is the one extracted (a swap at the last moment moved something
    // else in: the restore fails and its rollback leaves that, as somebody else's).
    for (const auto& [step, entry] : files) {
        const auto in = p.LookIn(stage.Handle, ExtractFileName(step->Script->RealName));
        if (!in || in->Kind != TPlatform::TLook::File || in->Identity != step->TempIdentity)
            RaiseChanged(step->Script->RealName, "what was moved in is not the file extracted from the archive");
        rollback.NoteCreated(entry, rollback.Expected(entry));
    }
    // Nor did anything go in with them: a file put into the staged folder after the look
    // above would be in the installation now, unrecorded.
    if (!p.ListDirectoryIn(stage.Handle, names) || names.size() != files.size())
        RaiseChanged(rollback.Entries()[stage.DirEntry].RealName, "something was put in a folder the restore makes");
    stage.Reset();
}

// Carries out one step of an announced batch; first: the index of the batch's first entry
// in the journal; newFileMode: the permission bits a new file gets (the umask's).
void CarryOutStep(const TBatch& batch, const TStep& step, size_t first, TRollbackJournal& rollback,
                  const TStatusEvent& onStatus, uint32_t newFileMode, const TWorkFolder& work, TStage& stage,
                  const THeldPlaces& places) {
    TPlatform& p = Platform();
    const TRestoreFileRecord& e = *step.Script;
    size_t entry = first + step.FirstEntry;
    auto makeFolders = [&](size_t count) {
        for (size_t k = 0; k < count; ++k, ++entry) {
            // The extraction's folder goes into place only as a stage, which takes its files in
            // one by one, checked; one that cannot be opened as the folder announced is not it.
            if (batch.Holding[entry - first]) RaiseChanged(batch.Staged[entry - first], "the folder is gone or was replaced");
            MakeAnnouncedFolder(rollback, entry, batch.Staged[entry - first], batch.ParentReal[entry - first],
                                ParentIdentityOf(batch, first, entry, rollback), work);
        }
    };
    if (e.Op == roCreateDir) {
        ReportStatus(onStatus, OrvFormat(msg::CreatingDir, e.RealName));
        makeFolders(step.Folders);
        if (!p.DirectoryExists(e.RealName)) RaiseChanged(e.RealName, "the folder is gone");
        // A read-only one becomes so only once its files are in (GiveFoldersTheirModes).
        WriteLog(OrvFormat("writing attributes for directory %s", e.RealName));
        if (!(uint32_t(e.Attr) & faReadOnly)) p.SetAttributes(e.RealName, uint32_t(e.Attr));
        return;
    }
    ReportStatus(onStatus, OrvFormat(msg::WritingFile, e.RealName));
    const std::string dir = ExtractFileDir(e.RealName);
    // A new file that goes in by a rename into its folder (no link on the way) checked by
    // identity has its folder checked by that rename, at the moment it moves in.
    const bool folderCheckedByRename = !step.Replacing && step.FolderReal == dir && !step.FolderRealIdentity.empty() &&
                                       step.FolderRealIdentity == step.FolderIdentity &&
                                       !rollback.Expected(entry).empty();
    if (!step.FolderIdentity.empty() && !folderCheckedByRename && p.FileIdentity(dir) != step.FolderIdentity)
        RaiseChanged(dir, "the folder is gone or was replaced");
    if (step.Replacing) {
        // The journal names the temporary by its path: the work folder must still be there.
        work.CheckInPlace();
        MoveAnnouncedAside(places, rollback.Entries()[entry], step.Identity);
        ++entry;
    }
    // The last folder of a new file's own becomes a stage its files go into first (one
    // that cannot, as announced, is made as any other).
    const bool staging = !stage.Open() && JoinsNewFolder(batch, step, first, rollback, work);
    makeFolders(step.Folders - (staging ? 1 : 0));
    if (staging) {
        if (TryOpenStage(batch, step, first, entry, rollback, work, stage)) ++entry;
        else makeFolders(1);
    }
    if (stage.Open()) {
        JoinStage(step, entry, newFileMode, work, stage);
        return;
    }
    MoveIn(step, entry, rollback, newFileMode, work);
}

// Carries out the steps of an announced batch, each action in the order of its entry;
// first: the index of the batch's first entry in the journal.
void CarryOutBatch(const TBatch& batch, size_t first, TRollbackJournal& rollback, const TStatusEvent& onStatus,
                   uint32_t newFileMode, const TWorkFolder& work, const THeldPlaces& places) {
    // The entries of the steps not begun yet: when a step fails, nothing was created at
    // their paths, so whatever stands there by then is somebody else's and the rollback
    // that follows leaves it.
    size_t untouched = first;
    TStage stage;
    try {
        for (size_t s = 0; s < batch.Steps.size(); ++s) {
            const TStep& step = batch.Steps[s];
            // A stage goes into place before the first step that does not go into it.
            if (stage.Open() && !JoinsStage(step, first, rollback, work, stage)) {
                untouched = first + step.FirstEntry;
                CloseStage(stage, rollback, newFileMode, work);
            }
            untouched = first + (s + 1 < batch.Steps.size() ? batch.Steps[s + 1].FirstEntry : batch.Entries.size());
            CarryOutStep(batch, step, first, rollback, onStatus, newFileMode, work, stage, places);
        }
        CloseStage(stage, rollback, newFileMode, work);
    } catch (...) {
        for (size_t i = untouched; i < first + batch.Entries.size(); ++i) {
            const uint8_t op = rollback.Entries()[i].Op;
            if ((op != rbCreatedFile && op != rbCreatedDir) || !rollback.Identity(i).empty()) continue;
            try {
                rollback.Disown(i);
            } catch (...) {
                // The failure that stopped the step is the one to report.
            }
        }
        throw;
    }
}


// A read-only folder that stood, made writable for the moves of a batch into or out of it,
// with the permissions it had.
struct TOpenedFolder {
    std::string Path, Identity;
    TPlatform::TPermissions Before;
};

// Makes a read-only folder that stands writable for moves into or out of it, recorded first
// (MakeFolderWritable), and notes it.
void OpenReadOnlyFolder(const std::string& dir, TRollbackJournal& rollback, std::vector<TOpenedFolder>& opened) {
    const auto look = dir.empty() ? std::nullopt : Platform().Look(dir);
    if (!look || look->Kind != TPlatform::TLook::Folder || (look->Permissions.Mode & 0200)) return;
    if (MakeFolderWritable(rollback, dir)) opened.push_back({dir, look->Identity, look->Permissions});
}

// Makes the read-only folders that stand and that the batch's moves go into or out of (a
// file's folder, the parent of a folder it makes) writable before its entries are announced:
// a rollback undoes the batch's moves while they are still writable.
void OpenFoldersOfBatch(const TBatch& batch, TRollbackJournal& rollback, std::vector<TOpenedFolder>& opened) {
    auto open = [&](const std::string& dir) { OpenReadOnlyFolder(dir, rollback, opened); };
    for (const auto& step : batch.Steps)
        if (step.Script->Op == roWriteFile && !step.FolderIdentity.empty())
            open(step.FolderReal.empty() ? ExtractFileDir(step.Script->RealName) : step.FolderReal);
    for (size_t k = 0; k < batch.Entries.size(); ++k)
        if (batch.Entries[k].Op == rbCreatedDir && batch.ParentEntry[k] == std::string::npos)
            open(batch.ParentReal[k].empty() ? ExtractFileDir(batch.Entries[k].RealName) : batch.ParentReal[k]);
}

// Once everything is in place the folders get their modes: the read-only attribute where the
// script gives it (a folder that is read-only takes no files, and cannot be renamed into its
// parent: its ".." changes), and the modes they had where they were made writable for the
// moves and the script says nothing of them. The modes are recorded first, so that a
// rollback makes each folder writable again before it takes its files out.
void GiveFoldersTheirModes(const TRestoreScript& script, TRollbackJournal& rollback,
                           const std::vector<TOpenedFolder>& opened) {
    TPlatform& p = Platform();
    std::unordered_map<std::string, int32_t> attributes; // of the last record of each folder
    std::vector<std::string> folders;
    for (const auto& e : script) {
        if (e.Op != roCreateDir) continue;
        if (attributes.emplace(e.RealName, e.Attr).second) folders.push_back(e.RealName);
        else attributes[e.RealName] = e.Attr;
    }
    std::vector<TRestoreFileRecord> entries;
    std::vector<std::string> identities;
    std::vector<TPlatform::TPermissions> modes;
    std::unordered_set<std::string> named; // identities of the folders the script names
    auto add = [&](const std::string& dir, const TPlatform::TLook& look, const TPlatform::TPermissions& mode) {
        TRestoreFileRecord e;
        e.RealName = dir;
        e.Op = rbFolderMode;
        e.Attr = int32_t(look.Permissions.Mode & 07777);
        entries.push_back(std::move(e));
        identities.push_back(look.Identity);
        modes.push_back(mode);
    };
    for (const auto& dir : folders) {
        const auto look = p.Look(dir);
        if (!look || look->Kind != TPlatform::TLook::Folder) continue;
        named.insert(look->Identity);
        if (!(uint32_t(attributes[dir]) & faReadOnly) || !(look->Permissions.Mode & 0222)) continue;
        TPlatform::TPermissions readOnly = look->Permissions;
        readOnly.Mode &= ~uint32_t(0222);
        add(dir, *look, readOnly);
    }
    for (const auto& f : opened) {
        const auto look = p.Look(f.Path);
        if (!look || look->Kind != TPlatform::TLook::Folder || look->Identity != f.Identity || named.count(f.Identity) ||
            (look->Permissions.Mode & 07777) == (f.Before.Mode & 07777))
            continue;
        TPlatform::TPermissions before = look->Permissions;
        before.Mode = f.Before.Mode & 07777;
        add(f.Path, *look, before);
    }
    const size_t first = rollback.Announce(entries, identities);
    for (size_t k = 0; k < entries.size(); ++k) {
        const std::string& dir = rollback.Entries()[first + k].RealName;
        WriteLog(OrvFormat("writing attributes for directory %s", dir));
        p.SetPermissions(dir, modes[k]);
    }
}

} // namespace

void RunRestoreScript(const TRestoreScript& script, TRollbackJournal& rollback, const THeldFolder& workFolder,
                      const std::string& corePath, const TStatusEvent& onStatus, const TJudgedPlaces* judged) {
    TPlatform& p = Platform();
    const TWorkFolder work(workFolder);
    // What the steps set aside, and the folders they clear, are reached beneath the core, the
    // outside folders and the work folder, each held from here on.
    std::vector<std::string> heldPaths{corePath};
    heldPaths.insert(heldPaths.end(), rollback.OutsideFolders().begin(), rollback.OutsideFolders().end());
    THeldPlaces held(heldPaths);
    held.Hold(THeldFolder(p.OpenBeneath(work.Handle(), ".", true), work.Path()));
    TTempFileNames asideNames(workFolder);
    TPlanGround ground;
    ground.WorkDevice = DeviceOf(work.Identity());
    ground.Judged = judged;
    ground.Work = &work;
    // The umask stays what it is for the whole run.
    const uint32_t newFileMode = p.NewFileMode();
    // Where moves may go, links resolved: the core and the outside folders the journal names.
    std::vector<std::string>& places = ground.Places;
    places.push_back(p.ResolveLinks(corePath));
    for (const auto& f : rollback.OutsideFolders()) places.push_back(p.ResolveLinks(f));
    places.erase(std::remove(places.begin(), places.end(), std::string()), places.end());
    CheckFoldersToOpen(script, workFolder);
    std::vector<TOpenedFolder> opened;
    for (size_t next = 0; next < script.size();) {
        const TRestoreFileRecord& e = script[next];
        if (e.Op != roClearDir) {
            // The journal entries of a batch are announced (one write, one sync) before any
            // of its actions, which then run in their order.
            TBatch batch;
            // The journal names what it stages in the work folder by its path.
            work.CheckInPlace();
            next = PlanBatch(script, next, asideNames, ground, batch);
            OpenFoldersOfBatch(batch, rollback, opened);
            CarryOutBatch(batch, rollback.Announce(batch.Entries, batch.Expected), rollback, onStatus, newFileMode,
                          work, held);
            continue;
        }
        ++next;
        ReportStatus(onStatus, OrvFormat(msg::ClearingDir, e.RealName));
        // A link is cleared where it leads, and made again there: the link stays and leads
        // to the emptied folder. That folder is reached beneath the held places: a link that
        // leads out of them by now fails the restore, and nothing outside is moved.
        const bool link = p.IsSymbolicLink(e.RealName);
        const std::string target = link ? p.ResolveLinks(e.RealName) : e.RealName;
        if (target.empty() || !p.DirectoryExists(target)) continue;
        if (link) {
            WriteLog(OrvFormat("%s is a symbolic link; clearing %s", e.RealName, target));
            if (!held.Locate(target).IsOpen() && p.LastError() == EXDEV)
                RaiseChanged(e.RealName, "it now leads outside the installation");
        }
        work.CheckInPlace();
        OpenReadOnlyFolder(ExtractFileDir(target), rollback, opened);
        MoveAsideForRollback(rollback, held, asideNames, target);
        if (!link) continue;
        WriteLog(OrvFormat("create directory %s", target));
        // Recorded before it is made, and its identity right after, so that a rollback
        // removes only the folder this restore made.
        AddCreatedDirEntry(rollback, target);
        const THeldPlaces::TPlace place = held.Locate(target);
        if (!place.IsOpen() || !place.Folder.MakeFolder(place.Name))
            throw EOrvError(OrvFormat(msg::ErrorCreatingDir, target));
        rollback.RecordCreated();
    }
    GiveFoldersTheirModes(script, rollback, opened);
}

namespace {

// The program's work folder of the installation at corePath (path: its path), made where it
// is missing and opened beneath the core, a link in it followed while it stays there. A work
// folder the user moved out of the core (a link that leads out of it) is opened as it leads,
// and is the run's only where it holds the installation lock the run holds (when it holds one).
THeldFolder OpenWorkFolder(const std::string& corePath, const std::string& path) {
    TPlatform& p = Platform();
    if (!p.DirectoryExists(path) && !p.ForceDirectories(path)) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, path));
    THeldFolder work = THeldFolder(corePath).OpenFolder(NativePath(WorkDirName).substr(1));
    if (!work.IsOpen() && p.LastError() == EXDEV) {
        work = THeldFolder(path);
        const std::string& lock = InstallationLockIdentity();
        const auto held = work.IsOpen() && !lock.empty() ? work.Look(InstallationLockName) : std::nullopt;
        if (work.IsOpen() && !lock.empty() && (!held || held->Identity != lock))
            RaiseChanged(work.Path(), "the folder is gone or was replaced");
    }
    if (!work.IsOpen())
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, path) + ". " + SystemErrorText(p.LastError()));
    return work;
}

} // namespace

std::string RestoreBackup(const std::string& backupFile, uint32_t splash, const TPackProgressEvent& onPackProgress,
                          const TStatusEvent& onStatus, const TPasswordRequestEvent& onPasswordRequest,
                          const TFileProgressEvent& onFileProgress, bool restoreMode, bool replace,
                          int32_t oldRevision, int32_t oldDbRevision, bool convert, bool identCheck) {
    TPlatform& p = Platform();
    // Several log lines per file: they go out in blocks, and at each journal sync.
    TLogBuffering logBuffering;
    // Anything else that is there (a pipe, a device) is refused by the open, naming it.
    if (p.FileIdentity(backupFile).empty()) throw EOrvError(OrvFormat(msg::BackupNotExists, backupFile));
    WriteLog(restoreMode ? "----------------------------------- begin restore"
                         : "----------------------------------- begin check backup file");
    WriteLog(OrvFormat("backup filename: %s", backupFile));
    TOVFileStream archive(backupFile, fmOpenRead | fmShareDenyWrite);
    // Records of small files lie close together: each walk over the records reads them in
    // blocks rather than with a few calls each.
    archive.BufferReads(ArchiveReadAhead);
    TRestoreScript script;
    std::vector<std::string> restoredFiles;
    std::string workFolder;
    // The program's work folder, held open, and the name in it of this run's folder.
    THeldFolder temp;
    std::string workName;
    std::unique_ptr<TRollbackJournal> journal;

    // Replays the journal; a rollback that fails keeps the journal and the work folder for
    // the next start and says where the files are.
    auto rollBack = [&](const char* statusText) {
        WriteLog("error while writing files! making rollback");
        bool ignored = false;
        if (onStatus) onStatus(false, ignored, statusText, true);
        try {
            RollbackRestore(*journal, onStatus);
        } catch (const std::exception& e) {
            throw EOrvError(OrvFormat(msg::RollbackFailed, e.what(), journal->CleanupFolder()));
        }
        journal->Finish();
        WriteLog("----------------------------------- rollback: done");
    };

    auto cleanUp = [&] {
        if (workFolder.empty()) return;
        std::string dir = workFolder;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        // A journal that is still open holds files the next start must put back.
        if (journal && !journal->Path().empty() && p.FileExists(journal->Path())) {
            WriteLog(OrvFormat("keeping directory %s for the rollback at the next start", dir));
            return;
        }
        WriteLog(OrvFormat("deleting directory %s", dir));
        temp.RemoveTree(workName);
    };

    try {
        TConfigInfoRecord config;
        ReadConfigInfo(config);
        const std::string tempFolder = IncludeTrailingSeparator(GetPathRelativeTo(config.CorePath, WorkDirName));
        const std::string usual = GetPathRelativeTo(tempFolder, RestoreDirName);
        std::string work = usual;
        // The run's folder, everything made in it and the trial backup beside it are reached
        // beneath the work folder, opened once here.
        temp = OpenWorkFolder(config.CorePath, tempFolder);
        workName = ExtractFileName(usual);
        // A work folder left by an earlier restore is removed; one that cannot be (a file
        // in it that will not go) is left for the next start, and this restore takes a
        // fresh one beside it.
        // One kept beside a journal that was not trusted stays too: that journal is never
        // replayed, so this restore may go ahead in a fresh folder.
        for (int n = 1; temp.Look(workName); ++n) {
            if (FolderNeededByJournal(tempFolder, work, false))
                throw EOrvError(OrvFormat(msg::ErrorCreatingWorkDir, work) +
                                ". An interrupted operation still needs it; the next start rolls it back");
            std::string why;
            if (FolderNeededByJournal(tempFolder, work)) {
                why = "it may hold files of an operation whose journal was not trusted";
            } else {
                if (temp.RemoveTree(workName)) break;
                why = SystemErrorText(p.LastError());
            }
            WriteLog(OrvFormat("cannot delete the old work folder %s: %s", work, why));
            if (n > 20) throw EOrvError(OrvFormat(msg::ErrorCreatingWorkDir, work) + ". " + why);
            work = usual + "-" + std::to_string(n);
            workName = ExtractFileName(work);
        }
        // Held from its making on: the extraction and the moves reach it through this handle.
        const THeldFolder held(p.MakeFolderBeneath(temp.Handle(), workName), work);
        if (!held.IsOpen()) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, work));
        workFolder = IncludeTrailingSeparator(work);

        ReportStatus(onStatus, msg::VerifyBackupFile);
        WriteLog("work dir: " + workFolder);
        WriteLog("temp dir: " + tempFolder);

        TBackupFileInfo info;
        ReadArchiveHeader(archive, info);
        TRestoreReeRecord ree;
        ree.DbRevision = info.DbRevision;
        ree.RevisionName = info.RevisionName;
        ree.NextUpdateCheck = info.NextUpdateCheck;
        ree.Revision = info.Revision;
        WriteLog("verify backup header: done");
        WriteLog(OrvFormat("dbrevision: %d", info.DbRevision));
        WriteLog("revisionname: " + info.RevisionName);
        WriteLog(OrvFormat("registry dbrevision: %d", config.DbRevision));
        WriteLog(OrvFormat("registry revision: %d", config.Revision));

        // Every destination is judged before the first byte is unpacked.
        const int64_t records = archive.Position();
        std::vector<std::string> allowedOutside;
        CheckArchiveDestinations(archive, info.RecordVersion, config.CorePath,
                                 restoreMode ? OutsideRule() : TOutsideRule::Note, &allowedOutside, {}, replace);
        // With a password, the records must be the ones it protects.
        VerifyArchiveManifest(archive, info.RecordVersion, held, onPasswordRequest);
        int total = CountArchiveFiles(archive, info.RecordVersion);
        ExtractArchive(archive, config.CorePath, held, temp, script, onPackProgress, onStatus,
                       onPasswordRequest, info.RecordVersion, total, onFileProgress, splash, restoredFiles, replace);
        if (onFileProgress) onFileProgress(-1, -1, splash);
        WriteLog("extract files from backup file: done");

        if (restoreMode) {
            // The installation may have changed while the archive was unpacked (a folder
            // or file replaced by a link): every destination is judged again as the links
            // lead now, right before the first move. Outside the core only what was
            // allowed before.
            archive.SetPosition(records);
            TJudgedPlaces judged;
            CheckArchiveDestinations(archive, info.RecordVersion, config.CorePath, TOutsideRule::Refuse, nullptr,
                                     allowedOutside, replace, &judged);
            ClearFoldersFirst(script);
            WriteThroughLinks(script, judged.NoLinks);
            std::vector<std::string> outside = OutsideFolders(script, config.CorePath);
            {
                // A database of the conversion behind a link may lie elsewhere: the journal
                // names its folder, so that its set-aside copy can be put back.
                int oldRev = oldRevision == -1 ? info.Revision : oldRevision;
                int newRev = GetCmdLineIntValue("new_rev", config.Revision);
                std::vector<std::string> databases;
                if (convert && oldRev != newRev) {
                    try {
                        databases = ConversionDatabases(GetPathRelativeTo(config.CorePath, "\\db\\convertdb.qdm"),
                                                        oldRev, newRev, config.CorePath);
                    } catch (const std::exception&) {
                        // The conversion itself reports it, and rolls back.
                    }
                }
                for (const auto& db : databases) {
                    if (!p.IsSymbolicLink(db)) continue;
                    std::string dir = ExtractFileDir(p.ResolveLinks(db));
                    if (!dir.empty() && std::find(outside.begin(), outside.end(), dir) == outside.end())
                        outside.push_back(dir);
                }
            }
            // The journal is made, and names its files, by their paths in the work folder: that
            // path must still lead to the folder held.
            if (const auto look = p.LookAt(temp.Handle()); !look || p.FolderIdentity(tempFolder) != look->Identity)
                RaiseChanged(temp.Path(), "the folder is gone or was replaced");
            journal = std::make_unique<TRollbackJournal>(tempFolder, "restore", work, outside);
            try {
                RunRestoreScript(script, *journal, held, config.CorePath, onStatus, &judged);
                WriteLog("----------------------------------- run restore script: done");
            } catch (...) {
                rollBack(msg::RollingBackWrite);
                throw;
            }

            int oldRev = oldRevision;
            const std::vector<std::string>* files = &restoredFiles;
            if (oldRev == -1) {
                oldRev = info.Revision;
                files = nullptr;
            }
            int newRev = GetCmdLineIntValue("new_rev", config.Revision);
            if (oldRev != newRev && convert) {
                if (splash) {
                    UI().SetProgressText(splash, msg::ConvertingCaption);
                    UI().SetProgressButtonEnabled(splash, false);
                }
                bool ignored = false;
                if (onStatus) onStatus(false, ignored, msg::ConvertingCaption, false);
                const std::string convertScript = GetPathRelativeTo(config.CorePath, "\\db\\convertdb.qdm");
                try {
                    // Every database the conversion may change can be put back: a copy of
                    // each is set aside under the journal before the first step runs.
                    // A database behind a symbolic link is set aside by the file it leads to,
                    // so that a rollback puts that back and leaves the link.
                    for (const auto& db : ConversionDatabases(convertScript, oldRev, newRev, config.CorePath)) {
                        const std::string file = p.IsSymbolicLink(db) ? p.ResolveLinks(db) : db;
                        if (!file.empty() && p.FileExists(file)) CopyAsideForRollback(*journal, workFolder, file);
                    }
                    ConvertIt(convertScript, oldRev, newRev,
                              config.CorePath, GetPathRelativeTo(config.CorePath, "cache"),
                              [](const std::string& line) { WriteLog(line); }, files);
                } catch (const std::exception& e) {
                    WriteLog(e.what());
                    rollBack(msg::RollingBackConversion);
                    throw EOrvError(msg::ErrorConverting);
                }
            }
            if (oldDbRevision != -1 && oldDbRevision != 0) ree.DbRevision = oldDbRevision;
            // The revision information belongs to the restored files: journalled with them,
            // so that a failure here takes both back in this run, and a restore killed now
            // has both taken back at the next start.
            try {
                for (const char* name : {"dbrevision", "revision_name", "nextupdatecheck"})
                    AddRegistryValueEntry(*journal, CoreKey, name);
                WriteRevisionInfo(ree, replace);
            } catch (const std::exception& e) {
                std::string why = e.what();
                WriteLog(why);
                rollBack(msg::RollingBackWrite);
                throw EOrvError(OrvFormat(msg::ErrorWritingRevision, p.RegistryFile(), why));
            }
            WriteLog("writing registry information: done");
            // The commit point, one durable record: before it every failure has rolled back
            // in this run; from it on the restore stands, and a process killed later has
            // only its work folder cleared at the next start.
            try {
                journal->Commit();
            } catch (...) {
                rollBack(msg::RollingBackWrite);
                throw;
            }
            journal->Finish();
        }
        if (identCheck) CheckDatabaseIdent(1);
        ResetLoaderMode();
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    return backupFile;
}
