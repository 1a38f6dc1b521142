import shutil
def sub(p, old, new, count=1):
    s=open(p).read()
    assert old in s, (p, old[:70])
    s=s.replace(old,new,count)
    open(p,'w').write(s)
shutil.copy('/tmp/i14c/TFolderWalkGuard.h','core/TFolderWalkGuard.h')
shutil.copy('/tmp/i14c/TFolderWalkGuard.cpp','core/TFolderWalkGuard.cpp')

# ---- platform: regular files only, never block on a FIFO; the lock folder
sub('platform/TPlatform.h', """// Error code of a move that the user cancelled; callers turn it into "Aborted by user".
inline constexpr int ErrorCancelled = 1223;""", """// Error code of a move that the user cancelled; callers turn it into "Aborted by user".
inline constexpr int ErrorCancelled = 1223;
// Error codes of this program beyond the system's: a path that exists but is a device,
// pipe or socket where a regular file is needed; a folder for locks that another user
// could tamper with.
inline constexpr int ErrorNotRegularFile = 0x20000001;
inline constexpr int ErrorUnsafeFolder = 0x20000002;""")
sub('platform/TPlatform.h', """    // Returns a handle (>= 0) or -1. Sharing bits become advisory locks.""",
"""    // Returns a handle (>= 0) or -1. Sharing bits become advisory locks. Only regular
    // files open: a device, pipe or socket fails with ErrorNotRegularFile without waiting.""")
sub('platform/TPlatform.h', """    // Folder for lock files and instance sockets.""", """    // Folder for lock files and instance sockets: $XDG_RUNTIME_DIR, else /run/user/<uid>
    // when it exists, else <temp>/orvane-<uid> (made 0700). Named locks fail with
    // ErrorUnsafeFolder while that last one is a link, not the user's, or writable by others.""")
sub('platform/TLinuxPlatform.cpp', """    if (code == ErrorCancelled) return "The operation was canceled by the user.";""",
"""    if (code == ErrorCancelled) return "The operation was canceled by the user.";
    if (code == ErrorNotRegularFile) return "It is a device, pipe or socket, not a regular file.";
    if (code == ErrorUnsafeFolder)
        return "The folder is a link, belongs to another user or can be written by other users.";""")
sub('platform/TLinuxPlatform.cpp', """    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }""", """    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
        errno = ErrorNotRegularFile;
        return -1;
    }
    // Non-blocking only for the open itself, so that a pipe put in the file's place after
    // the check cannot make it wait for a writer.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ErrorNotRegularFile;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);""")
sub('platform/TLinuxPlatform.cpp', """    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}""", """    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}""")
sub('platform/TLinuxPlatform.cpp', """std::string TLinuxPlatform::RuntimeFolder() {
    std::string dir = EnvOr("XDG_RUNTIME_DIR", "");
    if (dir.empty() || !DirectoryExists(dir)) {
        dir = "/tmp/orvane-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
    }
    return dir;
}""", """std::string TLinuxPlatform::RuntimeFolder() {
    std::string dir = EnvOr("XDG_RUNTIME_DIR", "");
    if (!dir.empty() && DirectoryExists(dir)) return dir;
    // A scheduler's environment has no XDG_RUNTIME_DIR, but the session's folder may exist;
    // the product's lock held there must be seen.
    dir = "/run/user/" + std::to_string(::getuid());
    if (DirectoryExists(dir)) return dir;
    dir = EnvOr("TMPDIR", "/tmp") + "/orvane-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

bool TLinuxPlatform::UsableRuntimeFolder(const std::string& dir) {
    // Only the shared temporary folder can be prepared by someone else.
    if (dir.compare(0, 6, "/run/u") == 0 || dir == EnvOr("XDG_RUNTIME_DIR", "")) return true;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
        errno = ErrorUnsafeFolder;
        return false;
    }
    return true;
}""")
sub('platform/TLinuxPlatform.cpp', """int TLinuxPlatform::AcquireNamedLock(const std::string& name) {
    int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);""", """int TLinuxPlatform::AcquireNamedLock(const std::string& name) {
    if (!UsableRuntimeFolder(RuntimeFolder())) return -1;
    int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);""")
