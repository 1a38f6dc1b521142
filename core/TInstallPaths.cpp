#include "core/TInstallPaths.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TUserInterface.h"
#include "platform/THeldFolder.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

bool IsWindowsOnlyPath(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return true;
    // Two leading separators of which one is a backslash; "//x" is an ordinary Linux path.
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
           (path[0] == '\\' || path[1] == '\\');
}

void CheckPathMeaning(const std::string& path, const std::string& origin) {
    if (IsWindowsOnlyPath(path)) throw EOrvError(OrvFormat(msg::WindowsOnlyPath, PrintableText(path), origin));
}

// Splits at "/" and keeps a stack of parts. "/a/./b//../c/" pushes a and b, pops b at "..", pushes
// c and gives "/a/c/". A relative path that cancels out, such as "a/..", gives ".", while an empty
// path stays empty.
std::string NormalisedPath(const std::string& nativePath) {
    if (nativePath.empty()) return nativePath;
    const bool absolute = nativePath[0] == '/';
    const bool trailing = nativePath.size() > 1 && nativePath.back() == '/';
    std::vector<std::string> parts;
    // The bound includes size() so that the last part is handled; after it start is size() + 1 and
    // the loop ends.
    for (size_t start = 0; start <= nativePath.size();) {
        size_t end = nativePath.find('/', start);
        if (end == std::string::npos) end = nativePath.size();
        std::string part = nativePath.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A kept ".." must not be popped by the next one: "../../x" has to stay two levels up.
            // In an absolute path a ".." with nothing left to pop is dropped.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string r = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) r += '/';
        r += parts[i];
    }
    if (r.empty()) return ".";
    if (trailing && r.back() != '/') r += '/';
    return r;
}

bool IsAbsolutePath(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/') return true;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return true;
    return false;
}

std::string NativePath(const std::string& path) {
    std::string r = path;
    std::replace(r.begin(), r.end(), '\\', '/');
    // Most paths have no doubled separator: nothing to fold.
    if (r.find("//") == std::string::npos) return r;
    r.erase(std::unique(r.begin(), r.end(), [](char a, char b) { return a == '/' && b == '/'; }), r.end());
    return r;
}

namespace {

// The last "/" or "\\" in path, or npos (find_last_of looks up each character in the set).
size_t LastSeparator(const std::string& path) {
    for (size_t i = path.size(); i-- > 0;)
        if (path[i] == '/' || path[i] == '\\') return i;
    return std::string::npos;
}

} // namespace

std::string GetPathRelativeTo(const std::string& base, const std::string& path) {
    // This test must come first, since IsAbsolutePath is true for the Windows forms too and they
    // would be converted.
    if (IsWindowsOnlyPath(path)) return path;
    if (IsAbsolutePath(path)) return NormalisedPath(NativePath(path));
    std::string b = NativePath(base);
    std::string p = NativePath(path);
    // A single leading backslash does not make a path absolute: "\cache\dbm" below "/opt/core"
    // becomes "/opt/core/cache/dbm".
    while (!p.empty() && p[0] == '/')
        p.erase(0, 1);
    if (b.empty()) return NormalisedPath(p);
    if (b.back() != '/') b += '/';
    return NormalisedPath(b + p);
}

std::string ExtractFileDir(const std::string& path) {
    size_t p = LastSeparator(path);
    if (p == std::string::npos) return std::string();
    if (p == 0) return path.substr(0, 1);
    return path.substr(0, p);
}

