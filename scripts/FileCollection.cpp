#include "scripts/FileCollection.h"

#include "archive/TArchiveTypes.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPackAhead.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/StoredNames.h"
#include "core/TFolderWalkGuard.h"
#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "scripts/ScriptReader.h"
#include "scripts/SectionFile.h"
#include "scripts/TCollectedFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace {

// The kinds whose files go into the archive under their stored names.
bool StoresFiles(const TSectionParams& section) {
    return section.FileType == ftFile || section.FileType == ftQdb || section.FileType == ftQmt;
}

std::string StoredSeparators(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// name and pattern already lower-cased. Memoised over (name position, pattern position),
// so no pattern can make the match take more than their product in steps.
class TGlob {
public:
    TGlob(const std::string& name, const std::string& pattern)
        : N(name), P(pattern), Memo((name.size() + 1) * (pattern.size() + 1), -1) {}
    bool Match() { return At(0, 0); }

private:
    const std::string& N;
    const std::string& P;
    std::vector<signed char> Memo;

    // A "?" whose run of "?" ends at a "." or at the end of the pattern.
    bool DosQuestion(size_t p) const {
        while (p < P.size() && P[p] == '?') ++p;
        return p == P.size() || P[p] == '.';
    }
    bool At(size_t n, size_t p) {
        signed char& m = Memo[n * (P.size() + 1) + p];
        if (m < 0) m = Step(n, p) ? 1 : 0;
        return m == 1;
    }
    bool Step(size_t n, size_t p) {
        if (p == P.size()) return n == N.size();
        const char c = P[p];
        if (c == '*') return At(n, p + 1) || (n < N.size() && At(n + 1, p));
        if (c == '?') {
            if (DosQuestion(p) && (n == N.size() || N[n] == '.')) return At(n, p + 1);
            return n < N.size() && At(n + 1, p + 1);
        }
        // A trailing "." matches the end of a name that has no dot ("*." is a name
        // without an extension) as well as a dot.
        if (c == '.' && p + 1 == P.size() && n == N.size()) return N.find('.') == std::string::npos;
        return n < N.size() && N[n] == c && At(n + 1, p + 1);
    }
};

bool GlobMatch(const std::string& name, const std::string& pattern) {
    return TGlob(name, pattern).Match();
}

} // namespace

std::string ExpandStoredName(const std::string& path, const TConfigInfoRecord& config,
                             const TSectionParams& section) {
    std::string native = NativePath(path);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    size_t cut = native.find_last_of('/');
    std::string fileName = cut == std::string::npos ? native : native.substr(cut + 1);
    std::string folder = cut == std::string::npos ? std::string() : native.substr(0, cut + 1);

    std::string relPath = folder;
    std::string core = NativePath(config.CorePath);
    while (core.size() > 1 && core.back() == '/')
        core.pop_back();
    if (Platform().NamesIgnoreCase()) {
        relPath = LowerCase(relPath);
        core = LowerCase(core);
    }
    // Only a core path that ends at a folder boundary is replaced, so that a sibling such
    // as "<core>2/" is not stored as if it were inside the installation.
    if (!core.empty() && core != "/" && relPath.size() > core.size() &&
        relPath.compare(0, core.size(), core) == 0 && relPath[core.size()] == '/')
        relPath = "%COREPATH%" + relPath.substr(core.size());

    std::string stored = ReplaceMacro(section.FileName, "%FILENAME%", fileName);
    stored = ReplaceMacro(stored, "%ABSPATH%", StoredSeparators(folder));
    stored = ReplaceMacro(stored, "%RELPATH%", StoredSeparators(relPath));
    return stored;
}

std::string SectionMask(const std::string& sectionName, const TConfigInfoRecord& config,
                        const TMainSectionParams& main) {
    const std::string mask = ReplaceMacro(sectionName, "%COREPATH%", config.CorePath);
    CheckPathMeaning(mask, "section [" + sectionName + "]");
    return GetPathRelativeTo(main.SrcDir, mask);
}

