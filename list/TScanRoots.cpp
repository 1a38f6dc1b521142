/*
 * Turns the text of a mount table into the top folders to offer. ParseMountTable splits and
 * decodes the lines, ScanRoots filters, classifies and sorts the mounts, and DisplayName cleans
 * the names shown while Path keeps the real bytes. The tests in ScanRoots depend on their order:
 * moving one can change which mounts appear or which kind they get. Paths and types are compared
 * as text, so links are not resolved.
 */
#include "list/TScanRoots.h"

#include <algorithm>
#include <set>

namespace {

// The slash test keeps /runner out of /run, while the folder itself counts as under it. The folder
// must be given without a trailing slash.
bool Under(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

std::string Decode(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A first digit of at most 3 keeps the value within a byte: \377 is 3*64+7*8+7=255, and
        // \040 is 4*8=32. Anything else stays literal, and the single pass means a decoded
        // backslash does not start another escape.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

const std::set<std::string>& NetworkTypes() {
    static const std::set<std::string> types = {"nfs",  "nfs4",      "cifs",     "smb3",      "smbfs",
                                                "9p",   "davfs",     "ncpfs",    "afs",       "ceph",
                                                "glusterfs", "fuse.sshfs", "fuse.rclone", "fuse.smbnetfs",
                                                "fuse.curlftpfs"};
    return types;
}

// File systems that hold no user's files: the kernel's, memory-backed ones, package and
// container images.
const std::set<std::string>& SystemTypes() {
    static const std::set<std::string> types = {
        "proc",    "sysfs",      "devtmpfs",  "devpts",   "tmpfs",     "ramfs",    "cgroup",
        "cgroup2", "securityfs", "pstore",    "efivarfs", "bpf",       "debugfs",  "tracefs",
        "configfs", "fusectl",   "mqueue",    "hugetlbfs", "autofs",   "binfmt_misc", "squashfs",
        "overlay", "nsfs",       "rpc_pipefs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal",
        "fuse.lxcfs", "fuse.snapfuse", "nfsd", "rootfs"};
    return types;
}

std::string LastPart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.empty() ? path : last;
}

} // namespace

std::vector<TMountEntry> ParseMountTable(const std::string& text) {
    std::vector<TMountEntry> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        size_t p = start;
        // Splits before decoding, because an encoded blank such as \040 must not separate fields.
        // Columns after the third are not read.
        while (p < end && fields.size() < 3) {
            while (p < end && (text[p] == ' ' || text[p] == '\t')) ++p;
            size_t q = p;
            while (q < end && text[q] != ' ' && text[q] != '\t') ++q;
            if (q > p) fields.push_back(text.substr(p, q - p));
            p = q;
        }
        if (fields.size() == 3) out.push_back({Decode(fields[0]), Decode(fields[1]), fields[2]});
        start = end + 1;
    }
    return out;
}

bool IsSystemFolder(const std::string& path) {
    for (const char* kernel : {"/proc", "/sys", "/dev"})
        if (Under(path, kernel)) return true;
    // /run itself is no system folder here, so a walk can still reach /run/media; ScanRoots drops
    // it with a test of its own.
    return Under(path, "/run") && path != "/run" && !Under(path, "/run/media");
}

std::vector<TScanRoot> ScanRoots(const std::vector<TMountEntry>& mounts, const std::string& home) {
    std::vector<TScanRoot> roots;
    roots.push_back({"/", "/", TScanRoot::System});
    // The home folder's path is long and said once by its tool tip; the name stays short.
    if (!home.empty() && home != "/") roots.push_back({home, "Home", TScanRoot::Home});

    std::set<std::string> seen;
    std::vector<TScanRoot> volumes;
    for (const TMountEntry& m : mounts) {
        const std::string& point = m.MountPoint;
        if (point.empty() || point[0] != '/' || point == "/" || point == home) continue;
        // Mount points are absolute and clean; anything else is no place to offer.
        if (point.back() == '/' || point.find("//") != std::string::npos ||
            point.find("/./") != std::string::npos || point.find("/../") != std::string::npos ||
            (point.size() >= 3 && point.compare(point.size() - 3, 3, "/..") == 0) ||
            (point.size() >= 2 && point.compare(point.size() - 2, 2, "/.") == 0))
            continue;
        if (IsSystemFolder(point) || point == "/run") continue;
        if (Under(point, "/boot") || Under(point, "/snap") || Under(point, "/var/lib") || Under(point, "/var/snap"))
            continue;
        // Tested before the places below, so a tmpfs is left out even under /media or /mnt.
        if (SystemTypes().count(m.Type)) continue;
        // Place goes before type: an nfs mount under /media is Removable. Type goes before source,
        // because a cifs source such as //server/share also starts with a slash and would
        // otherwise become a Volume.
        TScanRoot::TKind kind;
        if (Under(point, "/media") || Under(point, "/run/media"))
            kind = TScanRoot::Removable;
        else if (NetworkTypes().count(m.Type))
            kind = TScanRoot::Network;
        else if ((!m.Source.empty() && m.Source[0] == '/') || Under(point, "/mnt"))
            kind = TScanRoot::Volume;
        else
            continue;
        // Only accepted mounts are remembered, so a rejected one does not block a later mount at
        // the same point; of two accepted ones the first sets the kind.
        if (!seen.insert(point).second) continue;
        volumes.push_back({point, DisplayName(LastPart(point)) + " (" + DisplayName(point) + ")", kind});
    }
    // Sorts the volumes alone, so / and the home folder stay in front.
    std::sort(volumes.begin(), volumes.end(),
              [](const TScanRoot& a, const TScanRoot& b) { return a.Path < b.Path; });
    roots.insert(roots.end(), volumes.begin(), volumes.end());
    return roots;
}

std::string DisplayName(const std::string& name) {
    std::string out = name;
    // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, and would
    // turn into "?".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}