std::string ExtractFileName(const std::string& path) {
    size_t p = LastSeparator(path);
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFileExt(const std::string& path) {
    std::string name = ExtractFileName(path);
    // Searching the bare name keeps a dot in a folder name out of it. "a.tar.gz" gives ".gz", and
    // a name whose only dot leads, such as ".conf", is returned whole.
    size_t p = name.find_last_of('.');
    return p == std::string::npos ? std::string() : name.substr(p);
}

std::string IncludeTrailingSeparator(const std::string& path) {
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path;
    return path + "/";
}

std::string GetCorePath() {
    auto v = Platform().RegReadString("Software\\Orvane\\Core", "CorePath");
    if (!v) return std::string();
    std::string p = NativePath(Trim(*v));
    // Stops at one character so that a core path of "/" survives.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string GetCoreDir() {
    auto raw = Platform().RegReadString("Software\\Orvane\\Core", "CorePath");
    if (raw) CheckPathMeaning(Trim(*raw), "value CorePath of [Software\\Orvane\\Core]");
    std::string core = GetCorePath();
    if (core.empty()) {
        CheckSettingsStoreReadable();
        throw EOrvError(msg::RegistryValueNotFound);
    }
    if (IsSystemFolderItself(core)) throw EOrvError(OrvFormat(msg::CorePathSystemFolder, Platform().RegistryFile(), core));
    return core;
}

bool IsSystemFolderItself(const std::string& path) {
    static const char* const system[] = {"/",     "/usr", "/etc", "/var", "/bin",  "/sbin", "/lib",  "/lib32",
                                         "/lib64", "/boot", "/proc", "/sys", "/dev", "/run", "/home", "/opt",
                                         "/srv",  "/tmp"};
    // By the name as written and by where its links lead, both for the path and for the
    // system's folders (/lib is a link to /usr/lib). The links are resolved on the path as
    // written: a ".." after a link leaves the folder the link leads to, not the link's name.
    auto bare = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    const std::string named = bare(NormalisedPath(NativePath(path)));
    const std::string real = bare(Platform().ResolveLinks(NativePath(path)));
    for (const char* s : system) {
        if (named == s || real == s) return true;
        const std::string leadsTo = bare(Platform().ResolveLinks(s));
        if (!real.empty() && real == leadsTo) return true;
    }
    return false;
}

void CheckOwnPlace(const std::string& path, const char* what) {
    TPlatform& p = Platform();
    std::string place = path;
    // "x/" and "x/." name x itself: a link standing at x is looked at, not only where it leads.
    for (;;) {
        if (place.size() > 1 && place.back() == '/') place.pop_back();
        else if (place.size() > 2 && place.ends_with("/.")) place.resize(place.size() - 2);
        else break;
    }
    const auto look = p.Look(place);
    if (!look) return;
    const uint32_t me = p.CurrentUser();
    auto refuse = [&](uint32_t owner) {
        const std::string name = p.UserName(owner);
        throw EOrvError(OrvFormat(msg::PlaceOfAnotherUser, what, place, name, p.UserName(me), name));
    };
    // A link is the user's choice only when the user made it; what it leads to is judged
    // as any place.
    if (look->Kind == TPlatform::TLook::Link && look->Permissions.Owner != me) refuse(look->Permissions.Owner);
    const auto perms = look->Kind == TPlatform::TLook::Link ? p.GetPermissions(place) : look->Permissions;
    if (!perms) return;
    if (perms->Owner != me) refuse(perms->Owner);
    std::string why;
    if (perms->Mode & 0002) why = "everybody may write it";
    else if ((perms->Mode & 0020) && p.GroupHasOtherMembers(perms->Group, me))
        why = "its group, which has other members, may write it";
    if (!why.empty()) throw EOrvError(OrvFormat(msg::PlaceOthersMayWrite, what, place, p.UserName(me), why, place));
}

void CheckProgramPlaces() {
    TPlatform& p = Platform();
    CheckOwnPlace(p.ProgramHome(), "program home");
    const std::string store = p.RegistryFile();
    CheckOwnPlace(ExtractFileDir(store), "folder of the settings store");
    CheckOwnPlace(store, "settings store");
    // A store that is a link is written where it leads: its new text is made beside the file
    // it leads to and renamed over it, so that folder must be nobody else's either (whoever
    // may write it has the temporary's name lead to any file of this user's).
    if (p.IsSymbolicLink(store)) {
        const std::string real = p.ResolveLinks(store);
        if (!real.empty()) CheckOwnPlace(ExtractFileDir(real), "folder of the settings store");
    }
}

void CheckInstallationPlaces(const std::string& corePath) {
    CheckOwnPlace(corePath, "installation folder");
    std::string at = corePath;
    std::string rest = NativePath(WorkDirName);
    // Every folder on the way: who may rename one of them may put another work folder there.
    for (size_t from = 1; from <= rest.size();) {
        size_t end = rest.find('/', from);
        if (end == std::string::npos) end = rest.size();
        at += "/" + rest.substr(from, end - from);
        CheckOwnPlace(at, end == rest.size() ? "work folder" : "folder of the work folder");
        from = end + 1;
    }
}

void CheckSettingsStoreReadable() {
    TPlatform& p = Platform();
    const std::string store = p.RegistryFile();
    TIniFile ini;
    if (ini.LoadFromFile(store)) return;
    // Read straight after the failed load, before another call can replace the error. ENOENT, a
    // store that does not exist, is not raised here.
    const int err = p.LastError();
    if (err != ENOENT) throw EOrvError(OrvFormat(msg::SettingsStoreUnreadable, store, SystemErrorText(err)));
}

std::string GetDocumentsFolder(const std::string& fallback) {
    std::string docs = Platform().DocumentsFolder();
    if (docs.empty() || !Platform().DirectoryExists(docs)) return fallback;
    return docs;
}

std::string SettingsFilePath() {
    return ProgramHomeFile("orvndbm.ini");
}

std::string ProgramHomeFile(const std::string& name) {
    return GetPathRelativeTo(Platform().ProgramHome(), name);
}

std::string ReadDefaultBackupDir(const std::string& def) {
    TIniFile ini;
    ini.LoadFromFile(SettingsFilePath());
    return ini.ReadString("main", "defaultbkpdir", def);
}

std::string ReadDefaultDbPassword() {
    TIniFile ini;
    ini.LoadFromFile(SettingsFilePath());
    return ini.ReadString("main", "defaultdbpassword", DefaultDbPasswordFallback);
}

std::string ReadDbServer() {
    TIniFile ini;
    ini.LoadFromFile(SettingsFilePath());
    return Trim(ini.ReadString("main", "dbserver", ""));
}

// The switch wins over the settings key, and the key over a subfolder of the documents folder, or
// of baseFolder when there is no documents folder. Each source is checked where it is read, so
// that the error names the right one.
std::string GetDefaultBackupDir(const std::string& baseFolder) {
    std::string dir = GetCmdLineValue("defbkpdir");
    CheckPathMeaning(dir, "switch -defbkpdir");
    if (dir.empty()) {
        dir = ReadDefaultBackupDir(
            GetPathRelativeTo(GetDocumentsFolder(baseFolder), DefaultBackupSubdir));
        CheckPathMeaning(dir, "key defaultbkpdir of section [main] of " + SettingsFilePath());
    }
    // A relative folder lies in the program home, as every other relative path of the
    // program does; never in whatever folder the process was started from.
    dir = GetPathRelativeTo(Platform().ProgramHome(), dir);
    if (!Platform().DirectoryExists(dir) && !Platform().ForceDirectories(dir))
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, dir));
    return dir;
}

