// The scan for archives: the walk over prepared trees (links, loops, excluded and system
// folders, unreadable folders, odd names, a tree that changes meanwhile), the list's use
// of it, and the top folders of the scan dialog from odd mount tables.
#include "core/TInstallPaths.h"
#include "list/ListTestSupport.h"
#include "list/TArchiveWalk.h"
#include "list/TBackupFileList.h"
#include "list/TScanRoots.h"
#include "platform/TPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct ScanFixture : ::testing::Test {
    TTestInstall Inst;
    TRecordingUI Ui;
    TBackupFileList List;
    std::string Tree;

    void SetUp() override { Tree = Inst.Path("tree"); }
    std::string In(const std::string& rel) const { return Tree + "/" + rel; }
    void Touch(const std::string& rel) { WriteTextFile(In(rel), "not an archive but named as one"); }

    // What a walk from the folders reports, sorted.
    std::vector<std::string> Walk(const std::vector<std::string>& folders, std::vector<std::string> excluded = {},
                                  bool* aborted = nullptr) {
        TArchiveWalk walk(std::move(excluded), aborted);
        std::vector<std::string> found;
        walk.OnArchive = [&](const std::string& p) {
            found.push_back(p);
            return true;
        };
        for (const auto& f : folders) walk.Walk(f);
        EXPECT_EQ(walk.Found(), found.size());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (size_t r = 0; r < List.Count(); ++r) out.push_back(List.FileName(r));
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace

TEST(ArchiveWalk, ArchiveNamesIgnoreTheLetterCaseOfTheExtensionOnly) {
    struct {
        const char* Name;
        bool Archive;
    } rows[] = {{"a.qkp", true},      {"A.QKP", true},    {"b.QkP", true},      {".qkp", true},
                {"a.qkp.bak", false}, {"a.qkpx", false},  {"aqkp", false},      {"a.qk", false},
                {"qkp", false},       {"a.q\xC4\xB8p", false}, {"a.QKP ", false}};
    for (const auto& r : rows) EXPECT_EQ(TArchiveWalk::IsArchiveName(r.Name), r.Archive) << r.Name;
}

TEST(ArchiveWalk, SystemFoldersAreKeptOut) {
    struct {
        const char* Path;
        bool System;
    } rows[] = {{"/proc", true},         {"/proc/1/root", true},   {"/sys", true},           {"/dev", true},
                {"/dev/shm", true},      {"/run/user/0", true},    {"/run/lock", true},      {"/run", false},
                {"/run/media", false},   {"/run/media/u/USB", false}, {"/procx", false},     {"/devices", false},
                {"/home/u/proc", false}, {"/runner", false},       {"/run/mediax", true},    {"/", false}};
    for (const auto& r : rows) EXPECT_EQ(IsSystemFolder(r.Path), r.System) << r.Path;
    // A walk started there finds nothing and reads nothing.
    TArchiveWalk walk({}, nullptr);
    for (const char* f : {"/proc", "/sys/kernel", "/dev", "/run/user"}) walk.Walk(f);
    EXPECT_EQ(walk.FoldersEntered(), 0u);

    // A walk started through a link to "/" meets /run under another name: it enters /run
    // itself but nothing below it (everything else below "/" and /run/media are excluded).
    ASSERT_TRUE(fs::is_directory("/run/lock")) << "this system has no /run to walk past";
    char tmpl[] = "/tmp/orv-runlink-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string link = std::string(tmpl) + "/slash";
    fs::create_directory_symlink("/", link);
    std::vector<std::string> excluded = {link + "/run/media"};
    for (const auto& e : fs::directory_iterator("/"))
        if (e.path().filename() != "run") excluded.push_back(link + "/" + e.path().filename().string());
    TArchiveWalk throughLink(excluded, nullptr);
    throughLink.Walk(link);
    fs::remove_all(tmpl);
    EXPECT_EQ(throughLink.FoldersEntered(), 2u); // the link's "/" and /run
}

TEST_F(ScanFixture, WalkFindsArchivesByExactPathAndKeepsOutOfLinksLoopsAndExclusions) {
    Touch("a/one.qkp");
    Touch("a/B/two.QKP");
    Touch("a/B/notes.qkp.txt");
    Touch("Caps Folder/Mixed.Qkp");
    Touch("excluded/three.qkp");
    Touch("excludedX/four.qkp"); // a sibling whose name begins with the excluded one's
    Touch("new\nline/five.qkp");
    Touch("outside/six.qkp");
    fs::create_directories(In("d.qkp"));  // a folder named as an archive: entered, not listed
    Touch("d.qkp/seven.qkp");
    ASSERT_EQ(::mkfifo(In("a/fifo.qkp").c_str(), 0600), 0); // would block a reader for ever
    fs::create_directory_symlink(Tree, In("a/loop"));         // a loop
    fs::create_directory_symlink(In("outside"), In("a/linked"));
    fs::create_symlink(In("outside/six.qkp"), In("a/link-to-file.qkp"));
    fs::create_symlink(In("a/fifo.qkp"), In("a/link-to-fifo.qkp"));
    fs::create_symlink(In("nowhere"), In("a/dangling.qkp"));
    fs::create_symlink("/dev/null", In("a/device.qkp")); // a device reads for ever too
    // Deep: more levels than any fixed depth limit would allow.
    std::string deep = "deep";
    for (int i = 0; i < 80; ++i) deep += "/d";
    Touch(deep + "/eight.qkp");

    auto found = Walk({Tree}, {In("excluded"), In("outside")});
    std::vector<std::string> want = {In("Caps Folder/Mixed.Qkp"), In("a/B/two.QKP"), In("a/link-to-file.qkp"),
                                     In("a/one.qkp"),             In("d.qkp/seven.qkp"), In(deep + "/eight.qkp"),
                                     In("excludedX/four.qkp"),    In("new\nline/five.qkp")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);

    // The same folder reached twice in one scan (a second start inside the first, a start
    // through a link) is read once.
    fs::create_directory_symlink(In("a"), Inst.Path("link-to-a"));
    TArchiveWalk walk({}, nullptr);
    size_t reported = 0;
    walk.OnArchive = [&](const std::string&) { return ++reported, true; };
    walk.Walk(In("a"));
    const size_t entered = walk.FoldersEntered();
    walk.Walk(Inst.Path("link-to-a"));
    walk.Walk(In("a/B"));
    EXPECT_EQ(walk.FoldersEntered(), entered);
    EXPECT_EQ(reported, 3u); // one.qkp, link-to-file.qkp, B/two.QKP
    // A walk may start in a folder that is a link (the user ticked it).
    EXPECT_EQ(Walk({Inst.Path("link-to-a")}).size(), 3u);
    // A trailing separator names the same folder.
    EXPECT_EQ(Walk({Tree + "/a/"}).size(), 3u);
}

TEST_F(ScanFixture, UnreadableFoldersAreSkippedSilently) {
    // Root reads every folder, so the walk runs in a child process as an ordinary user
    // when the test runs as root; the tree is made readable for that user.
    char tmpl[] = "/tmp/orv-unreadable-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    ::chmod(top.c_str(), 0755);
    for (const char* f : {"a", "b-closed", "b-closed/in", "c"}) fs::create_directories(top + "/" + f);
    for (const char* f : {"a/1.qkp", "b-closed/2.qkp", "b-closed/in/3.qkp", "c/4.qkp"})
        WriteTextFile(top + "/" + f, "x");
    for (const auto& e : fs::recursive_directory_iterator(top))
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod((top + "/b-closed").c_str(), 0000);

    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFd[0]);
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
        }
        TArchiveWalk walk({}, nullptr);
        std::string out;
        walk.OnArchive = [&](const std::string& p) {
            out += p + "\n";
            return true;
        };
        walk.Walk(top);
        (void)!::write(pipeFd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod((top + "/b-closed").c_str(), 0755);
    fs::remove_all(top);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "could not become an ordinary user";
    EXPECT_EQ(got, top + "/a/1.qkp\n" + top + "/c/4.qkp\n");
}