sub('platform/TLinuxPlatform.cpp', """bool TLinuxPlatform::IsNamedLockHeld(const std::string& name) {
    int fd""", """bool TLinuxPlatform::IsNamedLockHeld(const std::string& name) {
    // A lock planted in a folder others can write proves nothing.
    if (!UsableRuntimeFolder(RuntimeFolder())) return false;
    int fd""")
sub('platform/TLinuxPlatform.h', """    std::string LockPath(const std::string& name);""", """    std::string LockPath(const std::string& name);
    bool UsableRuntimeFolder(const std::string& dir);""")

# ---- app: a lock that cannot be taken is an error, not "another instance runs"
sub('app/TInstanceGuard.cpp', """    FLock = Platform().AcquireNamedLock(InstanceName);
    if (FLock >= 0) return true;
    NotifyRunningInstance();""", """    FLock = Platform().AcquireNamedLock(InstanceName);
    if (FLock >= 0) return true;
    const int err = Platform().LastError();
    if (err != EWOULDBLOCK)
        throw EOrvError(OrvFormat(msg::CannotTakeLock, Platform().RuntimeFolder(), Platform().ErrorText(err)));
    NotifyRunningInstance();""")
sub('app/TInstanceGuard.cpp', '#include "platform/TPlatform.h"\n', '#include "core/EOrvError.h"\n#include "core/Messages.h"\n#include "core/OrvFormat.h"\n#include "platform/TPlatform.h"\n\n#include <cerrno>\n')
sub('app/TStartup.cpp', """    TInstanceGuard guard;
    if (!guard.CheckPrevInstance()) return ExitOk;""", """    TInstanceGuard guard;
    try {
        if (!guard.CheckPrevInstance()) return ExitOk;
    } catch (const std::exception& e) {
        // Before the log is open: the box (unless "e") and the exit code tell it.
        if (!FindCmdLineSwitch("e")) ShowErrorBox(e.what());
        return ExitFatal;
    }""")
sub('core/Messages.h', """inline constexpr const char* WindowsOnlyPath =""", """inline constexpr const char* CannotTakeLock = "Cannot take the program's lock in %s. %s";
inline constexpr const char* NotRegularOutput =
    "The backup file %s exists and is not a regular file (a folder, device, pipe or socket)";
inline constexpr const char* WindowsOnlyPath =""")

# ---- backup output must be a regular file
sub('scripts/TBackupRun.cpp', """    if (Trim(main.OutFile).empty()) throw EOrvError(msg::NoFileNameSpecified);""", """    if (Trim(main.OutFile).empty()) throw EOrvError(msg::NoFileNameSpecified);
    if (p.GetAttributes(main.OutFile) >= 0 && !p.FileExists(main.OutFile))
        throw EOrvError(OrvFormat(msg::NotRegularOutput, main.OutFile));""")

# ---- collection: special files skipped with a log line; folders entered once, never the kernel's
sub('scripts/FileCollection.cpp', """    for (const auto& name : names)
        if (MatchesFileMask(name, pattern) && p.FileExists(folder + name))
            list.push_back(folder + name);

    if (!section.ScanSubDirs) return;
    chain.push_back(p.FolderIdentity(listed));
    for (const auto& name : names) {
        std::string sub = folder + name;
        if (!p.DirectoryExists(sub)) continue;
        std::string id = p.FolderIdentity(sub);
        if (!id.empty() && std::find(chain.begin(), chain.end(), id) != chain.end()) {
            WriteLog(OrvFormat("skipping directory %s: it leads back to a directory being searched", sub));
            continue;
        }""", """    for (const auto& name : names) {
        if (!MatchesFileMask(name, pattern)) continue;
        if (p.FileExists(folder + name))
            list.push_back(folder + name);
        else if (p.GetAttributes(folder + name) >= 0 && !p.DirectoryExists(folder + name))
            WriteLog(OrvFormat("skipping %s: it is a device, pipe or socket, not a regular file",
                               PrintableText(folder + name)));
    }

    if (!section.ScanSubDirs) return;
    for (const auto& name : names) {
        std::string sub = folder + name;
        if (!p.DirectoryExists(sub)) continue;
        std::string why;
        if (!guard.Enter(sub, why)) {
            WriteLog(OrvFormat("skipping directory %s: %s", PrintableText(sub), why));
            continue;
        }""")