std::string StoredNameFor(const std::string& path, const TConfigInfoRecord& config,
                          const TSectionParams& section, const std::string& sectionName) {
    if (!IsStorableName(path)) throw EOrvError(OrvFormat(msg::NameNotStorable, PrintableText(path)));
    // The macros replaced after a name goes into the template, or at the restore: a name
    // holding one would come back somewhere else.
    for (const char* macro : {"%COREPATH%", "%RELPATH%", "%ABSPATH%"})
        if (path.find(macro) != std::string::npos)
            throw EOrvError(OrvFormat(msg::NameHoldsMacro, PrintableText(path), macro));
    std::string stored = ExpandStoredName(path, config, section);
    std::string problem = StoredNameProblem(stored, config.CorePath);
    if (!problem.empty())
        throw EOrvError(OrvFormat(msg::UnrestorableStoredName, sectionName, PrintableText(path),
                                  PrintableText(stored), problem));
    return stored;
}

namespace {

// StoredNameFor, refused as well when another file of the run is stored under a name that
// restores to the same place: the restore would keep only the last of them. The place is
// judged as the restore judges it (RestoredPlace): links resolved, but below a folder the
// archive clears only up to that folder.
void ClaimStoredName(TRunFileList& files, const std::string& path, const TConfigInfoRecord& config,
                     const TSectionParams& section, const std::string& sectionName) {
    const std::string stored = StoredNameFor(path, config, section, sectionName);
    const std::string lexical = LexicalPath(StoredNameToPath(stored, config.CorePath));
    std::string place =
        RestoredPlace(lexical, files.Cleared(), [&files](const std::string& p) { return files.Links().Resolve(p); });
    // A name the restore cannot resolve it refuses on its own ground; here it stands as written.
    if (place.empty()) place = lexical;
    // A folder to clear takes everything that is where it leads: a name that links lead in
    // there from elsewhere would be taken with it (the restore refuses that).
    if (!files.ClearedPlaces().empty()) {
        for (std::string at = place; !at.empty(); at = ExtractFileDir(at)) {
            const auto [from, to] = files.ClearedPlaces().equal_range(at);
            for (auto c = from; c != to; ++c)
                if (!IsWithinFolder(lexical, c->second.Lexical))
                    throw EOrvError(OrvFormat(msg::StoredNameInOtherClearedFolder, sectionName, PrintableText(path),
                                              PrintableText(stored), PrintableText(at), c->second.Section));
            if (at == "/" || ExtractFileDir(at) == at) break;
        }
    }
    const TRunFileList::TClaim other = files.ClaimDestination(place, path, stored);
    if (other.Path.empty()) return;
    if (LexicalPath(StoredNameToPath(other.StoredName, config.CorePath)) == lexical)
        throw EOrvError(OrvFormat(msg::StoredNameTaken, sectionName, PrintableText(path), PrintableText(stored),
                                  PrintableText(other.Path)));
    throw EOrvError(OrvFormat(msg::StoredNamesMeetThroughLinks, sectionName, PrintableText(path), PrintableText(stored),
                              PrintableText(place), PrintableText(other.StoredName), PrintableText(other.Path)));
}

} // namespace

bool MatchesFileMask(const std::string& name, const std::string& pattern) {
    // Scripts are written for a system whose names ignore letter case: "*.txt" must find
    // "Upper.TXT" here too, or a clearing section would drop it at the restore.
    const std::string n = LowerCase(name);
    const std::string p = LowerCase(pattern);
    if (GlobMatch(n, p)) return true;
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 && n.find('.') == std::string::npos)
        return GlobMatch(n, p.substr(0, p.size() - 2));
    return false;
}

