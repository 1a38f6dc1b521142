/*
 * Lists a folder through a handle that is checked before use: Open takes the handle, looks at what
 * it refers to and wraps it in a directory stream, which Next reads until Close or the destructor
 * ends it. The stream is held as an untyped pointer, null while nothing is open. The static
 * functions share no state with it and answer single questions about paths and devices.
 */
#include "platform/TFolderReader.h"

#include "platform/TPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

TFolderReader::~TFolderReader() { Close(); }

bool TFolderReader::Open(const std::string& path, bool followLink) {
    Close();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    if (!followLink) flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return false;
    const auto look = Platform().LookAt(fd);
    if (!look || look->Kind != TPlatform::TLook::Folder) {
        ::close(fd);
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // From here the stream owns fd, and closedir in Close ends both. Close leaves FIdentity as it
    // was, so it describes an open folder only while IsOpen() is true.
    FDir = dir;
    FIdentity = look->Identity;
    return true;
}

void TFolderReader::Close() {
    if (FDir) ::closedir(static_cast<DIR*>(FDir));
    FDir = nullptr;
}

bool TFolderReader::Next(std::string& name, TKind& kind) {
    if (!FDir) return false;
    DIR* dir = static_cast<DIR*>(FDir);
    for (;;) {
        // readdir returns null both at the end and on failure, but sets errno only on failure.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) return false;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        name.assign(n);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill in the kind: ask for this entry alone.
            struct stat st {};
            if (::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                kind = TKind::Other; // vanished meanwhile
                return true;
            }
            // DT_FIFO stands for every remaining kind here; the next step turns it into Other.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        kind = type == DT_DIR ? TKind::Folder : type == DT_REG ? TKind::File : type == DT_LNK ? TKind::Link : TKind::Other;
        return true;
    }
}

std::string TFolderReader::MountTable() {
    std::ifstream in("/proc/self/mounts", std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TFolderReader::MountPointOf(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string p = real;
    std::free(real);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::string();
    const dev_t device = st.st_dev;
    // With "/" on one device and "/data" on another, "/data/a" is shortened to "/data" and stays
    // there. For "/data" the last slash is at 0, so its parent is written out as "/" instead of an
    // empty string.
    while (p != "/") {
        size_t slash = p.find_last_of('/');
        std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
        struct stat ps {};
        if (::stat(parent.c_str(), &ps) != 0 || ps.st_dev != device) break;
        p = parent;
    }
    return p;
}

std::string TFolderReader::HomeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) : std::string("/");
}

int64_t TFolderReader::DeviceOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_dev);
}

bool TFolderReader::IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