TEST_F(ScanFixture, ListAddsWithTheKeepMarkRefreshesListedOnesAndStoresExactPaths) {
    std::string listed = MakeArchive(In("Sub/Listed.qkp"), "old comment");
    MakeArchive(In("Sub/Other.QKP"), "other");
    Touch("Sub/broken.qkp");
    List.AddFile(listed, false);
    // The archive changes on disk before the scan.
    MakeArchive(listed, "new comment");
    EXPECT_EQ(List.ScanFolder(Tree, {}), 3u);
    EXPECT_EQ(Names(), (std::vector<std::string>{In("Sub/Listed.qkp"), In("Sub/Other.QKP"), In("Sub/broken.qkp")}));
    int r = List.FindExact(listed);
    ASSERT_GE(r, 0);
    EXPECT_FALSE(List.IsParked(size_t(r))); // its own mark stays
    EXPECT_EQ(List.Table().AsString(size_t(r), "Comments"), "new comment");
    int o = List.FindExact(In("Sub/Other.QKP"));
    ASSERT_GE(o, 0);
    EXPECT_TRUE(List.IsParked(size_t(o)));
    int b = List.FindExact(In("Sub/broken.qkp"));
    ASSERT_GE(b, 0);
    EXPECT_TRUE(List.HasError(size_t(b))); // listed, marked invalid
    // A second scan adds nothing.
    EXPECT_EQ(List.ScanFolder(Tree, {}), 3u);
    EXPECT_EQ(List.Count(), 3u);
    // A folder of another letter case is another folder on this system.
    EXPECT_EQ(List.ScanFolder(In("sub"), {}), 0u);

    // Names the list cannot keep are left out and the scan goes on: a backslash (the list
    // reads it as a folder separator, so "x\y.qkp" would stand for x/y.qkp) and a path
    // longer than the list stores (the list could not be saved any more). A name that is
    // no UTF-8 is listed and stored byte for byte.
    MakeArchive(In("Odd/x\\y.qkp"), "backslash");
    MakeArchive(In("Odd/x/y.qkp"), "the file the backslash name would stand for");
    std::string longFolder = In("Odd/long");
    while (longFolder.size() < 1100) longFolder += "/" + std::string(100, 'l');
    MakeArchive(longFolder + "/long.qkp", "long");
    const std::string badUtf8 = In("Odd/bad\xFF\xFE name.qkp");
    MakeArchive(badUtf8, "not UTF-8");
    EXPECT_EQ(List.ScanFolder(In("Odd"), {}), 2u);
    EXPECT_EQ(Names(), (std::vector<std::string>{In("Odd/bad\xFF\xFE name.qkp"), In("Odd/x/y.qkp"),
                                                 In("Sub/Listed.qkp"), In("Sub/Other.QKP"), In("Sub/broken.qkp")}));
    ASSERT_NO_THROW(List.SaveFileList());
    TBackupFileList loaded;
    loaded.LoadFileList(TBackupFileList::ListFilePath());
    EXPECT_EQ(loaded.Count(), 5u);
    EXPECT_GE(loaded.FindExact(badUtf8), 0);
}

