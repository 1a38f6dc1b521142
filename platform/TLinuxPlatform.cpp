#include "platform/TLinuxPlatform.h"

#include "platform/CivilDays.h"
#include "platform/TIniFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <linux/openat2.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// A name of something in a folder: not empty, no "/", neither "." nor "..".
bool BareName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One look at an object through statx: what stat gives, and its birth time where the file
// system keeps one (-1 where it does not). dir and flags as for fstatat (AT_EMPTY_PATH with
// an empty path: the object a handle refers to).
struct TObjectStat {
    struct stat St {};
    int64_t BirthNs = -1;
};

// Whether the birth times of the mount stay with each object for its life. Not on an
// overlay: the first change to an object of its lower layer copies the object up into a
// new one, which keeps the inode number and gets a new birth time. Read from this
// process's mount table, once per mount (a mount not listed yet reads it again).
bool BirthTimeHolds(uint64_t mountId) {
    thread_local std::unordered_map<uint64_t, bool> known;
    if (const auto it = known.find(mountId); it != known.end()) return it->second;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [fields] - <type> ..."
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const size_t typeEnd = line.find(' ', dash + 3);
        const std::string type = line.substr(dash + 3, typeEnd == std::string::npos ? std::string::npos : typeEnd - dash - 3);
        known[std::strtoull(line.c_str(), nullptr, 10)] = type != "overlay";
    }
    const auto it = known.find(mountId);
    if (it != known.end()) return it->second;
    return known[mountId] = true;
}

bool StatObject(int dir, const char* path, int flags, TObjectStat& out) {
    struct statx x {};
    if (::statx(dir, path, flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &x) != 0) return false;
    struct stat& st = out.St;
    st = {};
    // The device number as stat gives it, so that identities agree with those recorded
    // before, and with the st_dev of any other look.
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st.st_size = off_t(x.stx_size);
    st.st_blksize = blksize_t(x.stx_blksize);
    st.st_blocks = blkcnt_t(x.stx_blocks);
    st.st_atim = {time_t(x.stx_atime.tv_sec), long(x.stx_atime.tv_nsec)};
    st.st_mtim = {time_t(x.stx_mtime.tv_sec), long(x.stx_mtime.tv_nsec)};
    st.st_ctim = {time_t(x.stx_ctime.tv_sec), long(x.stx_ctime.tv_nsec)};
    out.BirthNs = (x.stx_mask & STATX_BTIME) && x.stx_btime.tv_sec >= 0 &&
                          (!(x.stx_mask & STATX_MNT_ID) || BirthTimeHolds(x.stx_mnt_id))
                      ? int64_t(x.stx_btime.tv_sec) * 1000000000 + int64_t(x.stx_btime.tv_nsec)
                      : -1;
    return true;
}

// FileIdentity's form.
std::string IdentityText(const TObjectStat& o) {
    // Written into one buffer: every look at a file gives one (a restore takes several per file).
    char text[64];
    char* end = std::to_chars(text, text + sizeof text, uint64_t(o.St.st_dev)).ptr;
    *end++ = ':';
    end = std::to_chars(end, text + sizeof text, uint64_t(o.St.st_ino)).ptr;
    if (o.BirthNs >= 0) {
        *end++ = ':';
        end = std::to_chars(end, text + sizeof text, o.BirthNs).ptr;
    }
    return std::string(text, end);
}

// renameat2 that never replaces (replace false: EEXIST when something stands at to), also on
// a file system that cannot rename without replacing: there the name is looked at first (a
// name that appears between the look and the rename is replaced, as by MoveFile).
bool RenameAt(int fromFolder, const char* from, int toFolder, const char* to, bool replace) {
    if (::renameat2(fromFolder, from, toFolder, to, replace ? 0 : RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL || replace) return false;
    struct stat st {};
    if (::fstatat(toFolder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromFolder, from, toFolder, to) == 0;
}

// Closes fd, a file this process has just made with O_EXCL at path and is giving up on,
// and removes it by its name while that name still leads to it: a caller refused the
// file gets nothing made. errno is kept.
// folder: AT_FDCWD for a path, else a folder handle and a bare name.
void CloseAndRemoveMade(int fd, const std::string& path, int folder = AT_FDCWD) {
    const int e = errno;
    TObjectStat made, there;
    if (StatObject(fd, "", AT_EMPTY_PATH, made) && StatObject(folder, path.c_str(), AT_SYMLINK_NOFOLLOW, there) &&
        IdentityText(made) == IdentityText(there))
        (void)::unlinkat(folder, path.c_str(), 0);
    ::close(fd);
    errno = e;
}

std::string EnvOr(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : def;
}

std::string HomeDir() { return EnvOr("HOME", "/root"); }

// A place the environment names relative to the working folder, as a full path: the
// program's own places are compared with full paths (a restore that may write outside the
// core is kept out of them by their full names).
std::string FromWorkingFolder(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    const std::string here = fs::current_path(ec).string();
    return ec || here.empty() ? path : (here == "/" ? "" : here) + "/" + path;
}

std::string DirName(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

bool CopyFileKeepingMeta(const std::string& source, const std::string& target) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0) return false;
    struct stat st {};
    int refused = 0;
    if (::fstat(in, &st) != 0) refused = errno;
    else if (!S_ISREG(st.st_mode)) refused = ErrorNotRegularFile;
    if (refused != 0) {
        ::close(in);
        errno = refused;
        return false;
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    std::string tmp = target + ".orvmove";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    int e = errno;
    if (ok) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::fchown(out, st.st_uid, st.st_gid) != 0) (void)::fchown(out, uid_t(-1), st.st_gid);
        ::fchmod(out, st.st_mode & 07777);
        ::futimens(out, times);
        ok = ::fsync(out) == 0;
        e = errno;
    }
    ::close(out);
    ::close(in);
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = e;
    }
    return ok;
}

} // namespace

int TLinuxPlatform::LastError() const { return errno; }
void TLinuxPlatform::SetLastError(int code) { errno = code; }

std::string TLinuxPlatform::ErrorText(int code) const {
    if (code == ErrorCancelled) return "The operation was canceled by the user.";
    if (code == ErrorNotRegularFile) return "It is a device, pipe or socket, not a regular file.";
    if (code == ErrorUnsafeFolder)
        return "The folder is a link, belongs to another user or can be written by other users.";
    if (code == ErrorNotOwnFile) return "It belongs to another user.";
    if (code == EWOULDBLOCK)
        return "The process cannot access the file because it is being used by another process.";
    if (code > 0 && code < 4096) {
        char buf[256];
        const char* text = strerror_r(code, buf, sizeof buf);
        if (text && std::strncmp(text, "Unknown error", 13) != 0) return text;
    }
    return "Error code " + std::to_string(code);
}

// ---- handles ---------------------------------------------------------------------------

