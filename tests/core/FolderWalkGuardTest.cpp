#include "core/TFolderWalkGuard.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

dev_t DeviceOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

} // namespace

// Which folders a walk from a data folder enters, asked in the order of the rows.
TEST(FolderWalkGuard, EntersEachFolderOnceAndNeverTheKernelsFolders) {
    TTestInstall inst;
    const std::string root = inst.Path("walk");
    std::filesystem::create_directories(root + "/real/deep");
    std::filesystem::create_directories(root + "/other");
    ASSERT_EQ(symlink("real", (root + "/toreal").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/real/up").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self", (root + "/self").c_str()), 0);
    ASSERT_EQ(symlink("/dev", (root + "/dev").c_str()), 0);
    ASSERT_EQ(symlink("/sys/kernel", (root + "/kernel").c_str()), 0);

    const std::string kernel = "it belongs to the system's /proc, /sys or /dev";
    const std::string twice = "it was searched already (a link leads to it)";
    struct Row {
        std::string Folder;
        std::string Why; // empty: entered
    };
    std::vector<Row> rows = {
        {root, twice},                  // the root counts as entered
        {root + "/real", ""},
        {root + "/toreal", twice},      // the same folder through a link
        {root + "/real/up", twice},     // a link back up the tree
        {root + "/real/deep", ""},
        {root + "/real/deep/", twice},  // however it is spelled
        {root + "/other", ""},
        {root + "/self", kernel},       // from /proc/self, "root" leads to the whole system
        {root + "/dev", kernel},
        {root + "/kernel", kernel},
        {"/proc", kernel},
        {"/sys", kernel},
        {"/dev", kernel},
        {root + "/missing", ""},        // let through: listing it tells
    };
    // Mounts below the kernel's folders are their own file systems.
    for (const char* mount : {"/dev/shm", "/dev/pts", "/sys/fs/cgroup", "/proc/sys/fs/binfmt_misc"})
        if (IsFolder(mount)) rows.push_back({mount, kernel});

    TFolderWalkGuard guard(root);
    // The same answers from what a walk that has the folder open already knows.
    TFolderWalkGuard known(root);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Folder);
        std::string why;
        EXPECT_EQ(guard.Enter(row.Folder, why), row.Why.empty());
        EXPECT_EQ(why, row.Why);
        const std::string id = Platform().FolderIdentity(row.Folder);
        if (id.empty()) continue;
        std::string whyKnown;
        EXPECT_EQ(known.Enter(id, Platform().ResolveLinks(row.Folder), whyKnown), row.Why.empty());
        EXPECT_EQ(whyKnown, row.Why);
    }
}

// Bound to one file system, the walk stays on the root's device.
TEST(FolderWalkGuard, OneFileSystemStaysOnTheRootsDevice) {
    TTestInstall inst;
    const std::string root = inst.Path("walk");
    std::filesystem::create_directories(root + "/sub");
    std::string elsewhere;
    for (const char* candidate : {"/run", "/tmp", "/var/tmp", "/home", "/boot", "/"})
        if (IsFolder(candidate) && DeviceOf(candidate) != DeviceOf(root)) {
            elsewhere = candidate;
            break;
        }
    if (elsewhere.empty()) GTEST_SKIP() << "no folder on another file system than " << root;
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/away").c_str()), 0);
    std::string why;
    TFolderWalkGuard bound(root, true);
    EXPECT_TRUE(bound.Enter(root + "/sub", why)) << why;
    EXPECT_FALSE(bound.Enter(root + "/away", why));
    EXPECT_EQ(why, "it is on another file system");
    TFolderWalkGuard free(root);
    EXPECT_TRUE(free.Enter(root + "/away", why)) << why;
}