TEST_F(ScanFixture, AbortKeepsWhatWasFoundAndStopsSoon) {
    for (int i = 0; i < 6; ++i) MakeArchive(In("f" + std::to_string(i) + "/a.qkp"), "a");
    bool aborted = false;
    TArchiveWalk walk({}, &aborted);
    size_t ticks = 0;
    walk.OnTick = [&](const std::string&, size_t found) {
        ++ticks;
        if (found >= 2) aborted = true; // the user's Cancel, seen at the next event pass
    };
    List.ScanFolders(walk, {Tree});
    EXPECT_EQ(walk.Found(), 2u);
    EXPECT_EQ(List.Count(), 2u);
    EXPECT_GT(ticks, 0u);
    // A stopped walk starts no other folder.
    walk.Walk(In("f5"));
    EXPECT_EQ(List.Count(), 2u);
}

TEST_F(ScanFixture, TreeChangingDuringTheWalk) {
    Touch("a/1.qkp");
    Touch("b/2.qkp");
    Touch("c/3.qkp");
    Touch("c/gone.qkp");
    Touch("outside/4.qkp");
    TArchiveWalk walk({}, nullptr);
    std::vector<std::string> found;
    walk.OnArchive = [&](const std::string& p) {
        found.push_back(p);
        if (p == In("a/1.qkp")) {
            // While the walk is in "a": "b" becomes a link to another tree, and an archive
            // of "c" goes.
            fs::remove_all(In("b"));
            fs::create_directory_symlink(In("outside"), In("b"));
            fs::remove(In("c/gone.qkp"));
            fs::remove_all(In("e")); // a whole folder, read after "a", goes
        }
        return true;
    };
    walk.Walk(Tree + "/a");
    walk.Walk(Tree + "/b");
    // The start folder may be a link; "b" was replaced, so it is followed here ...
    EXPECT_EQ(found.back(), In("b/4.qkp"));
    found.clear();
    // ... but not when it is met inside the walk, also when it was still a folder as its
    // parent was read: "b" is a folder again, and becomes the link while "a" is walked.
    fs::remove(In("b"));
    Touch("b/2.qkp");
    Touch("e/5.qkp");
    Touch("e/f/6.qkp");
    TArchiveWalk second({In("outside")}, nullptr);
    second.OnArchive = walk.OnArchive;
    second.Walk(Tree);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{In("a/1.qkp"), In("c/3.qkp")}));

    // Through the list: an archive deleted between reading its folder and adding it is no
    // failure.
    Touch("d/vanishing.qkp");
    MakeArchive(In("d/x-stays.qkp"), "stays");
    TArchiveWalk third({}, nullptr);
    third.OnTick = [&](const std::string& folder, size_t) {
        if (folder == In("d")) fs::remove(In("d/vanishing.qkp"));
    };
    third.TickInterval = std::chrono::milliseconds(0);
    EXPECT_NO_THROW(List.ScanFolders(third, {In("d")}));
    EXPECT_EQ(Names(), (std::vector<std::string>{In("d/x-stays.qkp")}));
}