namespace {

// One walk of a section's folder tree. Subfolders reached through a link are searched
// after the whole tree of real folders, so that a folder is stored under its own name
// rather than under a link that happens to come first in name order (the restore would
// otherwise bring it back under the link's name and, in a clearing section, drop the
// real folder).
//
// Every folder is held open while its names are looked at: a real subfolder is opened
// beneath its parent's handle, never through a link standing at its name by then, and the
// files found are handed out with that handle (TCollectedFile).
struct TCollectWalk {
    TFolderWalkGuard Guard;
    // Subfolders reached through a link: the folder the link stands in, and its path.
    std::deque<std::pair<std::shared_ptr<const THeldFolder>, std::string>> Links;
    std::string Root; // the section's own folder, as CollectInto lists it (trailing "/")
    // The files of the section's own folder belong to the kernel (/proc, /sys, /dev).
    bool KernelRoot = false;
    // Made at the first link met: most walks meet none.
    std::optional<TRestorePlaces> Places;
    // The identity of the archive the run writes (empty without one): a section over its
    // folder must not take it in (it is held, and would be half written).
    std::string Archive;
    // Where the files found are handed out with their folders (none: paths only).
    std::vector<TCollectedFile>* Held = nullptr;
};

// Whether path is the run's archive, by its name, a hard link or a link to it.
bool IsTheRunsArchive(const std::string& path, const TCollectWalk& walk) {
    if (walk.Archive.empty()) return false;
    TPlatform& p = Platform();
    if (p.FileIdentity(path) == walk.Archive) return true;
    if (!p.IsSymbolicLink(path)) return false;
    const std::string target = p.ResolveLinks(path);
    return !target.empty() && p.FileIdentity(target) == walk.Archive;
}

using THeldRef = std::shared_ptr<const THeldFolder>;

void CollectInto(const THeldRef& held, const std::string& folder, const std::string& pattern,
                 std::vector<std::string>& list, const TSectionParams& section, const TConfigInfoRecord& config,
                 const TMainSectionParams& main, bool writeDirRecords, TCollectWalk& walk,
                 const std::string& sectionName);

// A name that is gone, or a link that leads nowhere (or round in a loop): nothing there
// to back up.
bool NothingThere(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

enum class TEntryKind { File, Folder, Other };

// What a listed name is. Raises "Error reading %s. %s" when the system cannot say (a path
// longer than it takes, a folder that lists but cannot be searched): the name would
// otherwise be left out of the backup without a word.
TEntryKind KindOf(const std::string& path) {
    TPlatform& p = Platform();
    if (p.FileExists(path)) return TEntryKind::File;
    if (p.DirectoryExists(path)) return TEntryKind::Folder;
    if (p.GetAttributes(path) >= 0) return TEntryKind::Other; // a device, pipe or socket
    const int err = p.LastError();
    if (NothingThere(err)) return TEntryKind::Other;
    throw EOrvError(OrvFormat(msg::ErrorReadingEntry, PrintableText(path), SystemErrorText(err)));
}

bool RestoreMayWrite(TRestorePlaces::TVerdict v) {
    return v == TRestorePlaces::TVerdict::Inside || v == TRestorePlaces::TVerdict::Allowed;
}

// A name in a held folder as a path through the process's handle of it: a link there is
// followed where it leads, but the folders on the way to it are never walked again.
std::string ThroughHandle(const THeldFolder& held, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(held.Handle()) + "/" + name;
}

// The path an open handle names now (links resolved).
std::string RealPathOf(const THeldFolder& held) {
    std::string real = Platform().ResolveLinks("/proc/self/fd/" + std::to_string(held.Handle()));
    while (real.size() > 1 && real.back() == '/') real.pop_back();
    return real;
}

// What lies beyond a link the walk follows (a folder it enters, a file it lists) is stored
// under the link's own name, which the restore judges where the link leads (TRestorePlaces):
// target. A link standing where a restore may write but leading where it may not is refused:
// the archive would hold names that no restore accepts. A link whose own place the restore
// refuses anyway is left as it is (the section's names outside the installation need
// "restoreoutside" as a whole).
// parent: where the folder the link stands in is (links resolved); empty: found by its path.
void CheckLinkTarget(const std::string& link, std::string target, bool folder, TCollectWalk& walk,
                     const TConfigInfoRecord& config, const std::string& sectionName,
                     const std::string& parentReal = std::string()) {
    TPlatform& p = Platform();
    const std::string parent = parentReal.empty() ? p.ResolveLinks(ExtractFileDir(link)) : parentReal;
    if (target.empty() || parent.empty()) return; // nothing there to store
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (!walk.Places) walk.Places.emplace(config.CorePath);
    const std::string lexical = NativePath(link);
    const std::string unlinked = (parent == "/" ? std::string() : parent) + "/" + ExtractFileName(lexical);
    if (!RestoreMayWrite(walk.Places->Judge(lexical, unlinked, folder))) return;
    const TRestorePlaces::TVerdict v = walk.Places->Judge(lexical, target, folder);
    if (RestoreMayWrite(v)) return;
    const char* why = v == TRestorePlaces::TVerdict::Reserved
                          ? "it is the program's own work folder, lies in it or holds it"
                      : v == TRestorePlaces::TVerdict::Program
                          ? "it lies in or holds the folder of the program's own files"
                      : "it lies outside the installation and every folder \"restoreoutside\" allows";
    throw EOrvError(OrvFormat(msg::LinkLeadsWhereRestoreMayNot, sectionName, PrintableText(link), PrintableText(target),
                              walk.Places->RealCore(), why, SettingsFilePath()));
}

// CheckLinkTarget of a path that is a link, where it leads now.
void CheckLink(const std::string& link, bool folder, TCollectWalk& walk, const TConfigInfoRecord& config,
               const std::string& sectionName) {
    TPlatform& p = Platform();
    if (!p.IsSymbolicLink(link)) return;
    CheckLinkTarget(link, p.ResolveLinks(link), folder, walk, config, sectionName);
}

// Whether the guard lets the walk into the subfolder sub (a path without trailing
// separator), held open; look: the folder held.
bool GuardLetsIn(const THeldFolder& held, const std::optional<TPlatform::TLook>& look, const std::string& sub,
                 TCollectWalk& walk) {
    std::string why;
    if (look && !walk.Guard.Enter(look->Identity, RealPathOf(held), why)) {
        WriteLog(OrvFormat("skipping directory %s: %s", PrintableText(sub), why));
        return false;
    }
    return true;
}

// Searches the subfolder sub, held open; look: the folder held.
void SearchHeldFolder(const THeldRef& held, const std::optional<TPlatform::TLook>& look, const std::string& sub,
                      const std::string& pattern, std::vector<std::string>& list, const TSectionParams& section,
                      const TConfigInfoRecord& config, const TMainSectionParams& main, bool writeDirRecords,
                      TCollectWalk& walk, const std::string& sectionName) {
    if (writeDirRecords && section.ClearDir) {
        // A handle knows no name: the hidden bit comes from the name it is stored under.
        int32_t attributes = look ? int32_t(look->Attributes) : -1;
        const std::string last = ExtractFileName(sub);
        if (attributes >= 0 && !last.empty() && last[0] == '.') attributes |= faHidden;
        AddDirRecord(StoredNameFor(sub, config, section, sectionName), main.OutFile, rkCreateDir, attributes, 0);
    }
    CollectInto(held, sub + "/", pattern, list, section, config, main, writeDirRecords, walk, sectionName);
}

// A subfolder reached through a link (sub, its path) in the folder parent: opened as the
// link leads now, and judged where the folder held is, so that what is searched is what was
// judged.
void EnterLinkedFolder(const std::shared_ptr<const THeldFolder>& parent, const std::string& sub,
                       const std::string& pattern, std::vector<std::string>& list, const TSectionParams& section,
                       const TConfigInfoRecord& config, const TMainSectionParams& main, bool writeDirRecords,
                       TCollectWalk& walk, const std::string& sectionName) {
    auto held = std::make_shared<const THeldFolder>(Platform().OpenFolder(ThroughHandle(*parent, ExtractFileName(sub))), sub);
    if (!held->IsOpen()) {
        const int err = Platform().LastError();
        if (NothingThere(err)) return;
        throw EOrvError(OrvFormat(msg::ErrorReadingDir, PrintableText(sub), SystemErrorText(err)));
    }
    const auto look = Platform().LookAt(held->Handle());
    if (!GuardLetsIn(*held, look, sub, walk)) return;
    CheckLinkTarget(sub, RealPathOf(*held), true, walk, config, sectionName, RealPathOf(*parent));
    SearchHeldFolder(held, look, sub, pattern, list, section, config, main, writeDirRecords, walk, sectionName);
}

void CollectInto(const THeldRef& held, const std::string& folder, const std::string& pattern,
                 std::vector<std::string>& list, const TSectionParams& section, const TConfigInfoRecord& config,
                 const TMainSectionParams& main, bool writeDirRecords, TCollectWalk& walk,
                 const std::string& sectionName) {
    TPlatform& p = Platform();
    std::vector<std::string> names;
    if (!p.ListDirectoryIn(held->Handle(), names))
        throw EOrvError(OrvFormat(msg::ErrorReadingDir, PrintableText(held->Path()), SystemErrorText(p.LastError())));
    // The system lists a folder in no fixed order; names are sorted by their bytes so that
    // both passes of a run, and every run over the same files, meet them in one order.
    std::sort(names.begin(), names.end());

    // Each name looked at once, through the folder's handle; a link also where it leads.
    std::vector<TEntryKind> kinds(names.size(), TEntryKind::Other);
    std::vector<bool> linked(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool matches = MatchesFileMask(name, pattern);
        if (!matches && !section.ScanSubDirs) continue;
        const std::string path = folder + name;
        // Reached through the handle, a path may grow longer than the system takes; by such
        // a path nothing could be stored, restored or handed to a tool.
        if (path.size() >= PATH_MAX)
            throw EOrvError(OrvFormat(msg::ErrorReadingEntry, PrintableText(path), SystemErrorText(ENAMETOOLONG)));
        const auto look = held->Look(name);
        if (!look) {
            const int err = p.LastError();
            if (!NothingThere(err))
                throw EOrvError(OrvFormat(msg::ErrorReadingEntry, PrintableText(path), SystemErrorText(err)));
        } else if (look->Kind == TPlatform::TLook::File) {
            kinds[i] = TEntryKind::File;
        } else if (look->Kind == TPlatform::TLook::Folder) {
            kinds[i] = TEntryKind::Folder;
        } else if (look->Kind == TPlatform::TLook::Link) {
            linked[i] = true;
            kinds[i] = KindOf(ThroughHandle(*held, name));
        }
        if (!matches) continue;
        if (kinds[i] == TEntryKind::File) {
            // A file there reports no size it keeps to (an empty one, or one larger than
            // what it holds): never stored as if it were what it read.
            if ((walk.KernelRoot && folder == walk.Root) || (linked[i] && walk.Guard.IsKernelPath(path)))
                throw EOrvError(OrvFormat(msg::KernelFileNotStorable, sectionName, PrintableText(path)));
            const bool archive = linked[i] ? IsTheRunsArchive(ThroughHandle(*held, name), walk)
                                           : !walk.Archive.empty() && look->Identity == walk.Archive;
            if (archive) {
                if (writeDirRecords) // the processing pass; the counting pass says nothing
                    WriteLog(OrvFormat("leaving out %s: it is the backup file this run writes", PrintableText(path)));
                continue;
            }
            std::string linkIdentity;
            if (linked[i]) {
                const std::string target = p.ResolveLinks(ThroughHandle(*held, name));
                CheckLinkTarget(path, target, false, walk, config, sectionName, RealPathOf(*held));
                linkIdentity = p.FileIdentity(target);
                if (linkIdentity.empty()) {
                    const int err = p.LastError();
                    throw EOrvError(OrvFormat(msg::ErrorReadingEntry, PrintableText(path), SystemErrorText(err)));
                }
            }
            list.push_back(path);
            if (walk.Held) walk.Held->emplace_back(held, name, path, std::move(linkIdentity));
        } else if (kinds[i] == TEntryKind::Other) {
            WriteLog(OrvFormat("skipping %s: it is not a regular file (a device, pipe, socket or broken link)",
                               PrintableText(path)));
        }
    }

    if (!section.ScanSubDirs) return;
    for (size_t i = 0; i < names.size(); ++i) {
        if (kinds[i] != TEntryKind::Folder) continue;
        const std::string sub = folder + names[i];
        if (linked[i]) {
            walk.Links.emplace_back(held, sub);
            continue;
        }
        // A real folder at the listing: entered beneath its parent, never through what stands
        // at its name by now; one gone or swapped since fails the run rather than leave its
        // files out without a word.
        auto child = std::make_shared<const THeldFolder>(p.OpenFolderIn(held->Handle(), names[i]), sub);
        if (!child->IsOpen())
            throw EOrvError(OrvFormat(msg::ErrorReadingDir, PrintableText(sub), SystemErrorText(p.LastError())));
        const auto look = p.LookAt(child->Handle());
        if (!GuardLetsIn(*child, look, sub, walk)) continue;
        SearchHeldFolder(child, look, sub, pattern, list, section, config, main, writeDirRecords, walk, sectionName);
    }
}

// The section's own folder (listed: its path without trailing separator), held open: beneath
// the core when it lies in it (links on the way followed while they stay in the core), else,
// or where a link leads out of the core, as its links lead now and judged where the folder
// held is. Null when nothing is there.
THeldRef OpenSectionFolder(const std::string& listed, const std::string& core, TCollectWalk& walk,
                           const TConfigInfoRecord& config, const std::string& sectionName) {
    TPlatform& p = Platform();
    if (!core.empty() && core != "/" && (listed == core || IsWithinFolder(listed, core))) {
        const THeldFolder coreHeld(core);
        if (coreHeld.IsOpen()) {
            THeldFolder below = coreHeld.OpenFolder(listed == core ? std::string(".") : listed.substr(core.size() + 1));
            if (below.IsOpen()) {
                auto held = std::make_shared<const THeldFolder>(std::move(below));
                CheckLinkTarget(listed, RealPathOf(*held), true, walk, config, sectionName);
                return held;
            }
        }
    }
    auto held = std::make_shared<const THeldFolder>(listed);
    if (!held->IsOpen()) {
        const int err = p.LastError();
        // A folder that is not there yields nothing; one that cannot be looked at (too
        // long a path) is an error like one that cannot be listed.
        if (!p.DirectoryExists(listed) && (p.GetAttributes(listed) >= 0 || NothingThere(p.LastError()))) return nullptr;
        throw EOrvError(OrvFormat(msg::ErrorReadingDir, PrintableText(listed), SystemErrorText(err)));
    }
    CheckLinkTarget(listed, RealPathOf(*held), true, walk, config, sectionName);
    return held;
}

} // namespace

void CollectFiles(const std::string& mask, std::vector<std::string>& list,
                  const TSectionParams& section, const TConfigInfoRecord& config,
                  const TMainSectionParams& main, bool writeDirRecords, const std::string& sectionName,
                  std::vector<TCollectedFile>* held) {
    const std::string native = NativePath(mask);
    const size_t cut = native.find_last_of('/');
    const std::string pattern = cut == std::string::npos ? native : native.substr(cut + 1);
    const std::string root = cut == std::string::npos ? std::string() : native.substr(0, cut + 1);
    const std::string rootFolder = root.empty() ? std::string(".") : root;
    TCollectWalk walk{TFolderWalkGuard(rootFolder), {}, root, false, std::nullopt, std::string(), held};
    walk.KernelRoot = walk.Guard.IsKernelPath(rootFolder);
    if (!main.OutFile.empty()) walk.Archive = Platform().FileIdentity(main.OutFile);
    const std::string name = sectionName.empty() ? mask : sectionName;
    // The section's own folder, and each folder above it inside the core, is stored under
    // its name like a link below it: judged where it leads.
    std::string at = NativePath(rootFolder);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    std::string core = NativePath(config.CorePath);
    while (core.size() > 1 && core.back() == '/') core.pop_back();
    for (bool first = true; !at.empty() && at != core && (first || IsWithinFolder(at, core)); first = false) {
        CheckLink(at, true, walk, config, name);
        const std::string up = ExtractFileDir(at);
        if (up == at) break;
        at = up;
    }
    // Listed by the same path as it was looked at (no trailing separator), so that a path
    // just short enough to look at lists as well.
    const std::string listed = root.empty() ? std::string(".") : root.size() > 1 ? root.substr(0, root.size() - 1) : root;
    const THeldRef top = OpenSectionFolder(listed, core, walk, config, name);
    if (!top) return;
    CollectInto(top, root, pattern, list, section, config, main, writeDirRecords, walk, name);
    while (!walk.Links.empty()) {
        const auto [parent, sub] = walk.Links.front();
        walk.Links.pop_front();
        EnterLinkedFolder(parent, sub, pattern, list, section, config, main, writeDirRecords, walk, name);
    }
}

void NoteClearedFolders(const TIniFile& ini, const TMainSectionParams& main, const std::vector<std::string>& sections,
                        const TConfigInfoRecord& config, TRunFileList& files) {
    for (const auto& sectionName : sections) {
        TSectionParams section;
        ReadSectionParams(ini, sectionName, main, section);
        if (!section.ClearDir) continue;
        const std::string folder = ExtractFileDir(SectionMask(sectionName, config, main));
        const std::string lexical =
            LexicalPath(StoredNameToPath(StoredNameFor(folder, config, section, sectionName), config.CorePath));
        files.Cleared().Add(lexical);
        std::string place = Platform().ResolveLinks(lexical);
        while (place.size() > 1 && place.back() == '/') place.pop_back();
        if (!place.empty()) files.ClearedPlaces().emplace(place, TRunFileList::TClearedPlace{lexical, sectionName});
    }
}

void CountSectionFiles(const TIniFile& ini, const TMainSectionParams& main,
                       const std::string& sectionName, const TConfigInfoRecord& config,
                       TRunFileList& files) {
    TSectionParams section;
    ReadSectionParams(ini, sectionName, main, section);
    std::vector<std::string> found;
    CollectFiles(SectionMask(sectionName, config, main), found, section, config, main, false, sectionName);
    if (section.FailNoFile && found.empty())
        throw EOrvError(OrvFormat(msg::NoSuchFilesFound, sectionName));
    // Every name the run will store is checked before any data is packed.
    for (const auto& path : found) {
        if (StoresFiles(section) && !files.Contains(path)) ClaimStoredName(files, path, config, section, sectionName);
        files.Add(path);
    }
}

void ProcessSection(const TIniFile& ini, const TMainSectionParams& main,
                    const std::string& sectionName, const TConfigInfoRecord& config,
                    TRunFileList& files, const TStatusEvent& onStatus,
                    const TPackProgressEvent& onPackProgress, const std::string& password,
                    int total, const TFileProgressEvent& onFileProgress, uint32_t progressWindow,
                    TPackAhead* ahead) {
    TPlatform& p = Platform();
    TSectionParams section;
    ReadSectionParams(ini, sectionName, main, section);
    std::string mask = SectionMask(sectionName, config, main);

    if (section.ClearDir) {
        std::string folder = ExtractFileDir(mask);
        std::string stored = StoredNameFor(folder, config, section, sectionName);
        AddDirRecord(stored, main.OutFile, rkEmptyDir, 0, 0);
        if (p.DirectoryExists(folder))
            AddDirRecord(stored, main.OutFile, rkCreateDir, p.GetAttributes(folder), 0);
    }

    std::vector<std::string> found;
    // The files as found, beneath their folders; shared with the packing ahead, which may
    // open them after this section (a packing not taken yet).
    struct TFound {
        std::vector<TCollectedFile> Held;
        std::map<std::string, const TCollectedFile*> Of;
    };
    const auto scan = std::make_shared<TFound>();
    CollectFiles(mask, found, section, config, main, true, sectionName, &scan->Held);
    if (section.FailNoFile && found.empty())
        throw EOrvError(OrvFormat(msg::NoSuchFilesFound, sectionName));
    for (const auto& f : scan->Held) scan->Of.emplace(f.Path(), &f);

    // The plain files of the section that will have their turns are packed ahead of them
    // as far as the processors have room (TPackAhead); an unknown pack level is left to
    // the first file's turn, which reports it.
    bool planned = false;
    if (ahead && section.FileType == ftFile) {
        try {
            const TPackSettings settings = PackSettingsOf(section.PackLevel, mask);
            std::vector<std::string> plan;
            for (const auto& path : found)
                if (!files.Contains(path)) plan.push_back(path);
            ahead->Plan(std::move(plan), settings, password, [scan](const std::string& path) {
                const auto it = scan->Of.find(path);
                if (it == scan->Of.end()) return -1;
                try {
                    return it->second->Open();
                } catch (const EOrvError&) {
                    return -1;
                }
            });
            planned = true;
        } catch (const EOrvError&) {
        }
    }
    for (const auto& path : found) {
        if (files.Contains(path)) continue;
        if (onFileProgress) onFileProgress(files.Count() + 1, total, progressWindow);
        if (StoresFiles(section)) ClaimStoredName(files, path, config, section, sectionName);
        if (planned) ahead->Turn(path);
        ProcessSectionFile(path, main, section, config, onStatus, onPackProgress, password, planned ? ahead : nullptr,
                           scan->Of.at(path));
        files.Add(path);
    }
}