int TLinuxPlatform::ReopenFile(int handle, uint16_t mode) {
    if (mode == fmCreateNew) {
        errno = EINVAL;
        return -1;
    }
    if (handle < 0 || ::fcntl(handle, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    // The handle's entry under /proc leads to that very file, whatever its name is now.
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    struct stat st {};
    if (::lstat(self.c_str(), &st) != 0) {
        errno = ENOSYS; // no /proc here
        return -1;
    }
    return OpenFile(self, mode);
}

int TLinuxPlatform::OpenFile(const std::string& path, uint16_t mode) {
    // The program's own files: never through a link, made for this user only, and never
    // one another user has put there.
    bool own = false;
    if (mode == fmCreatePrivate || mode == fmCreateNewPrivate) {
        own = true;
        mode = mode == fmCreatePrivate ? fmCreate : fmCreateNew;
    } else if (mode != fmCreate && mode != fmCreateNew && (mode & fmPrivate)) {
        own = true;
        mode &= uint16_t(~fmPrivate);
    }
    const mode_t made = own ? 0600 : 0666;
    if (mode == fmCreateNew) {
        // Made here or not at all: nothing that stands there is followed or emptied, and a
        // file that never held data is not flushed at its close the way one emptied is.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, made);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            CloseAndRemoveMade(fd, path);
            return -1;
        }
        return fd;
    }
    int flags = O_CLOEXEC | (own ? O_NOFOLLOW : 0);
    int lock = LOCK_EX;
    bool truncate = false;
    if (mode == fmCreate) {
        flags |= O_RDWR | O_CREAT;
        truncate = true;
    } else {
        switch (mode & 3) {
        case 0: flags |= O_RDONLY; break;
        case 1: flags |= O_WRONLY; break;
        default: flags |= O_RDWR; break;
        }
        if (mode & fmAppend) flags |= O_APPEND;
        switch (mode & 0xF0) {
        case fmShareDenyWrite: lock = LOCK_SH; break;
        case fmShareDenyRead:
        case fmShareDenyNone: lock = 0; break;
        default: lock = LOCK_EX; break;
        }
    }
    // Looked at before the open, so that a pipe is never opened at all; the open itself
    // does not wait, so that a pipe put in the file's place meanwhile is refused as well.
    // Character devices open (the tools write what they only check to /dev/null); they
    // are never files (FileExists), so no data file or archive is one.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && (S_ISFIFO(before.st_mode) || S_ISSOCK(before.st_mode))) {
        errno = ErrorNotRegularFile;
        return -1;
    }
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, made);
    if (fd < 0) return -1;
    struct stat st {};
    int refused = 0;
    if (::fstat(fd, &st) != 0) refused = errno;
    else if (S_ISDIR(st.st_mode)) refused = EISDIR;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) refused = ErrorNotRegularFile;
    else if (own && st.st_uid != ::geteuid()) refused = ErrorNotOwnFile;
    // One made by an earlier version with the umask's mode is this user's alone from now on.
    else if (own && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
        refused = errno;
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (lock != 0 && ::flock(fd, lock | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

namespace {

// Repeats transfer(at, n) (a read or a write) until count bytes of buffer are through or
// transfer moves nothing; an interruption by a signal is tried again. The bytes moved, or
// -1 with errno when transfer fails.
template <typename TByte, typename TTransfer>
int64_t TransferAll(TByte* buffer, int64_t count, TTransfer transfer) {
    int64_t done = 0;
    while (done < count) {
        ssize_t n = transfer(buffer + done, size_t(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

} // namespace

int64_t TLinuxPlatform::ReadFile(int handle, void* buffer, int64_t count) {
    return TransferAll(static_cast<char*>(buffer), count,
                       [handle](char* at, size_t n) { return ::read(handle, at, n); });
}

int64_t TLinuxPlatform::WriteFile(int handle, const void* buffer, int64_t count) {
    return TransferAll(static_cast<const char*>(buffer), count,
                       [handle](const char* at, size_t n) { return ::write(handle, at, n); });
}

int64_t TLinuxPlatform::SeekFile(int handle, int64_t offset, int origin) {
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(handle, off_t(offset), whence);
    return r < 0 ? -1 : int64_t(r);
}

bool TLinuxPlatform::TruncateFile(int handle, int64_t size) { return ::ftruncate(handle, off_t(size)) == 0; }

bool TLinuxPlatform::SyncFile(int handle) { return ::fsync(handle) == 0; }

bool TLinuxPlatform::ReserveFileSpace(int handle, int64_t end) {
    if (end <= 0) return true;
    if (::fallocate(handle, FALLOC_FL_KEEP_SIZE, 0, off_t(end)) == 0) return true;
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

bool TLinuxPlatform::SetFileDateHandle(int handle, uint32_t dosDateTime) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(DosDateTimeToUnix(dosDateTime));
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::futimens(handle, times) == 0;
}

void TLinuxPlatform::CloseFile(int handle) {
    if (handle >= 0) {
        int e = errno;
        ::close(handle);
        errno = e;
    }
}

// ---- by name ----------------------------------------------------------------------------

bool TLinuxPlatform::FileExists(const std::string& path) const {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool TLinuxPlatform::DirectoryExists(const std::string& path) const {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t TLinuxPlatform::FileSize(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool TLinuxPlatform::ForceDirectories(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (DirectoryExists(path)) return true;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        errno = ec.value();
        return false;
    }
    if (!DirectoryExists(path)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool TLinuxPlatform::RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool TLinuxPlatform::MoveFile(const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return false;
    return MoveLookedAt(source, target);
}

bool TLinuxPlatform::MoveLookedAt(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    return MoveByCopy(*this, source, target);
}

bool TLinuxPlatform::RenameNoReplace(const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    return RenameAt(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), false);
}

namespace {

// The folder at an absolute path opened to name it only, refusing a symbolic link anywhere
// along the path (ELOOP); one call where the kernel has openat2, else one part at a time.
int OpenFolderWithoutLinks(const std::string& path) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = int(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (fd >= 0 && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

} // namespace

namespace {

// RenameIntoFolder of source (its folder, AT_FDCWD for a path, and its name in it).
bool RenameInto(int sourceFolder, const std::string& source, const std::string& folderPath, const std::string& name,
                const std::string& folderIdentity, bool replace) {
    if (!BareName(name)) {
        errno = EINVAL;
        return false;
    }
    int dir = OpenFolderWithoutLinks(folderPath);
    if (dir < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) errno = ESTALE;
        return false;
    }
    TObjectStat st;
    bool ok = false;
    if (!StatObject(dir, "", AT_EMPTY_PATH, st)) {
        // errno says why
    } else if (!folderIdentity.empty() && IdentityText(st) != folderIdentity) {
        errno = ESTALE;
    } else {
        ok = RenameAt(sourceFolder, source.c_str(), dir, name.c_str(), replace);
    }
    int e = errno;
    ::close(dir);
    errno = e;
    return ok;
}

} // namespace

bool TLinuxPlatform::RenameIntoFolder(const std::string& source, const std::string& folderPath,
                                      const std::string& name, const std::string& folderIdentity, bool replace) {
    SetLastFailedPath(std::string());
    return RenameInto(AT_FDCWD, source, folderPath, name, folderIdentity, replace);
}

bool TLinuxPlatform::RenameIntoFolderFrom(int sourceFolder, const std::string& sourceName, const std::string& folderPath,
                                          const std::string& name, const std::string& folderIdentity, bool replace) {
    SetLastFailedPath(std::string());
    if (sourceFolder < 0 || !BareName(sourceName)) {
        errno = sourceFolder < 0 ? EBADF : EINVAL;
        return false;
    }
    return RenameInto(sourceFolder, sourceName, folderPath, name, folderIdentity, replace);
}

bool TLinuxPlatform::RenameBetween(int fromFolder, const std::string& fromName, int toFolder,
                                   const std::string& toName) {
    SetLastFailedPath(std::string());
    if (fromFolder < 0 || toFolder < 0) {
        errno = EBADF;
        return false;
    }
    if (!BareName(fromName) || !BareName(toName)) {
        errno = EINVAL;
        return false;
    }
    return RenameAt(fromFolder, fromName.c_str(), toFolder, toName.c_str(), false);
}

namespace {

// Beyond this many files of one folder tree the locks are only tested, not kept, so a large
// tree cannot use up the process's handles.
constexpr size_t MaxHeldLocks = 256;

// Takes an exclusive advisory lock without waiting on every regular file at or below path
// (links are not followed) and adds the handles to held. Returns false with errno
// EWOULDBLOCK when another handle holds a lock on one of them. A file this process cannot
// open for reading is passed over: it cannot tell, and the move decides. A file with
// several names in the tree is locked once (seen): this process's second lock on it would
// be refused as if somebody else held one.
// st: what stands at the path, looked at by the caller.
// Whether the flock locks that keep a file from being locked are only shared ones of
// processes of other users who cannot write the file: readers (a backup tool, an indexer)
// that anyone with read access may start, and who would keep every restore out. Such a
// reader goes on reading the file it has open, wherever the file moves. A lock whose holder
// is not known for sure (a process gone, a file system whose locks the table does not name)
// counts as a use.
bool LockedOnlyByOtherReaders(const struct stat& st) {
    if ((st.st_mode & 0022) != 0) return false; // others may write it
    std::ifstream in("/proc/locks");
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, where;
        if (line.find(" -> ") != std::string::npos) continue; // a waiter, not a holder
        fields >> number >> kind >> advisory >> access >> pid >> where;
        if (kind != "FLOCK" || where != id) continue;
        any = true;
        struct stat proc {};
        if (access != "READ" || ::stat(("/proc/" + pid).c_str(), &proc) != 0) return false;
        if (proc.st_uid == ::geteuid() || proc.st_uid == 0 || proc.st_uid == st.st_uid) return false;
    }
    return any;
}

bool LockTreeForMove(const std::string& path, const struct stat& st, std::vector<int>& held,
                     std::set<std::pair<dev_t, ino_t>>& seen) {
    if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        if (!d) return true;
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) {
            const std::string below = path + "/" + n;
            struct stat entry {};
            if (::lstat(below.c_str(), &entry) == 0 && !LockTreeForMove(below, entry, held, seen)) return false;
        }
        return true;
    }
    if (!S_ISREG(st.st_mode)) return true;
    if (st.st_nlink > 1 && !seen.insert({st.st_dev, st.st_ino}).second) return true;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return e != EWOULDBLOCK || LockedOnlyByOtherReaders(st);
    }
    if (held.size() < MaxHeldLocks) held.push_back(fd);
    else ::close(fd);
    return true;
}

} // namespace

bool TLinuxPlatform::MoveFileNotInUse(const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    std::vector<int> held;
    std::set<std::pair<dev_t, ino_t>> seen;
    // One look at the source serves the locks and the move (MoveFile's own look).
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return false;
    bool ok = LockTreeForMove(source, st, held, seen) && MoveLookedAt(source, target);
    int e = errno;
    for (int fd : held) ::close(fd);
    errno = e;
    return ok;
}

// An open-file-description lock: independent of the flock locks that OpenFile's sharing
// modes take, so the holder's own opens with any sharing mode still succeed.
// A refused hold leaves nothing made. A file system without locks (an NFS mount whose lock
// daemon is not running) refuses with its own error (ENOLCK, EOPNOTSUPP), not EWOULDBLOCK.
int TLinuxPlatform::HoldFile(const std::string& path, bool create) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    int fd = ::open(path.c_str(), O_RDWR | flags, 0666);
    bool readOnly = false;
    if (fd < 0 && !create && (errno == EACCES || errno == EROFS)) {
        fd = ::open(path.c_str(), O_RDONLY | flags);
        readOnly = true;
    }
    if (fd < 0) return -1;
    struct stat st {};
    struct flock whole {};
    whole.l_type = readOnly ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    int refused = 0;
    if (::fstat(fd, &st) != 0) refused = errno;
    else if (!S_ISREG(st.st_mode)) refused = ErrorNotRegularFile;
    else if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) refused = (errno == EACCES || errno == EAGAIN) ? EWOULDBLOCK : errno;
    if (refused != 0) {
        errno = refused;
        if (create) CloseAndRemoveMade(fd, path);
        else ::close(fd);
        return -1;
    }
    return fd;
}

bool TLinuxPlatform::CopyFile(const std::string& source, const std::string& target) {
    if (!CopyFileKeepingMeta(source, target)) return false;
    SyncDirectory(DirName(target));
    return true;
}

namespace {

bool FailAt(const std::string& path) {
    int e = errno;
    SetLastFailedPath(path);
    errno = e;
    return false;
}

// Owner and group as far as this process may set them (root: any; others: a group they
// belong to), then the permission bits, which a change of owner may have cleared.
void KeepOwnerAndMode(const std::string& path, const struct stat& st, bool link) {
    int e = errno;
    if (link) {
        if (::lchown(path.c_str(), st.st_uid, st.st_gid) != 0) (void)::lchown(path.c_str(), uid_t(-1), st.st_gid);
    } else {
        if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) (void)::chown(path.c_str(), uid_t(-1), st.st_gid);
        (void)::chmod(path.c_str(), st.st_mode & 07777);
    }
    errno = e;
}

bool KeepTimes(const std::string& path, const struct stat& st, bool link) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

// One entry and, for a folder, everything below it, to a target that does not exist yet.
bool CopyEntry(const std::string& source, const std::string& target) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return FailAt(source);
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(target.c_str(), 0700) != 0) return FailAt(target);
        DIR* d = ::opendir(source.c_str());
        if (!d) return FailAt(source);
        std::vector<std::string> names;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        int err = errno;
        ::closedir(d);
        if (err) {
            errno = err;
            return FailAt(source);
        }
        for (const auto& n : names)
            if (!CopyEntry(source + "/" + n, target + "/" + n)) return false;
        KeepOwnerAndMode(target, st, false);
        // Last, after everything written into it.
        if (!KeepTimes(target, st, false)) return FailAt(target);
        int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string to(size_t(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(source.c_str(), to.data(), to.size());
        if (n < 0) return FailAt(source);
        if (size_t(n) >= to.size()) {
            errno = EAGAIN; // the link changed while it was read
            return FailAt(source);
        }
        to.resize(size_t(n));
        if (::symlink(to.c_str(), target.c_str()) != 0) return FailAt(target);
        KeepOwnerAndMode(target, st, true);
        if (!KeepTimes(target, st, true)) return FailAt(target);
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return FailAt(source);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            int e = errno;
            ::close(in);
            errno = e;
            return FailAt(target);
        }
        std::vector<char> buf(1 << 20);
        bool ok = true;
        std::string at = target;
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                at = source;
                break;
            }
            if (n == 0) break;
            for (ssize_t off = 0; ok && off < n;) {
                ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) ok = false;
                else off += w;
            }
            if (!ok) break;
        }
        int e = errno;
        ::close(in);
        if (ok) {
            if (::fchown(out, st.st_uid, st.st_gid) != 0) (void)::fchown(out, uid_t(-1), st.st_gid);
            ok = ::fchmod(out, st.st_mode & 07777) == 0;
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ok = ok && ::futimens(out, times) == 0 && ::fsync(out) == 0;
            e = errno;
        }
        if (::close(out) != 0 && ok) {
            ok = false;
            e = errno;
        }
        errno = e;
        return ok || FailAt(at);
    }
    // A pipe, socket or device node is made anew (a device only by root).
    if (::mknod(target.c_str(), st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0) return FailAt(target);
    KeepOwnerAndMode(target, st, false);
    if (!KeepTimes(target, st, false)) return FailAt(target);
    return true;
}

// Gives every folder at or below the path (links not followed) that its owner may not
// write, or enter, those rights back; true when it changed one. Failures are left to the
// removal that follows.
bool OpenFoldersBelow(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool changed = false;
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        changed = ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
    DIR* d = ::opendir(path.c_str());
    if (!d) return changed;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) changed = OpenFoldersBelow(path + "/" + n) || changed;
    return changed;
}