TEST_F(ScanFixture, HugeFolderLetsEventsThroughWhileItIsRead) {
    fs::create_directories(In("huge"));
    for (int i = 0; i < 3000; ++i) {
        int fd = ::open(In("huge/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    bool aborted = false;
    TArchiveWalk walk({}, &aborted);
    walk.TickInterval = std::chrono::milliseconds(0);
    std::set<std::string> folders;
    size_t ticks = 0;
    walk.OnTick = [&](const std::string& folder, size_t) {
        folders.insert(folder);
        if (++ticks == 50) aborted = true;
    };
    walk.Walk(In("huge"));
    // Events went through every few entries inside the one folder, and Cancel stopped it
    // there.
    EXPECT_EQ(ticks, 50u);
    EXPECT_EQ(folders, (std::set<std::string>{In("huge")}));
}

TEST_F(ScanFixture, TreeDeeperThanAPathCanName) {
    // 4,000 levels: the deepest folders have paths longer than the system opens. The walk
    // reads what it can name, without running out of stack or file handles; the list
    // takes only what it can store.
    char tmpl[] = "/tmp/orv-deep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    int fd = ::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = top;
    std::vector<std::string> reachable;
    for (int level = 1; level <= 4000 && fd >= 0; ++level) {
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += "/d";
        if (level == 10 || level == 700 || level == 4000) {
            ::close(::openat(fd, "a.qkp", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            if (level != 4000) reachable.push_back(path + "/a.qkp");
        }
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(Walk({top}), reachable);
    EXPECT_EQ(List.ScanFolder(top, {}), 1u);
    EXPECT_EQ(Names(), (std::vector<std::string>{reachable[0]}));
    EXPECT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

TEST_F(ScanFixture, FirstStartScanReadsTheBackupFolderWithOneFileSystem) {
    // Only the device rule's own side is shown here: a second file system below the
    // backup folder needs a mount, which a test cannot make.
    const std::string backup = List.BackupFolder();
    MakeArchive(backup + "/in/a.qkp", "a");
    TArchiveWalk walk({}, nullptr);
    walk.OneFileSystem = true;
    std::vector<std::string> found;
    walk.OnArchive = [&](const std::string& p) { return found.push_back(p), true; };
    walk.Walk(backup);
    EXPECT_EQ(found, (std::vector<std::string>{backup + "/in/a.qkp"}));
}

TEST(ScanRoots, OddMountTables) {
    const std::string table =
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sda2 /home/u ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "tmpfs /run/user/1000 tmpfs rw 0 0\n"
        "gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse rw 0 0\n"
        "/dev/sdb1 /run/media/u/USB\\040STICK vfat rw 0 0\n"
        "/dev/sdc1 /media/u/new\\012line ext4 rw 0 0\n"
        "/dev/sdc2 /media/u/back\\134slash ext4 rw 0 0\n"
        "server:/export /srv/share nfs4 rw 0 0\n"
        "//nas/backup /mnt/nas cifs rw 0 0\n"
        "/dev/loop3 /snap/core/123 squashfs ro 0 0\n"
        "/dev/sda3 /boot/efi vfat rw 0 0\n"
        "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
        "/dev/sdd1 /data xfs rw 0 0\n"
        "/dev/sdd1 /data xfs rw 0 0\n"
        "none relative ext4 rw 0 0\n"
        "/dev/sde1 /mnt/../etc ext4 rw 0 0\n"
        "short line\n"
        "\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "sshfs#me@host: /home/u/remote fuse.sshfs rw 0 0\n"
        "/dev/sdf1 /dev/shm/x ext4 rw 0 0\n"
        "/dev/sdg1 /proc/x ext4 rw 0 0\n"
        "/dev/sdh1 /odd\\777name ext4 rw 0 0";  // no final line break, a bad escape kept
    auto mounts = ParseMountTable(table);
    EXPECT_EQ(mounts[7].MountPoint, "/run/media/u/USB STICK");
    EXPECT_EQ(mounts[8].MountPoint, "/media/u/new\nline");
    EXPECT_EQ(mounts[9].MountPoint, "/media/u/back\\slash");
    auto roots = ScanRoots(mounts, "/home/u");
    std::vector<std::string> paths, names;
    for (const auto& r : roots) {
        paths.push_back(r.Path);
        names.push_back(r.Name);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/home/u", "/data", "/home/u/remote", "/media/u/back\\slash",
                                               "/media/u/new\nline", "/mnt/nas", "/odd\\777name",
                                               "/run/media/u/USB STICK", "/srv/share"}));
    EXPECT_EQ(names[5], "new?line (/media/u/new?line)");
    EXPECT_EQ(roots[1].Kind, TScanRoot::Home);
    EXPECT_EQ(roots[3].Kind, TScanRoot::Network);
    EXPECT_EQ(roots[8].Kind, TScanRoot::Removable);
    EXPECT_EQ(roots[9].Kind, TScanRoot::Network);
    // Nothing readable: the top folder and the home folder remain.
    EXPECT_EQ(ScanRoots(ParseMountTable(""), "/root").size(), 2u);
    EXPECT_EQ(ScanRoots(ParseMountTable(""), "/").size(), 1u);
}