std::string ShortDateText() {
    char buf[64];
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // The locale's date may contain "/", so the text has to be made safe before it goes into a
    // file name.
    strftime(buf, sizeof buf, "%x", &lt);
    return buf;
}

// Each call starts again at f0, so two calls with no file created in between return the same name.
std::string MakeTempFileName(const std::string& folder) {
    return TTempFileNames(folder).NextName();
}

bool NonFolderEntryExists(const std::string& path) {
    TPlatform& p = Platform();
    // A link is recognised before DirectoryExists is asked, so a link to a folder counts as an
    // entry to replace.
    return !p.FileIdentity(path).empty() && (p.IsSymbolicLink(path) || !p.DirectoryExists(path));
}

namespace {
std::string LockIdentity;
} // namespace

void NoteInstallationLock(const std::string& identity) { LockIdentity = identity; }
const std::string& InstallationLockIdentity() { return LockIdentity; }

bool FreeWorkFileName(const std::string& path) {
    // True also when a real folder stands there, which is left in place; false comes only from a
    // failed delete.
    return !NonFolderEntryExists(path) || Platform().DeleteFile(path);
}

TTempFileNames::TTempFileNames(const std::string& folder) : FFolder(folder) {
    // The listing also holds what a presence check cannot see: links to nothing, which a
    // file created under their name would follow out of the folder. A folder that cannot
    // be listed (missing, unreadable) leaves the presence checks alone.
    std::vector<std::string> names;
    if (Platform().ListDirectory(folder, names)) {
        FListed.insert(names.begin(), names.end());
        FHandle = Platform().OpenFolder(folder);
    }
}