// fs::remove_all that also takes read-only folders of this user's (a restore brings folders
// back read-only where the archive says so): on a refusal they are made writable, and the
// removal goes again.
void RemoveAll(const std::string& path, std::error_code& ec) {
    fs::remove_all(path, ec);
    if (ec && (ec.value() == EACCES || ec.value() == EPERM) && OpenFoldersBelow(path)) {
        ec.clear();
        fs::remove_all(path, ec);
    }
}

} // namespace

bool TLinuxPlatform::CopyTree(const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    // Made under a name of its own beside the target and renamed once whole, so that a
    // process that dies half-way leaves nothing under the target's name. A staging copy
    // left by such a process is the program's own and goes first.
    const std::string staged = target + ".orvndbm-copy";
    struct stat st {};
    if (::lstat(staged.c_str(), &st) == 0) {
        std::error_code ec;
        RemoveAll(staged, ec);
    }
    if (!CopyEntry(source, staged)) {
        int e = errno;
        std::error_code ec;
        RemoveAll(staged, ec);
        errno = e;
        return false;
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        int e = errno;
        std::error_code ec;
        RemoveAll(staged, ec);
        errno = e;
        return false;
    }
    SyncDirectory(DirName(target));
    return true;
}

bool TLinuxPlatform::DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool TLinuxPlatform::DeleteTree(const std::string& path) {
    std::error_code ec;
    RemoveAll(path, ec);
    if (ec) {
        errno = ec.value();
        return false;
    }
    return true;
}

