#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

class THeldFolder;

// Paths of the installation and of the program's own files.
//
// The scripts and the program's texts write paths the Windows way ("\cache\dbm",
// "%COREPATH%\db\*.qdb"); these routines turn them into native paths. Both "\" and "/"
// separate folders. A path is absolute when it starts with "/". A drive-letter path
// ("C:\x") or a network path ("\\server\share") has no meaning here: the places that
// read paths refuse them with CheckPathMeaning, naming where the path came from.

// True for "/..." and for the Windows-only forms.
bool IsAbsolutePath(const std::string& path);
// A drive-letter path ("C:\x", "c:x") or a network path ("\\server\share", "\/x").
bool IsWindowsOnlyPath(const std::string& path);
// Raises "The path %s (%s) is a Windows drive or network path, ..." for such a path;
// origin names the key, section or switch it came from.
void CheckPathMeaning(const std::string& path, const std::string& origin);
// "." and ".." elements resolved lexically, as the Windows path routines do ("/a/b/../c"
// is "/a/c"; ".." at the root stays at the root; a relative path keeps leading "..").
// Runs of separators become one; a trailing separator is kept.
std::string NormalisedPath(const std::string& nativePath);
// Backslashes become the native separator and runs of separators collapse to one.
std::string NativePath(const std::string& path);
// The path resolved against the base folder; an absolute path comes back native and
// normalised, a relative one, also one with a leading separator, is joined below the base
// and normalised. A Windows-only path comes back exactly as given (see CheckPathMeaning).
std::string GetPathRelativeTo(const std::string& base, const std::string& path);
// Folder part of a path, without the trailing separator; file name part.
std::string ExtractFileDir(const std::string& path);
std::string ExtractFileName(const std::string& path);
std::string ExtractFileExt(const std::string& path); // with the dot, "" when none
std::string IncludeTrailingSeparator(const std::string& path);
// Whether two paths name the same file here: without regard to letter case only where
// the platform's names ignore it (on Linux "Db/a.qkp" and "db/a.qkp" are two files).
// Whether anything but a real folder stands at path: a file of any kind, or a link (also
// one that leads nowhere or to a folder). Where a file is put, such an entry is replaced,
// so it is what must be moved aside, kept (-noreplace) or refused.
bool NonFolderEntryExists(const std::string& path);

bool SameFilePath(const std::string& a, const std::string& b);

// The installation folder from the settings store ("CorePath" of "Software\Orvane\Core");
// empty when it is not set.
std::string GetCorePath();
// GetCorePath, failing with "Required Orvane registry value not found" when empty.
std::string GetCoreDir();
// Raises "The settings store %s cannot be read. %s" when something stands at the
// settings store's path that cannot be read as one (a folder, a pipe, a file without read
// permission); a missing store raises nothing. Called before a key or value is reported
// missing, so that the message names the real cause.
void CheckSettingsStoreReadable();

// Whether a folder is the root or one of the system's own folders (/usr, /etc, /home, ...),
// which no installation may be: a restore there would clear and write the system's files.
bool IsSystemFolderItself(const std::string& path);

// The rule that keeps other users out: the program works only on places of the user who
// runs it (root included) that no other user may write. Raises "The %s %s belongs to the
// user ..." or "The %s %s may be written by users other than its owner ..." for the place
// (what names it: "installation folder", ...), where a link standing at the path must be
// the user's as well as what it leads to. Nothing there passes: it is made by this user.
void CheckOwnPlace(const std::string& path, const char* what);
// The program home and the settings store with its folder (the journal key lies there).
void CheckProgramPlaces();
// The core and the work folder with every folder between them.
void CheckInstallationPlaces(const std::string& corePath);

// The user's documents folder, or the fallback when none is known or it does not exist.
std::string GetDocumentsFolder(const std::string& fallback);
// "defaultbkpdir" of section "main" of orvndbm.ini, or def when the key is missing.
std::string ReadDefaultBackupDir(const std::string& def);
// Built-in default of the database administrator password, used only when orvndbm.ini has
// no "defaultdbpassword" key in section "main"; that setting overrides it, and a
// script's "defpassword" key overrides both. It is the database server's customary
// default, so a stock installation works without configuration.
inline constexpr const char* DefaultDbPasswordFallback = "masterkey";
// "defaultdbpassword" of section "main" of orvndbm.ini, or DefaultDbPasswordFallback.
std::string ReadDefaultDbPassword();
// "dbserver" of section "main" of orvndbm.ini, trimmed: the Firebird server ("host" or
// "host/port") that every database step goes to; "" for the embedded engine.
std::string ReadDbServer();
// The default backup folder, created when missing ("Error creating directory %s").
std::string GetDefaultBackupDir(const std::string& baseFolder);