TTempFileNames::TTempFileNames(const THeldFolder& folder) : FFolder(folder.Path()) {
    std::vector<std::string> names;
    if (Platform().ListDirectoryIn(folder.Handle(), names)) {
        FListed.insert(names.begin(), names.end());
        FHandle = Platform().OpenBeneath(folder.Handle(), ".", true);
    }
}

TTempFileNames::~TTempFileNames() {
    if (FHandle >= 0) Platform().CloseFile(FHandle);
}

std::string TTempFileNames::NextUnlistedName() {
    // Moves FNext past the name before returning it, which is why a name is not repeated. With
    // f0.tmp and f1.tmp listed, it returns f2.tmp and leaves FNext at 3.
    for (;; ++FNext) {
        std::string name = "f" + std::to_string(FNext) + ".tmp";
        if (FListed.count(name)) continue;
        ++FNext;
        return name;
    }
}

std::string TTempFileNames::NextName() {
    TPlatform& p = Platform();
    for (;;) {
        // Looks in the open folder when there is a handle, otherwise by full path. A name that is
        // taken has used up its number, so the loop moves on.
        std::string name = NextUnlistedName();
        // Something there, if only a link.
        if (FHandle >= 0 ? !p.LookIn(FHandle, name).has_value() : p.FileIdentity(GetPathRelativeTo(FFolder, name)).empty())
            return name;
    }
}

std::string TTempFileNames::NextPath() {
    return GetPathRelativeTo(FFolder, NextName());
}

std::string TTempFileNames::NextUnlistedPath() { return GetPathRelativeTo(FFolder, NextUnlistedName()); }

bool SameFilePath(const std::string& a, const std::string& b) {
    if (Platform().NamesIgnoreCase()) return LowerCase(a) == LowerCase(b);
    return a == b;
}

bool AskBackupFileName(const std::string& corePath, bool& usePassword, std::string& comments,
                       std::string& fileName, std::string& password) {
    const std::string dbBase = GetPathRelativeTo(corePath, "db");
    TIniFile ini;
    ini.LoadFromFile(SettingsFilePath());
    std::string remembered = ini.ReadString("main", "bkpdir", "");
    if (remembered.empty()) remembered = GetDefaultBackupDir(dbBase);

    TMakeBackupRequest request;
    request.BaseFolder = IncludeTrailingSeparator(GetDefaultBackupDir(dbBase));
    request.EmptyDataBackup =
        GetPathRelativeTo(GetPathRelativeTo(corePath, OldBackupDirName), msg::EmptyDataBackupName);
    // Both sides of the comparison below need native separators and a trailing one, or the same
    // folder written differently would not match.
    remembered = IncludeTrailingSeparator(NativePath(remembered));
    // A folder remembered by an older version points at the old backup place, which
    // holds the archive of empty data files; new backups go to the current default.
    if (SameFilePath(remembered,
                     IncludeTrailingSeparator(GetPathRelativeTo(corePath, OldBackupDirName))))
        remembered = request.BaseFolder;
    request.FileName = GetPathRelativeTo(
        remembered, OrvFormat(msg::AutoBackupName, MakeFileNameSafe(ShortDateText())));
    usePassword = false;
    request.Comments = comments;

    if (!UI().AskMakeBackup(request)) return false;
    comments = request.Comments;
    // A bare name lands in BaseFolder, while an absolute one keeps its own folder.
    fileName = GetPathRelativeTo(request.BaseFolder, request.FileName);
    usePassword = request.UsePassword;
    password = request.Password;

    // Loaded again after the dialog, so that bkpdir is set in the file's present content and not
    // in what was read before the question.
    TIniFile settings;
    settings.LoadFromFile(SettingsFilePath());
    settings.WriteString("main", "bkpdir", ExtractFileDir(fileName));
    // A failed save is only logged: the chosen name is still valid and the backup can go on, but
    // the folder is not remembered.
    if (!settings.SaveToFile(SettingsFilePath()))
        WriteLog(OrvFormat(msg::ErrorWritingFile, SettingsFilePath(),
                           SystemErrorText(Platform().LastError())));
    return true;
}
