#include "core/StoredNames.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <cerrno>
#include <climits>

namespace {

std::string Trimmed(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ParentOf(const std::string& path) {
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) return std::string();
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace

// Drops empty and "." elements without looking at the disk, so "/a//./b/" becomes "/a/b". A ".."
// element is kept, and a relative path gains a leading slash, so callers need to pass a full path.
std::string LexicalPath(const std::string& path) {
    const std::string native = Trimmed(NativePath(path));
    std::string out;
    out.reserve(native.size() + 1);
    for (size_t at = 0; at <= native.size();) {
        size_t end = native.find('/', at);
        if (end == std::string::npos) end = native.size();
        const size_t length = end - at;
        if (length > 0 && !(length == 1 && native[at] == '.')) {
            out += '/';
            out.append(native, at, length);
        }
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

// Later hits overwrite earlier ones on the way up, so with "/a" and "/a/b" both cleared, "/a/b/c"
// yields "/a". The path itself is not tested, only the folders above it.
std::string TClearedFolders::Holding(const std::string& lexicalPath) const {
    std::string outermost;
    if (FFolders.empty()) return outermost;
    for (std::string at = ParentOf(lexicalPath); !at.empty(); at = ParentOf(at)) {
        if (FFolders.count(at)) outermost = at;
        // The parent of "/" is "/" again, so the walk has to stop here.
        if (at == "/") break;
    }
    return outermost;
}

// Below a cleared folder the links now on disk are not consulted: only the outermost cleared
// folder is resolved and the rest is appended as written. If "/a" is cleared and leads to "/x",
// "/a/b/c" gives "/x/b/c".
std::string RestoredPlace(const std::string& lexicalPath, const TClearedFolders& cleared,
                          const std::function<std::string(const std::string&)>& resolve) {
    const std::string folder = cleared.Holding(lexicalPath);
    if (folder.empty()) return Trimmed(resolve(lexicalPath));
    const std::string real = Trimmed(resolve(folder));
    // Without this, a failed resolution would leave just the tail, which looks like a path from
    // the root.
    if (real.empty()) return real;
    return (real == "/" ? std::string() : real) + lexicalPath.substr(folder == "/" ? 0 : folder.size());
}

// Resolves each parent folder once and appends the last part, sparing a full walk for every file
// in it. The first answer for a folder stays for the life of the resolver, even if the folder is
// created or replaced later.
std::string TLinkResolver::Resolve(const std::string& path, bool* noLink) {
    TPlatform& p = Platform();
    if (noLink) *noLink = false;
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut == 0 || cut + 1 == path.size()) return p.ResolveLinks(path);
    const std::string leaf = path.substr(cut + 1);
    // These parts mean a move within the tree and cannot be appended as text.
    if (leaf == "." || leaf == "..") return p.ResolveLinks(path);
    const std::string folder = path.substr(0, cut);
    auto it = FFolders.find(folder);
    if (it == FFolders.end()) {
        it = FFolders.emplace(folder, p.ResolveLinks(folder)).first;
        // In an absent folder the last part cannot be a link, so later calls skip that test.
        if (!p.Look(folder) && p.LastError() == ENOENT) FAbsent.insert(folder);
    }
    if (!FAbsent.count(folder)) {
        // The last part itself: a link, or anything that cannot be looked at (a part on
        // the way that is no folder, no permission), goes the whole way.
        p.SetLastError(0);
        if (p.IsSymbolicLink(path)) return p.ResolveLinks(path);
        // The error was cleared before the link test, so a nonzero value comes from that test;
        // ENOENT just means the last part does not exist yet.
        const int error = p.LastError();
        if (error != 0 && error != ENOENT) return p.ResolveLinks(path);
    }
    if (noLink) *noLink = true;
    if (it->second.empty()) return p.ResolveLinks(path);
    return it->second == "/" ? "/" + leaf : it->second + "/" + leaf;
}

// Bytes from 0x80 up pass, since no encoding is checked here.
bool IsStorableName(const std::string& name) {
    return name.find('\\') == std::string::npos && !HasControlCharacter(name);
}

namespace {

// StoredNameProblem of a stored name whose destination is path.
std::string DestinationProblem(const std::string& storedName, const std::string& path) {
    if (HasControlCharacter(storedName)) return "it holds a NUL byte or a control character";
    if (IsWindowsOnlyPath(storedName)) return "it is a Windows drive or network path";
    if (path.empty() || path[0] != '/') return "it is not a full path";
    if (path.back() == '/') return "it names no file";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return "it has a \"..\" element";
        // "." would make the destination the folder itself, and a longer element than the
        // system allows only fails when the extracted file is moved into place.
        if (end - start == 1 && path[start] == '.') return "it has a \".\" element";
        if (end - start > NAME_MAX) return OrvFormat("it has an element longer than %d bytes", NAME_MAX);
        start = end + 1;
    }
    return std::string();
}

} // namespace

std::string StoredNameProblem(const std::string& storedName, const std::string& corePath) {
    return DestinationProblem(storedName, NativePath(ReplaceMacro(storedName, "%COREPATH%", corePath)));
}

std::string StoredNameToPath(const std::string& storedName, const std::string& corePath) {
    std::string path = NativePath(ReplaceMacro(storedName, "%COREPATH%", corePath));
    if (!DestinationProblem(storedName, path).empty())
        throw EOrvError(OrvFormat(msg::UnusableStoredName, PrintableText(storedName)));
    return path;
}

// The slash test after the prefix keeps "/a/bc" out of "/a/b". A folder other than "/" must have
// no trailing slash, or nothing below it matches.
bool IsWithinFolder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A bad entry is logged and skipped while the rest of the list still counts. Entries are resolved
// because Judge compares them with resolved destinations.
std::vector<std::string> TRestorePlaces::AllowedOutsideFolders() {
    TIniFile ini;
    ini.LoadFromFile(SettingsFilePath());
    std::string list = ini.ReadString("main", "restoreoutside", "");
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string item = Trim(list.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        // Only full paths count: a relative entry would depend on where the run started.
        std::string native = NativePath(item);
        if (native.empty() || native[0] != '/') {
            WriteLog(OrvFormat("restoreoutside: ignoring %s, which is not a full path", item));
            continue;
        }
        std::string real = Platform().ResolveLinks(native);
        if (real.empty()) {
            WriteLog(OrvFormat("restoreoutside: ignoring %s, which cannot be resolved", item));
            continue;
        }
        out.push_back(Trimmed(real));
    }
    return out;
}

TRestorePlaces::TRestorePlaces(const std::string& corePath) {
    std::string core = Trimmed(NativePath(corePath));
    FRealCore = Trimmed(Platform().ResolveLinks(core));
    if (FRealCore.empty()) throw EOrvError(OrvFormat(msg::DirNotExists, core));
    FWork = Trimmed(GetPathRelativeTo(core, WorkDirName));
    FRealWork = Trimmed(Platform().ResolveLinks(FWork));
    FAllowed = AllowedOutsideFolders();
    TPlatform& p = Platform();
    // The program home holds only the program's files. The settings store's folder may hold
    // files of others: there the store and the journal key (with the temporaries they are
    // written under) are kept, and the folder as a whole. Each by its name and with its
    // links resolved; the program's settings also where a link in the program home leads.
    const std::string store = p.RegistryFile();
    const std::pair<std::string, bool> places[] = {{p.ProgramHome(), true},
                                                   {SettingsFilePath(), true},
                                                   {ExtractFileDir(store), false},
                                                   {store, true},
                                                   {GetPathRelativeTo(ExtractFileDir(store), "journal.key"), true}};
    for (const auto& [place, whole] : places) {
        const std::string named = Trimmed(NativePath(place));
        if (named.empty()) continue;
        FProgram.push_back({named, whole});
        const std::string real = Trimmed(p.ResolveLinks(named));
        if (!real.empty() && real != named) FProgram.push_back({real, whole});
    }
}

std::string TRestorePlaces::ProgramPlaceOf(const std::string& lexical, const std::string& real) const {
    for (const auto& [place, whole] : FProgram)
        for (const std::string* dest : {&lexical, &real}) {
            // A file of the program's is also taken by the temporaries beside it ("x.tmp").
            const bool in = whole && (IsWithinFolder(*dest, place) || dest->rfind(place + ".", 0) == 0);
            if (in || IsWithinFolder(place, *dest)) return place;
        }
    return std::string();
}

// Folders are taken as given, so they need to be resolved and trimmed already.
void TRestorePlaces::Allow(const std::vector<std::string>& folders) {
    FAllowed.insert(FAllowed.end(), folders.begin(), folders.end());
}

TRestorePlaces::TVerdict TRestorePlaces::Judge(const std::string& lexical, const std::string& real,
                                               bool folder) const {
    // The work folder, what is in it, and every folder that holds it, by the name as
    // written and by where its links lead.
    for (const std::string* work : {&FWork, &FRealWork}) {
        for (const std::string* dest : {&lexical, &real}) {
            if (IsWithinFolder(*dest, *work) || IsWithinFolder(*work, *dest)) return TVerdict::Reserved;
        }
    }
    if (IsWithinFolder(real, FRealCore) && real != FRealCore) return TVerdict::Inside;
    if (FAllowed.empty()) return TVerdict::Outside;
    const std::string within = folder ? real : Trimmed(ExtractFileDir(real));
    for (const auto& allowed : FAllowed)
        if (IsWithinFolder(within, allowed))
            return ProgramPlaceOf(lexical, real).empty() ? TVerdict::Allowed : TVerdict::Program;
    return TVerdict::Outside;
}