bool TLinuxPlatform::SyncDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

int32_t TLinuxPlatform::GetAttributes(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode)) a |= faDirectory;
    else a |= faArchive;
    if ((st.st_mode & S_IWUSR) == 0) a |= faReadOnly;
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (!base.empty() && base[0] == '.' && base != "." && base != "..") a |= faHidden;
    return int32_t(a);
}

namespace {

// The file or folder at the path itself, opened only to name it (O_PATH: no data is
// read, no device is woken, and closing it releases no lock this process holds on the
// file); a final symbolic link is opened as the link. -1 when nothing is there.
int OpenPathOnly(const std::string& path, struct stat& st) {
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// chmod of the object an O_PATH handle names (fchmod does not take such handles).
int ChmodHandle(int fd, mode_t mode) {
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

} // namespace

namespace {

// SetAttributes of the object an O_PATH handle names (st: its look).
bool SetAttributesOf(int fd, const struct stat& st, uint32_t attributes) {
    mode_t m = st.st_mode & 07777;
    if (attributes & faReadOnly) {
        m &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if ((m & S_IWUSR) == 0) {
        m |= S_IWUSR;
    }
    return S_ISLNK(st.st_mode) || m == (st.st_mode & 07777) || ChmodHandle(fd, m) == 0;
}

// SetPermissions of the object an O_PATH handle names (st: its look).
bool SetPermissionsOf(int fd, const struct stat& st, const TPlatform::TPermissions& permissions) {
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    const bool owned = st.st_uid == permissions.Owner && st.st_gid == permissions.Group;
    if (!owned && ::fchownat(fd, "", permissions.Owner, permissions.Group, AT_EMPTY_PATH) != 0)
        (void)::fchownat(fd, "", uid_t(-1), permissions.Group, AT_EMPTY_PATH);
    // A change of owner may have cleared bits; otherwise bits that are already right stay.
    if (!owned || (st.st_mode & 07777) != (permissions.Mode & 07777))
        return ChmodHandle(fd, permissions.Mode & 07777) == 0;
    return true;
}

// Closes a handle, keeping errno; passes ok on.
bool CloseKeepingError(int fd, bool ok) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

} // namespace

bool TLinuxPlatform::SetAttributes(const std::string& path, uint32_t attributes) {
    struct stat st {};
    int fd = OpenPathOnly(path, st);
    if (fd < 0) return false;
    return CloseKeepingError(fd, SetAttributesOf(fd, st, attributes));
}

std::optional<TPlatform::TPermissions> TLinuxPlatform::GetPermissions(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return TPermissions{uint32_t(st.st_mode & 07777), uint32_t(st.st_uid), uint32_t(st.st_gid)};
}

bool TLinuxPlatform::SetPermissions(const std::string& path, const TPermissions& permissions) {
    struct stat st {};
    int fd = OpenPathOnly(path, st);
    if (fd < 0) return false;
    return CloseKeepingError(fd, SetPermissionsOf(fd, st, permissions));
}

uint32_t TLinuxPlatform::NewFileMode() const {
    // Read, not set: setting the umask to learn it would race with other threads.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "Umask:") != 0) continue;
        auto mask = std::strtoul(line.c_str() + 6, nullptr, 8);
        return 0666u & ~uint32_t(mask);
    }
    return 0644;
}

std::optional<TPlatform::TTimes> TLinuxPlatform::GetTimes(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return TTimes{int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec,
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

namespace {

// SetTimes of a name in a folder (dir: a handle, or AT_FDCWD for a path).
bool SetTimesAt(int dir, const char* name, const TPlatform::TTimes& times) {
    auto split = [](int64_t ns) {
        struct timespec t {};
        t.tv_sec = time_t(ns / 1000000000);
        t.tv_nsec = long(ns % 1000000000);
        if (t.tv_nsec < 0) {
            t.tv_nsec += 1000000000;
            --t.tv_sec;
        }
        return t;
    };
    struct timespec t[2] = {split(times.AccessNs), split(times.ModifyNs)};
    return ::utimensat(dir, name, t, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool TLinuxPlatform::SetTimes(const std::string& path, const TTimes& times) {
    return SetTimesAt(AT_FDCWD, path.c_str(), times);
}

uint32_t TLinuxPlatform::GetFileDate(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return UnixToDosDateTime(int64_t(st.st_mtim.tv_sec));
}

std::string TLinuxPlatform::FolderIdentity(const std::string& path) const {
    TObjectStat st;
    if (path.empty() || !StatObject(AT_FDCWD, path.c_str(), 0, st)) return std::string();
    return IdentityText(st);
}

void TLinuxPlatform::SystemLog(const std::string& message) {
    ::openlog("orvndbm", LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%s", message.c_str());
    ::closelog();
}

std::string TLinuxPlatform::ResolveLinks(const std::string& path) const {
    if (path.empty() || path[0] != '/') return std::string();
    // The longest part that exists goes through realpath; the rest cannot hold a link.
    std::string existing = path;
    std::string rest;
    for (;;) {
        while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
        struct stat st {};
        if (::lstat(existing.c_str(), &st) == 0) {
            char* real = ::realpath(existing.c_str(), nullptr);
            if (!real) return std::string(); // a dangling link, a loop, no permission
            std::string out = real;
            std::free(real);
            if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
            return out;
        }
        if (errno != ENOENT) return std::string();
        size_t cut = existing.find_last_of('/');
        if (cut == std::string::npos || existing == "/") return std::string();
        std::string last = existing.substr(cut + 1);
        if (last == "." || last == "..") return std::string();
        rest = rest.empty() ? last : last + "/" + rest;
        existing = cut == 0 ? "/" : existing.substr(0, cut);
    }
}

std::string TLinuxPlatform::HandleIdentity(int handle) const {
    const auto look = LookAt(handle);
    return look ? look->Identity : std::string();
}

std::string TLinuxPlatform::FileIdentity(const std::string& path) const {
    TObjectStat st;
    if (path.empty() || !StatObject(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st)) return std::string();
    return IdentityText(st);
}

bool TLinuxPlatform::IsSymbolicLink(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

std::optional<TPlatform::TLook> LookFrom(const TObjectStat& object, const char* name) {
    const struct stat& st = object.St;
    TPlatform::TLook look;
    if (S_ISREG(st.st_mode)) look.Kind = TPlatform::TLook::File;
    else if (S_ISDIR(st.st_mode)) look.Kind = TPlatform::TLook::Folder;
    else if (S_ISLNK(st.st_mode)) look.Kind = TPlatform::TLook::Link;
    else look.Kind = TPlatform::TLook::Other;
    // The bits GetAttributes gives; a link's own mode is always writable.
    look.Attributes = look.Kind == TPlatform::TLook::Folder ? faDirectory : faArchive;
    if (look.Kind != TPlatform::TLook::Link && (st.st_mode & S_IWUSR) == 0) look.Attributes |= faReadOnly;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (base[0] == '.' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0) look.Attributes |= faHidden;
    look.Permissions = {uint32_t(st.st_mode & 07777), uint32_t(st.st_uid), uint32_t(st.st_gid)};
    look.Times = {int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec,
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    look.Identity = IdentityText(object);
    return look;
}

} // namespace

std::optional<TPlatform::TLook> TLinuxPlatform::Look(const std::string& path) const {
    TObjectStat st;
    if (path.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    if (!StatObject(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st)) return std::nullopt;
    return LookFrom(st, path.c_str());
}

std::optional<TPlatform::TLook> TLinuxPlatform::LookAt(int handle) const {
    TObjectStat st;
    if (handle < 0) {
        errno = EBADF;
        return std::nullopt;
    }
    if (!StatObject(handle, "", AT_EMPTY_PATH, st)) return std::nullopt;
    return LookFrom(st, "");
}

int TLinuxPlatform::OpenFolder(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::optional<TPlatform::TLook> TLinuxPlatform::LookIn(int folder, const std::string& name) const {
    TObjectStat st;
    if (folder < 0 || name.empty() || name.find('/') != std::string::npos) {
        errno = folder < 0 ? EBADF : EINVAL;
        return std::nullopt;
    }
    if (!StatObject(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, st)) return std::nullopt;
    return LookFrom(st, name.c_str());
}

int TLinuxPlatform::CreateFileIn(int folder, const std::string& name, bool own) {
    if (folder < 0 || !BareName(name)) {
        errno = folder < 0 ? EBADF : EINVAL;
        return -1;
    }
    int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, own ? 0600 : 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        CloseAndRemoveMade(fd, name, folder);
        return -1;
    }
    return fd;
}

int TLinuxPlatform::MakeFolderIn(int folder, const std::string& name) {
    if (folder < 0 || !BareName(name)) {
        errno = folder < 0 ? EBADF : EINVAL;
        return -1;
    }
    if (::mkdirat(folder, name.c_str(), 0777) != 0) return -1;
    return OpenFolderIn(folder, name);
}

int TLinuxPlatform::OpenFolderIn(int folder, const std::string& name) {
    if (folder < 0 || !BareName(name)) {
        errno = folder < 0 ? EBADF : EINVAL;
        return -1;
    }
    return ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool TLinuxPlatform::ReadOrCreateKeyFile(const std::string& path, size_t size, std::string& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::string dir = DirName(path);
        if (!dir.empty() && !ForceDirectories(dir)) return false;
        std::string fresh(size, '\0');
        for (size_t got = 0; got < size;) {
            ssize_t n = ::getrandom(fresh.data() + got, size - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got += size_t(n);
        }
        // Written under a temporary name and linked in place, so that a reader never sees
        // a half-written key, and two processes that race both end up with the same one.
        std::string tmp = path + ".new" + std::to_string(::getpid());
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) return false;
        bool ok = ::write(out, fresh.data(), size) == ssize_t(size) && ::fsync(out) == 0;
        int e = errno;
        ::close(out);
        if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            ok = false;
            e = errno;
        }
        ::unlink(tmp.c_str());
        if (!ok) {
            errno = e;
            return false;
        }
        SyncDirectory(dir);
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    struct stat st {};
    int e = 0;
    if (::fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) e = EPERM;
    else if (st.st_size != off_t(size)) e = EINVAL;
    std::string data(size, '\0');
    if (!e && ::read(fd, data.data(), size) != ssize_t(size)) e = errno ? errno : EIO;
    ::close(fd);
    if (e) {
        errno = e;
        return false;
    }
    key = data;
    return true;
}

namespace {

// Opens the folder at a name in an open folder for reading its entries (flags: O_NOFOLLOW or
// 0); nullptr with errno when it cannot.
DIR* OpenDirAt(int folder, const char* name, int flags) {
    const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return d;
}

// The names of an open folder but "." and "..", into names; closes it.
bool ReadNamesAndClose(DIR* d, std::vector<std::string>& names) {
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}

} // namespace

bool TLinuxPlatform::ListDirectory(const std::string& path, std::vector<std::string>& names) const {
    names.clear();
    DIR* d = ::opendir(path.c_str());
    return d && ReadNamesAndClose(d, names);
}

bool TLinuxPlatform::ListDirectoryIn(int folder, std::vector<std::string>& names) const {
    names.clear();
    if (folder < 0) {
        errno = EBADF;
        return false;
    }
    // A handle of OpenFolder only names the folder: it is opened for reading through it.
    DIR* d = OpenDirAt(folder, ".", 0);
    return d && ReadNamesAndClose(d, names);
}

namespace {

bool WalkForced = false;

// A handle that is closed with its scope unless handed on; the folder a caller gave is
// borrowed, never closed.
struct THandle {
    int Fd = -1;
    bool Owned = true;
    THandle() = default;
    THandle(int fd, bool owned) : Fd(fd), Owned(owned) {}
    THandle(THandle&& o) noexcept : Fd(o.Fd), Owned(o.Owned) { o.Fd = -1; }
    THandle& operator=(THandle&& o) noexcept {
        std::swap(Fd, o.Fd);
        std::swap(Owned, o.Owned);
        return *this;
    }
    ~THandle() {
        if (Owned && Fd >= 0) CloseKeepingError(Fd, true);
    }
};

// The walk openat2's RESOLVE_BENEATH makes, one part at a time: each part opened without
// following it; a link read and its text walked in its place (relative only: an absolute
// one leads out); ".." goes back along the folders walked, never above the first. Every
// folder on the way is held, so a folder swapped meanwhile is never passed through.
int WalkBeneath(int folder, const std::string& name, int flags, bool followLast) {
    if (!name.empty() && name[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    std::vector<std::string> parts; // still to walk, the next last
    auto push = [&](const std::string& text) {
        std::vector<std::string> more;
        for (size_t at = 0; at <= text.size();) {
            size_t end = text.find('/', at);
            if (end == std::string::npos) end = text.size();
            if (end > at && text.compare(at, end - at, ".") != 0) more.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        parts.insert(parts.end(), more.rbegin(), more.rend());
    };
    push(name);
    std::vector<THandle> walked;
    auto current = [&] { return walked.empty() ? folder : walked.back().Fd; };
    int links = 0;
    while (!parts.empty()) {
        const std::string part = parts.back();
        parts.pop_back();
        if (part == "..") {
            if (walked.empty()) {
                errno = EXDEV;
                return -1;
            }
            walked.pop_back();
            continue;
        }
        const bool last = parts.empty();
        THandle next(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
        struct stat st {};
        if (next.Fd < 0 || ::fstat(next.Fd, &st) != 0) return -1;
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            if (++links > 40) {
                errno = ELOOP;
                return -1;
            }
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(next.Fd, "", text, sizeof text);
            if (n < 0) return -1;
            const std::string target(text, size_t(n));
            if (target.empty() || target[0] == '/') {
                errno = target.empty() ? ENOENT : EXDEV;
                return -1;
            }
            push(target);
            continue;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        walked.push_back(std::move(next));
    }
    THandle found = walked.empty() ? THandle(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC), true)
                                   : std::move(walked.back());
    if (found.Fd < 0) return -1;
    if (flags & O_DIRECTORY) {
        struct stat st {};
        if (::fstat(found.Fd, &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
    }
    const int fd = found.Fd;
    found.Fd = -1;
    return fd;
}

// What stands at a name beneath a folder held open, opened to name it only (flags: O_PATH
// and O_DIRECTORY where a folder is wanted).
int OpenPathBeneath(int folder, const std::string& name, int flags, bool followLast) {
    if (folder < 0) {
        errno = EBADF;
        return -1;
    }
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (!WalkForced) {
        struct open_how how {};
        how.flags = uint64_t(flags | O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int tries = 0; tries < 8; ++tries) {
            const int fd = int(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
            // EAGAIN: a rename somewhere during a ".." made the kernel unsure; it is asked again.
            if (fd >= 0 || (errno != ENOSYS && errno != EAGAIN)) return fd;
            if (errno == ENOSYS) break;
        }
    }
    return WalkBeneath(folder, name, flags, followLast);
}

// The folder that holds the last part of a name beneath a folder held open, and that part:
// the folder itself (borrowed) for a name of one part. Fd -1 when it cannot be reached, or
// (EINVAL) when the last part is "." or "..".
THandle ParentBeneath(int folder, const std::string& name, std::string& last) {
    std::string n = name;
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    const size_t cut = n.find_last_of('/');
    last = cut == std::string::npos ? n : n.substr(cut + 1);
    if (folder < 0 || !BareName(last)) {
        errno = folder < 0 ? EBADF : EINVAL;
        return THandle();
    }
    if (cut == std::string::npos) return THandle(folder, false);
    if (cut == 0) {
        errno = EXDEV;
        return THandle();
    }
    return THandle(OpenPathBeneath(folder, n.substr(0, cut), O_DIRECTORY, true), true);
}

// The path by which a name in a folder held open is reached through the process's handle of
// that folder, for the calls that take only paths (the copy between file systems).
std::string HeldPath(int folder, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

} // namespace

void ForceBeneathWalk(bool on) { WalkForced = on; }

int TLinuxPlatform::OpenBeneath(int folder, const std::string& name, bool followLast) {
    return OpenPathBeneath(folder, name, 0, followLast);
}

std::optional<TPlatform::TLook> TLinuxPlatform::LookBeneath(int folder, const std::string& name) const {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    if (parent.Fd < 0) return std::nullopt;
    return LookIn(parent.Fd, last);
}

int TLinuxPlatform::CreateFileBeneath(int folder, const std::string& name) {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    return parent.Fd < 0 ? -1 : CreateFileIn(parent.Fd, last);
}

namespace {

// The folders holding the two names of a rename or move, each reached beneath its held
// folder, and the names' last parts.
struct TMoveEnds {
    THandle From, To;
    std::string FromLast, ToLast;
    bool Reach(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) {
        From = ParentBeneath(fromFolder, fromName, FromLast);
        if (From.Fd < 0) return false;
        To = ParentBeneath(toFolder, toName, ToLast);
        return To.Fd >= 0;
    }
};

} // namespace

int TLinuxPlatform::MakeFolderBeneath(int folder, const std::string& name) {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    return parent.Fd < 0 ? -1 : MakeFolderIn(parent.Fd, last);
}

bool TLinuxPlatform::RenameBeneath(int fromFolder, const std::string& fromName, int toFolder,
                                   const std::string& toName, TRenameMode mode) {
    SetLastFailedPath(std::string());
    TMoveEnds ends;
    if (!ends.Reach(fromFolder, fromName, toFolder, toName)) return false;
    const THandle &from = ends.From, &to = ends.To;
    const std::string &fromLast = ends.FromLast, &toLast = ends.ToLast;
    if (mode == TRenameMode::Exchange)
        return ::renameat2(from.Fd, fromLast.c_str(), to.Fd, toLast.c_str(), RENAME_EXCHANGE) == 0;
    return RenameAt(from.Fd, fromLast.c_str(), to.Fd, toLast.c_str(), mode == TRenameMode::Replace);
}

bool TLinuxPlatform::MoveBeneath(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                                 bool replace, bool notInUse) {
    SetLastFailedPath(std::string());
    TMoveEnds ends;
    if (!ends.Reach(fromFolder, fromName, toFolder, toName)) return false;
    const THandle &from = ends.From, &to = ends.To;
    const std::string &fromLast = ends.FromLast, &toLast = ends.ToLast;
    const std::string source = HeldPath(from.Fd, fromLast);
    std::vector<int> held;
    bool ok = true;
    if (notInUse) {
        std::set<std::pair<dev_t, ino_t>> seen;
        struct stat st {};
        ok = ::fstatat(from.Fd, fromLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             LockTreeForMove(source, st, held, seen);
    }
    if (ok && !RenameAt(from.Fd, fromLast.c_str(), to.Fd, toLast.c_str(), replace))
        ok = errno == EXDEV && MoveByCopy(*this, source, HeldPath(to.Fd, toLast));
    const int e = errno;
    for (int fd : held) ::close(fd);
    errno = e;
    return ok;
}

bool TLinuxPlatform::RemoveBeneath(int folder, const std::string& name) {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    if (parent.Fd < 0) return false;
    struct stat st {};
    if (::fstatat(parent.Fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return ::unlinkat(parent.Fd, last.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

namespace {

// Removes the name in the folder (a handle) and everything below it, reaching each folder
// from the handle of the one that holds it, never through a link.
bool RemoveTreeAt(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = OpenDirAt(folder, name, O_NOFOLLOW);
        if (!d) return false;
        // A read-only folder of this user's gives up its entries only while writable.
        if (!(st.st_mode & S_IWUSR) && st.st_uid == ::geteuid()) ::fchmod(::dirfd(d), (st.st_mode & 07777) | S_IWUSR);
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(d))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        bool ok = true;
        for (const auto& n : names) ok = RemoveTreeAt(::dirfd(d), n.c_str()) && ok;
        const int e = errno;
        ::closedir(d);
        errno = e;
        if (!ok) return false;
    }
    return ::unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

} // namespace

bool TLinuxPlatform::RemoveTreeBeneath(int folder, const std::string& name) {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    return parent.Fd >= 0 && RemoveTreeAt(parent.Fd, last.c_str());
}

namespace {

// What stands at a name beneath a folder held open, opened to name it only, never through
// a final link; st: its look.
THandle ObjectBeneath(int folder, const std::string& name, struct stat& st) {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    if (parent.Fd < 0) return THandle();
    THandle object(::openat(parent.Fd, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
    if (object.Fd >= 0 && ::fstat(object.Fd, &st) != 0) return THandle();
    return object;
}

} // namespace

bool TLinuxPlatform::SetAttributesBeneath(int folder, const std::string& name, uint32_t attributes) {
    struct stat st {};
    const THandle object = ObjectBeneath(folder, name, st);
    return object.Fd >= 0 && SetAttributesOf(object.Fd, st, attributes);
}

bool TLinuxPlatform::SetPermissionsBeneath(int folder, const std::string& name, const TPermissions& permissions) {
    struct stat st {};
    const THandle object = ObjectBeneath(folder, name, st);
    return object.Fd >= 0 && SetPermissionsOf(object.Fd, st, permissions);
}

bool TLinuxPlatform::SetTimesBeneath(int folder, const std::string& name, const TTimes& times) {
    std::string last;
    const THandle parent = ParentBeneath(folder, name, last);
    return parent.Fd >= 0 && SetTimesAt(parent.Fd, last.c_str(), times);
}

bool TLinuxPlatform::ListBeneath(int folder, const std::string& name, std::vector<std::string>& names) const {
    names.clear();
    const THandle at(OpenPathBeneath(folder, name, O_DIRECTORY, true), true);
    return at.Fd >= 0 && ListDirectoryIn(at.Fd, names);
}

// ---- settings store -------------------------------------------------------------------------

std::string TLinuxPlatform::RegistryFile() const {
    std::string named = EnvOr("ORVANE_REGISTRY", "");
    if (!named.empty()) return FromWorkingFolder(named);
    return EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config") + "/Orvane/registry.ini";
}

namespace {
TIniFile LoadRegistry(const std::string& file) {
    TIniFile ini;
    ini.LoadFromFile(file);
    return ini;
}

// For a write: false (errno why) when something stands at the store's path that cannot be
// read, which a write would otherwise replace with a store holding only what it writes.
// A missing store reads as empty.
bool LoadRegistryForWrite(const std::string& file, TIniFile& ini) {
    if (ini.LoadFromFile(file)) return true;
    const int err = errno;
    ini = TIniFile();
    errno = err;
    return err == ENOENT;
}
} // namespace

bool TLinuxPlatform::RegKeyExists(const std::string& key) {
    return LoadRegistry(RegistryFile()).SectionExists(key);
}

bool TLinuxPlatform::RegCreateKey(const std::string& key) {
    std::string file = RegistryFile();
    TIniFile ini;
    if (!LoadRegistryForWrite(file, ini)) return false;
    if (ini.SectionExists(key)) return true;
    ini.AddSection(key);
    return ini.SaveToFile(file);
}

std::optional<std::string> TLinuxPlatform::RegReadString(const std::string& key, const std::string& name) {
    return LoadRegistry(RegistryFile()).Value(key, name);
}

std::optional<int64_t> TLinuxPlatform::RegReadInteger(const std::string& key, const std::string& name) {
    auto v = RegReadString(key, name);
    if (!v) return std::nullopt;
    return ParseInteger(*v);
}

bool TLinuxPlatform::RegWriteString(const std::string& key, const std::string& name, const std::string& value) {
    std::string file = RegistryFile();
    TIniFile ini;
    if (!LoadRegistryForWrite(file, ini)) return false;
    if (!ini.SectionExists(key)) {
        errno = ENOENT;
        return false;
    }
    ini.WriteString(key, name, value);
    return ini.SaveToFile(file);
}

bool TLinuxPlatform::RegWriteInteger(const std::string& key, const std::string& name, int64_t value) {
    return RegWriteString(key, name, std::to_string(value));
}

bool TLinuxPlatform::RegValueExists(const std::string& key, const std::string& name) {
    return LoadRegistry(RegistryFile()).ValueExists(key, name);
}

bool TLinuxPlatform::RegDeleteValue(const std::string& key, const std::string& name) {
    std::string file = RegistryFile();
    TIniFile ini;
    if (!LoadRegistryForWrite(file, ini)) return false;
    if (!ini.DeleteKey(key, name)) {
        errno = ENOENT;
        return false;
    }
    return ini.SaveToFile(file);
}

// ---- named locks ------------------------------------------------------------------------------

namespace {

// The folder for locks when the session has none. It lies in the shared temporary folder,
// where anybody may have made it first. A TMPDIR that is no folder (a scheduler's stale
// setting) gives way to /tmp, so that the lock can still be taken and is the same lock
// other runs take.
std::string FallbackRuntimeFolder() {
    std::string tmp = EnvOr("TMPDIR", "/tmp");
    struct stat st {};
    if (tmp.empty() || tmp[0] != '/' || ::stat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) tmp = "/tmp";
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    return (tmp == "/" ? "" : tmp) + "/orvane-" + std::to_string(::getuid());
}

// 0 when the named locks may use dir, else the error number. A lock in a folder another
// user controls proves nothing (a planted lock would stop every run) and one he can open
// keeps this user's runs out, so the fallback must be a real folder of this user that
// nobody else can write to.
int RuntimeFolderProblem(const std::string& dir) {
    if (dir != FallbackRuntimeFolder()) return 0;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) return ErrorUnsafeFolder;
    return 0;
}

} // namespace

std::string TLinuxPlatform::RuntimeFolder() {
    std::string dir = EnvOr("XDG_RUNTIME_DIR", "");
    if (!dir.empty() && DirectoryExists(dir)) return dir;
    const std::string session = "/run/user/" + std::to_string(::getuid());
    struct stat st {};
    if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return session;
    dir = FallbackRuntimeFolder();
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1u;
}

bool HasBirthTime(const std::string& identity) {
    const size_t first = identity.find(':');
    return first != std::string::npos && identity.find(':', first + 1) != std::string::npos;
}

bool SameIdentity(const std::string& recorded, const std::string& now, int64_t bornBy) {
    if (recorded.empty() || now.empty()) return false;
    if (recorded == now) return true;
    // "device:inode" alone: the part of now before its birth time.
    if (recorded.find(':') == std::string::npos || HasBirthTime(recorded)) return false;
    if (now.size() <= recorded.size() || now.compare(0, recorded.size(), recorded) != 0 || now[recorded.size()] != ':')
        return false;
    return std::strtoll(now.c_str() + recorded.size() + 1, nullptr, 10) <= bornBy;
}

std::string SafeObjectName(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return safe;
}

std::string TLinuxPlatform::LockPath(const std::string& name) {
    return RuntimeFolder() + "/" + SafeObjectName(name) + ".lock";
}

int TLinuxPlatform::AcquireNamedLock(const std::string& name) {
    if (int problem = RuntimeFolderProblem(RuntimeFolder())) {
        errno = problem;
        return -1;
    }
    int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void TLinuxPlatform::ReleaseNamedLock(int handle) {
    if (handle >= 0) ::close(handle);
}

bool TLinuxPlatform::IsNamedLockHeld(const std::string& name) {
    if (RuntimeFolderProblem(RuntimeFolder()) != 0) return false;
    int fd = ::open(LockPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// ---- places ---------------------------------------------------------------------------------------

std::string TLinuxPlatform::ProgramFile() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

namespace {

#ifndef ORVNDBM_PKGLIBDIR_FROM_BIN
#define ORVNDBM_PKGLIBDIR_FROM_BIN "../lib/orvndbm"
#endif

// The private library folder of an installed program ("<prefix>/lib/orvndbm" beside
// "<prefix>/bin"); empty when the program runs from its build folder.
std::string InstalledLibraryFolder(const std::string& programDir) {
    std::string dir = programDir + "/" + ORVNDBM_PKGLIBDIR_FROM_BIN;
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : std::string();
}

} // namespace

std::string TLinuxPlatform::ProgramHome() {
    std::string home = EnvOr("ORVNDBM_HOME", "");
    if (!home.empty()) return FromWorkingFolder(home);
    std::string dir = DirName(ProgramFile());
    // An installed program never writes beside itself, even where it could (as root).
    if (!dir.empty() && InstalledLibraryFolder(dir).empty() && ::access(dir.c_str(), W_OK) == 0)
        return dir;
    std::string data = FromWorkingFolder(EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share") + "/Orvane");
    // What is missing on the way is made for this user alone (0700, as the user's data
    // folders are), whatever the umask: the start refuses a program home others may write,
    // and who may write a folder on the way may put another program home there.
    for (size_t at = data.find('/', 1);; at = data.find('/', at + 1)) {
        ::mkdir((at == std::string::npos ? data : data.substr(0, at)).c_str(), 0700);
        if (at == std::string::npos) break;
    }
    return data;
}

uint32_t TLinuxPlatform::CurrentUser() const { return ::geteuid(); }

std::string TLinuxPlatform::UserName(uint32_t user) const {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(user);
}

bool TLinuxPlatform::GroupHasOtherMembers(uint32_t group, uint32_t user) const {
    const std::string self = UserName(user);
    std::vector<char> buf(65536);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &gr, buf.data(), buf.size(), &found) == 0 && found) {
        for (char** m = found->gr_mem; m && *m; ++m)
            if (self != *m) return true;
    } else {
        // A group the system cannot describe: who is in it is unknown, so it may hold others.
        return true;
    }
    // Users whose primary group it is: a group that is somebody's private group lists
    // nobody as a member.
    bool other = false;
    struct passwd pw {};
    struct passwd* next = nullptr;
    ::setpwent();
    while (!other && ::getpwent_r(&pw, buf.data(), buf.size(), &next) == 0 && next)
        other = next->pw_gid == group && next->pw_uid != user;
    ::endpwent();
    return other;
}

std::string TLinuxPlatform::DocumentsFolder() {
    std::string home = HomeDir();
    std::string config = EnvOr("XDG_CONFIG_HOME", home + "/.config");
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (t.compare(0, key.size(), key) != 0) continue;
        std::string v = t.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
        if (!v.empty() && v[0] == '/') return v;
    }
    std::string docs = home + "/Documents";
    return DirectoryExists(docs) ? docs : std::string();
}

// ---- libraries ------------------------------------------------------------------------------------

void* TLinuxPlatform::LoadLibrary(const std::string& name) {
    // Beside the program first, then the installed program's private folder, then the
    // system's search path.
    const std::string programDir = DirName(ProgramFile());
    void* h = nullptr;
    std::string local = programDir + "/" + name;
    if (FileExists(local)) h = ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::string installed = InstalledLibraryFolder(programDir);
        if (!installed.empty() && FileExists(installed + "/" + name))
            h = ::dlopen((installed + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!h) h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    return h;
}

void* TLinuxPlatform::GetProcAddress(void* library, const std::string& symbol) {
    return library ? ::dlsym(library, symbol.c_str()) : nullptr;
}

void TLinuxPlatform::FreeLibrary(void* library) {
    if (library) ::dlclose(library);
}

// ---- the platform in force, dates ---------------------------------------------------------------

namespace {
TLinuxPlatform& DefaultPlatform() {
    static TLinuxPlatform p;
    return p;
}
TPlatform* CurrentPlatform = nullptr;
} // namespace

TPlatform& Platform() { return CurrentPlatform ? *CurrentPlatform : DefaultPlatform(); }

TPlatform* SetPlatform(TPlatform* platform) {
    TPlatform* old = &Platform();
    CurrentPlatform = platform;
    return old;
}

uint32_t UnixToDosDateTime(int64_t unixSeconds) {
    time_t t = time_t(unixSeconds);
    struct tm lt {};
    localtime_r(&t, &lt);
    int year = lt.tm_year + 1900;
    if (year < 1980) return 0x00210000u; // 1980-01-01 00:00, the earliest DOS date
    if (year > 2107) year = 2107;
    uint32_t date = uint32_t(((year - 1980) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
    uint32_t tim = uint32_t((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
    return (date << 16) | tim;
}

namespace {

int64_t ConvertDosDateTime(uint32_t dos) {
    uint32_t date = dos >> 16, tim = dos & 0xFFFF;
    struct tm lt {};
    lt.tm_year = int((date >> 9) & 0x7F) + 80;
    lt.tm_mon = int((date >> 5) & 0x0F) - 1;
    lt.tm_mday = int(date & 0x1F);
    lt.tm_hour = int((tim >> 11) & 0x1F);
    lt.tm_min = int((tim >> 5) & 0x3F);
    lt.tm_sec = int(tim & 0x1F) * 2;
    lt.tm_isdst = -1;
    if (lt.tm_mon < 0) lt.tm_mon = 0;
    if (lt.tm_mday == 0) lt.tm_mday = 1;
    // mktime looks at the zone file again at every call when TZ is unset (a restore converts
    // one date per file), localtime_r only at its first. The local time is read as if it
    // were UTC and the zone's offset taken from localtime_r; where that offset changes
    // within a day of it (a daylight-saving switch), or the fields are out of range (which
    // mktime carries over), mktime decides as before.
    const int64_t asUtc = DaysFromCivil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) * 86400 +
                          int64_t(lt.tm_hour) * 3600 + int64_t(lt.tm_min) * 60 + lt.tm_sec;
    const time_t before = time_t(asUtc - 86400), after = time_t(asUtc + 86400);
    struct tm a {}, b {}, r {};
    if (localtime_r(&before, &a) && localtime_r(&after, &b) && a.tm_gmtoff == b.tm_gmtoff) {
        const time_t t = time_t(asUtc - a.tm_gmtoff);
        if (localtime_r(&t, &r) && r.tm_gmtoff == a.tm_gmtoff && r.tm_year == lt.tm_year && r.tm_mon == lt.tm_mon &&
            r.tm_mday == lt.tm_mday && r.tm_hour == lt.tm_hour && r.tm_min == lt.tm_min && r.tm_sec == lt.tm_sec)
            return int64_t(t);
    }
    return int64_t(mktime(&lt));
}

} // namespace

int64_t DosDateTimeToUnix(uint32_t dos) {
    // A restore converts each file's date several times, and many files share one: the last
    // conversion is kept, for the zone it was made in.
    thread_local struct {
        bool Valid = false;
        uint32_t Dos = 0;
        int64_t Unix = 0;
        bool ZoneSet = false;
        std::string Zone;
    } last;
    const char* zone = std::getenv("TZ");
    if (last.Valid && last.Dos == dos && last.ZoneSet == (zone != nullptr) && (!zone || last.Zone == zone))
        return last.Unix;
    last.Unix = ConvertDosDateTime(dos);
    last.Dos = dos;
    last.ZoneSet = zone != nullptr;
    last.Zone = zone ? zone : "";
    last.Valid = true;
    return last.Unix;
}


// ---- moves between file systems ------------------------------------------------------------------

namespace {

thread_local std::string FailedPath;

// Removes a source that has been copied, the deepest entries first; a link is removed, not
// followed.
bool RemoveCopied(TPlatform& p, const std::string& path) {
    if (p.IsSymbolicLink(path) || !p.DirectoryExists(path)) {
        if (p.DeleteFile(path)) return true;
        return FailAt(path);
    }
    // A read-only folder gives up its entries only while writable; one whose removal stops
    // gets its mode back, as its copy has it.
    const auto before = p.GetPermissions(path);
    const bool readOnly = before && !(before->Mode & 0200);
    if (readOnly) {
        TPlatform::TPermissions writable = *before;
        writable.Mode |= 0200;
        if (!p.SetPermissions(path, writable)) return FailAt(path);
    }
    auto stop = [&] {
        if (readOnly) {
            const int error = p.LastError();
            p.SetPermissions(path, *before);
            p.SetLastError(error);
        }
        return false;
    };
    std::vector<std::string> names;
    if (!p.ListDirectory(path, names)) return FailAt(path) || stop();
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        if (!RemoveCopied(p, path + "/" + n)) return stop();
    return p.RemoveDirectory(path) || FailAt(path) || stop();
}

} // namespace

std::string LastFailedPath() { return FailedPath; }
void SetLastFailedPath(const std::string& path) { FailedPath = path; }

bool MoveByCopy(TPlatform& p, const std::string& source, const std::string& target) {
    SetLastFailedPath(std::string());
    if (p.FileIdentity(source).empty()) {
        p.SetLastError(ENOENT);
        return false;
    }
    // A file or link goes in one step: when that fails, it is still whole where it was.
    const bool single = p.IsSymbolicLink(source) || !p.DirectoryExists(source);
    if (!p.CopyTree(source, target)) return false;
    if (RemoveCopied(p, source)) {
        SetLastFailedPath(std::string());
        return true;
    }
    if (single) {
        // Its copy is then only a duplicate: it goes, and nothing has moved.
        const int error = p.LastError();
        const std::string failed = LastFailedPath();
        p.DeleteFile(target);
        p.SetLastError(error);
        SetLastFailedPath(failed);
    }
    return false;
}