sub('scripts/FileCollection.cpp', """        CollectInto(sub + "/" + pattern, list, section, config, main, writeDirRecords, chain, sectionName);
    }
    chain.pop_back();
}""", """        CollectInto(sub + "/" + pattern, list, section, config, main, writeDirRecords, guard, sectionName);
    }
}""")
sub('scripts/FileCollection.cpp', """                 std::vector<std::string>& chain, const std::string& sectionName) {""",
"""                 TFolderWalkGuard& guard, const std::string& sectionName) {""")
sub('scripts/FileCollection.cpp', """// chain: the identities of the folders from the section's folder down to this one. A
// subfolder that is one of them (a link back up the tree) is not searched again, so a
// looping link cannot make the run collect the same files over and over.""",
"""// guard: the folders this walk has entered. A folder reached again through a link is not
// searched again, so links can neither loop nor make the run collect files twice, and the
// kernel's /proc, /sys and /dev are never walked.""")
sub('scripts/FileCollection.cpp', """    std::vector<std::string> chain;
    CollectInto(mask, list, section, config, main, writeDirRecords, chain,
                sectionName.empty() ? mask : sectionName);""", """    const std::string native = NativePath(mask);
    const size_t cut = native.find_last_of('/');
    const std::string folder = cut == std::string::npos ? std::string(".") : native.substr(0, cut + 1);
    TFolderWalkGuard guard(folder);
    std::string why;
    guard.Enter(folder, why);
    CollectInto(mask, list, section, config, main, writeDirRecords, guard,
                sectionName.empty() ? mask : sectionName);""")
sub('scripts/FileCollection.cpp', '#include "core/StoredNames.h"\n', '#include "core/StoredNames.h"\n#include "core/TFolderWalkGuard.h"\n')

# ---- first-start scan: one file system, each folder once
sub('list/TBackupFileList.cpp', """            ScanFolder(BackupFolder(), {});""", """            ScanFolder(BackupFolder(), {}, nullptr, true);""")
sub('list/TBackupFileList.cpp', """void TBackupFileList::ScanFolder(const std::string& folder,
                                 const std::vector<std::string>& excluded, const bool* aborted) {
    ScanFolderInner(NativePath(folder), excluded, aborted, 0);
}

void TBackupFileList::ScanFolderInner(const std::string& folder,
                                      const std::vector<std::string>& excluded, const bool* aborted,
                                      int depth) {""", """void TBackupFileList::ScanFolder(const std::string& folder,
                                 const std::vector<std::string>& excluded, const bool* aborted,
                                 bool oneFileSystem) {
    TFolderWalkGuard guard(NativePath(folder), oneFileSystem);
    std::string why;
    guard.Enter(NativePath(folder), why);
    ScanFolderInner(NativePath(folder), excluded, aborted, 0, guard);
}

void TBackupFileList::ScanFolderInner(const std::string& folder,
                                      const std::vector<std::string>& excluded, const bool* aborted,
                                      int depth, TFolderWalkGuard& guard) {""")
sub('list/TBackupFileList.cpp', """        if (std::find(excluded.begin(), excluded.end(), LowerCase(path)) != excluded.end())
            continue;
        ScanFolderInner(path, excluded, aborted, depth + 1);""", """        if (std::find(excluded.begin(), excluded.end(), LowerCase(path)) != excluded.end())
            continue;
        std::string why;
        if (!guard.Enter(path, why)) continue;
        ScanFolderInner(path, excluded, aborted, depth + 1, guard);""")
sub('list/TBackupFileList.cpp', '#include "core/TInstallPaths.h"', '#include "core/TFolderWalkGuard.h"\n#include "core/TInstallPaths.h"')
sub('list/TBackupFileList.h', """    void ScanFolder(const std::string& folder, const std::vector<std::string>& excluded,
                    const bool* aborted = nullptr);""", """    // Each folder is entered once however links lead to it, never /proc, /sys or /dev, and
    // with oneFileSystem never one on another device than the folder's (the first-start
    // scan, which runs before every batch mode while the list file is missing).
    void ScanFolder(const std::string& folder, const std::vector<std::string>& excluded,
                    const bool* aborted = nullptr, bool oneFileSystem = false);""")
sub('list/TBackupFileList.h', """    void ScanFolderInner(const std::string& folder, const std::vector<std::string>& excluded,
                         const bool* aborted, int depth);""", """    void ScanFolderInner(const std::string& folder, const std::vector<std::string>& excluded,
                         const bool* aborted, int depth, class TFolderWalkGuard& guard);""")