// The program's settings file "orvndbm.ini" in the program home.
std::string SettingsFilePath();
// A file of the program home ("qkpfiles.mt", ...).
std::string ProgramHomeFile(const std::string& name);
// Today's date in the short form of the user's locale.
std::string ShortDateText();

// The make-backup dialog for a new archive: proposes today's automatic name in the
// folder of the last backup made this way ("bkpdir" of section "main" of orvndbm.ini;
// a folder remembered from the old "db\backup" place is replaced by the default backup
// folder). On OK the outputs are set (a name without a folder lands in the default
// backup folder), the chosen folder is remembered, and the result is true. Cancel
// leaves the outputs and the settings file as they were (the use-password flag false).
bool AskBackupFileName(const std::string& corePath, bool& usePassword, std::string& comments,
                       std::string& fileName, std::string& password);

// Fixed places under the core path.
inline constexpr const char* WorkDirName = "\\cache\\dbm";
inline constexpr const char* BinDirName = "\\bin";
inline constexpr const char* RestoreDirName = "\\corerest";
// The lock file in the work folder that every run of the installation holds.
inline constexpr const char* InstallationLockName = "orvndbm.lock";
inline constexpr const char* DefaultBackupSubdir = "\\My Orvane Projects\\Backup";
// The backup folder of older versions, which holds the archive of empty data files.
inline constexpr const char* OldBackupDirName = "db\\backup";

// The identity (FileIdentity's form) of the installation lock file the run holds, noted by
// the start once it has the lock; "" before. A work folder reached through a link that leads
// out of the core is this run's only while it holds that very file.
void NoteInstallationLock(const std::string& identity);
const std::string& InstallationLockIdentity();

// Makes a fixed name of the program's own in its work folder free to be written: whatever
// stands there that is not a folder (a file left by a killed run, a symbolic link, another
// name of a file elsewhere) is removed, so that nothing written under the name reaches
// beyond the folder. False, with the system's error, when it cannot be removed.
bool FreeWorkFileName(const std::string& path);

// "f%d.tmp" with the smallest number for which nothing of that name (file, folder, link,
// also a link to nothing) exists in the folder; the bare name, to be joined to the folder.
// It lists the folder on every call: a run that needs many names takes a TTempFileNames.
std::string MakeTempFileName(const std::string& folder);

// The temporary names "f%d.tmp" of one folder for a run that makes many of them (a
// restore of n files needs about 2n). The folder is listed once, when the source is made;
// after that each name is the next number whose name was not listed and is not present
// now, so n names cost O(n) checks in all, where probing from f0 every time costs O(n^2).
// A name is never handed out twice by one source, also when its file has gone meanwhile;
// what another source or process creates later is seen by the presence check. Nothing is
// created: the caller creates the file or moves something to the name. The folder is held
// open while the source lives, and names are looked for in it without walking its path.
class TTempFileNames {
public:
    explicit TTempFileNames(const std::string& folder);
    // The folder held open already: listed and looked in through its handle, never by its path.
    explicit TTempFileNames(const THeldFolder& folder);
    ~TTempFileNames();
    TTempFileNames(const TTempFileNames&) = delete;
    TTempFileNames& operator=(const TTempFileNames&) = delete;
    // The next free bare name, and the same joined to the folder.
    std::string NextName();
    std::string NextPath();
    // The next name that was not listed, joined to the folder, without looking whether
    // something was put there since: for a caller that makes the file only where nothing
    // stands (and stops when something does).
    std::string NextUnlistedPath();
    const std::string& Folder() const { return FFolder; }
    // The folder held open (OpenFolder), -1 when it could not be.
    int Handle() const { return FHandle; }

private:
    std::string NextUnlistedName();

    std::string FFolder;
    std::unordered_set<std::string> FListed;
    uint64_t FNext = 0;
    int FHandle = -1; // the folder, when it could be listed and opened
};
