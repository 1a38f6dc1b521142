#include "platform/TFaultPlatform.h"
#include "platform/TIniFile.h"
#include "platform/TLinuxPlatform.h"
#include "support/SkipUnlessRoot.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A file system without locks (an NFS mount whose lock daemon is not running) for this test
// program: while LocksRefusedWith is set, the locks the platform takes (open-file-description
// locks and flock) fail with it. Every other call goes to the system's own functions.
namespace {
std::atomic<int> LocksRefusedWith{0};
}

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if ((cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) && LocksRefusedWith != 0) {
        errno = LocksRefusedWith;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, "fcntl"));
    return real(fd, cmd, arg);
}

extern "C" int flock(int fd, int operation) noexcept {
    if (LocksRefusedWith != 0) {
        errno = LocksRefusedWith;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

// A hold or a new file that is refused leaves nothing made, whatever refused it; a file
// system without locks says so with its own error, not as a file somebody holds.
TEST(TLinuxPlatform, ARefusedHoldOrCreationLeavesNothingMade) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string existing = inst.Path("existing.qkp"), made = inst.Path("made.qkp");
    WriteTextFile(existing, "kept");
    struct Row {
        const char* What;
        int Refusal;
    } rows[] = {{"no locks", ENOLCK}, {"locks not supported", EOPNOTSUPP}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        LocksRefusedWith = row.Refusal;
        const int created = p.HoldFile(made, true);
        const int createdError = p.LastError();
        const int held = p.HoldFile(existing, false);
        const int heldError = p.LastError();
        const int opened = p.OpenFile(made, fmCreateNew);
        const int openedError = p.LastError();
        LocksRefusedWith = 0;
        EXPECT_EQ(created, -1);
        EXPECT_EQ(createdError, row.Refusal);
        EXPECT_EQ(held, -1);
        EXPECT_EQ(heldError, row.Refusal);
        EXPECT_EQ(opened, -1);
        EXPECT_EQ(openedError, row.Refusal);
        EXPECT_FALSE(PathExists(made));
        EXPECT_EQ(ReadTextFile(existing), "kept");
    }
    // With locks: a file held by one handle is refused to another (EWOULDBLOCK), and stays.
    const int first = p.HoldFile(existing, false);
    ASSERT_GE(first, 0);
    EXPECT_EQ(p.HoldFile(existing, false), -1);
    EXPECT_EQ(p.LastError(), EWOULDBLOCK);
    p.CloseFile(first);
    const int fresh = p.HoldFile(made, true);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(p.HoldFile(made, true), -1);
    EXPECT_EQ(p.LastError(), EEXIST);
    p.CloseFile(fresh);
    EXPECT_TRUE(PathExists(made));
    EXPECT_EQ(ReadTextFile(existing), "kept");
}

TEST(TLinuxPlatform, RegistryKeysAreSections) {
    TTestInstall inst;
    TPlatform& p = Platform();
    EXPECT_TRUE(p.RegKeyExists("software\\orvane\\core"));
    EXPECT_EQ(p.RegReadString("Software\\Orvane\\Core", "corepath").value_or(""), inst.Core());
    EXPECT_EQ(p.RegReadInteger("Software\\Orvane\\Core", "revision").value_or(0), 100);
    // Writing below a missing key fails and creates nothing.
    EXPECT_FALSE(p.RegWriteString("Software\\Orvane\\Core\\Emergency", "Dirty", "1"));
    EXPECT_FALSE(p.RegKeyExists("Software\\Orvane\\Core\\Emergency"));
    ASSERT_TRUE(p.RegCreateKey("Software\\Orvane\\Core\\Emergency"));
    ASSERT_TRUE(p.RegWriteInteger("Software\\Orvane\\Core\\Emergency", "Dirty", 1));
    EXPECT_TRUE(p.RegValueExists("Software\\Orvane\\Core\\Emergency", "dirty"));
    ASSERT_TRUE(p.RegDeleteValue("Software\\Orvane\\Core\\Emergency", "Dirty"));
    EXPECT_FALSE(p.RegValueExists("Software\\Orvane\\Core\\Emergency", "Dirty"));
    EXPECT_TRUE(p.RegKeyExists("Software\\Orvane\\Core\\Emergency"));
}

TEST(TLinuxPlatform, AttributesAndDates) {
    TTestInstall inst;
    TPlatform& p = Platform();
    std::string f = inst.Path("a.txt"), hidden = inst.Path(".hidden");
    WriteTextFile(f, "x");
    WriteTextFile(hidden, "y");
    EXPECT_EQ(p.GetAttributes(f), int32_t(faArchive));
    EXPECT_EQ(p.GetAttributes(hidden), int32_t(faArchive | faHidden));
    EXPECT_EQ(p.GetAttributes(inst.Root()), int32_t(faDirectory));
    EXPECT_EQ(p.GetAttributes(inst.Path("missing")), -1);
    ASSERT_TRUE(p.SetAttributes(f, faReadOnly | faArchive));
    EXPECT_EQ(p.GetAttributes(f), int32_t(faReadOnly | faArchive));
    ASSERT_TRUE(p.SetAttributes(f, faArchive));
    EXPECT_EQ(p.GetAttributes(f), int32_t(faArchive));

    // A DOS date-time set through a handle comes back unchanged (two-second resolution).
    uint32_t dos = UnixToDosDateTime(1700000000);
    int h = p.OpenFile(f, fmOpenReadWrite);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(p.SetFileDateHandle(h, dos));
    p.CloseFile(h);
    EXPECT_EQ(p.GetFileDate(f), dos);
    EXPECT_EQ(UnixToDosDateTime(DosDateTimeToUnix(dos)), dos);
    EXPECT_EQ(UnixToDosDateTime(0), 0x00210000u);
}

// One look at a name tells what stands there without following a final link, and gives
// what the separate calls give of that object; by its name in an opened folder it gives the
// same, and the folder's handle keeps naming the folder after a move.
TEST(TLinuxPlatform, OneLookGivesWhatTheSeparateLooksGive) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string dir = inst.Path("looks");
    std::filesystem::create_directories(dir + "/folder");
    WriteTextFile(dir + "/plain", "x");
    WriteTextFile(dir + "/.hidden", "y");
    WriteTextFile(dir + "/readonly", "z");
    ASSERT_EQ(chmod((dir + "/readonly").c_str(), 0444), 0);
    ASSERT_EQ(chmod((dir + "/plain").c_str(), 0640), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("readonly", (dir + "/toreadonly").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    struct timespec t[2] = {{1600000000, 250}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/plain").c_str(), t, 0), 0);
    using K = TPlatform::TLook::TKind;
    const struct {
        const char* Name;
        K Kind;
        uint32_t Attributes;
    } cases[] = {
        {"plain", K::File, faArchive},
        {".hidden", K::File, faArchive | faHidden},
        {"readonly", K::File, faArchive | faReadOnly},
        {"folder", K::Folder, faDirectory},
        {"pipe", K::Other, faArchive},
        // A link's own: never read-only, whatever it leads to.
        {"toreadonly", K::Link, faArchive},
        {"dangling", K::Link, faArchive},
    };
    const int folder = p.OpenFolder(dir);
    ASSERT_GE(folder, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir + "/" + c.Name;
        const auto look = p.Look(path);
        ASSERT_TRUE(look.has_value());
        EXPECT_EQ(look->Kind, c.Kind);
        EXPECT_EQ(look->Attributes, c.Attributes);
        EXPECT_EQ(look->Identity, p.FileIdentity(path));
        const auto times = p.GetTimes(path);
        ASSERT_TRUE(times.has_value());
        EXPECT_EQ(look->Times.ModifyNs, times->ModifyNs);
        EXPECT_EQ(look->Times.AccessNs, times->AccessNs);
        EXPECT_EQ(look->Times.ChangeNs, times->ChangeNs);
        if (c.Kind != K::Link) {
            EXPECT_EQ(int32_t(look->Attributes), p.GetAttributes(path));
            const auto permissions = p.GetPermissions(path);
            ASSERT_TRUE(permissions.has_value());
            EXPECT_EQ(look->Permissions.Mode, permissions->Mode);
            EXPECT_EQ(look->Permissions.Owner, permissions->Owner);
            EXPECT_EQ(look->Permissions.Group, permissions->Group);
        }
        const auto inFolder = p.LookIn(folder, c.Name);
        ASSERT_TRUE(inFolder.has_value());
        EXPECT_EQ(inFolder->Kind, look->Kind);
        EXPECT_EQ(inFolder->Attributes, look->Attributes);
        EXPECT_EQ(inFolder->Identity, look->Identity);
        EXPECT_EQ(inFolder->Permissions.Mode, look->Permissions.Mode);
        EXPECT_EQ(inFolder->Times.ModifyNs, look->Times.ModifyNs);
        // Through an open handle: the object itself (a link's own cannot be opened).
        if (c.Kind == K::File || c.Kind == K::Folder) {
            const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            ASSERT_GE(handle, 0);
            const auto at = p.LookAt(handle);
            ::close(handle);
            ASSERT_TRUE(at.has_value());
            EXPECT_EQ(at->Kind, look->Kind);
            EXPECT_EQ(at->Identity, look->Identity);
            EXPECT_EQ(at->Permissions.Mode, look->Permissions.Mode);
            EXPECT_EQ(at->Times.ModifyNs, look->Times.ModifyNs);
            EXPECT_EQ(at->Times.AccessNs, look->Times.AccessNs);
            EXPECT_EQ(at->Attributes & faReadOnly, look->Attributes & faReadOnly);
        }
    }
    EXPECT_FALSE(p.LookAt(-1).has_value());
    EXPECT_EQ(p.Look(dir + "/plain")->Times.ModifyNs, int64_t(1700000000) * 1000000000 + 123456789);
    EXPECT_EQ(p.Look(dir + "/plain")->Permissions.Mode, 0640u);

    // Nothing there, or a name that is no bare name: no look, and the reason.
    EXPECT_FALSE(p.Look(dir + "/missing").has_value());
    EXPECT_EQ(p.LastError(), ENOENT);
    EXPECT_FALSE(p.Look("").has_value());
    EXPECT_FALSE(p.LookIn(folder, "missing").has_value());
    EXPECT_EQ(p.LastError(), ENOENT);
    EXPECT_FALSE(p.LookIn(folder, "folder/../plain").has_value());
    EXPECT_EQ(p.LastError(), EINVAL);
    EXPECT_FALSE(p.LookIn(folder, "").has_value());
    EXPECT_FALSE(p.LookIn(-1, "plain").has_value());
    EXPECT_FALSE(p.Look(dir + "/dangling/x").has_value());

    // The handle names the folder it opened, also after the folder moved.
    const std::string identity = p.Look(dir + "/plain")->Identity;
    ASSERT_EQ(rename(dir.c_str(), (dir + "-moved").c_str()), 0);
    const auto moved = p.LookIn(folder, "plain");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->Identity, identity);
    // Its listing too: the names the folder's path lists.
    std::vector<std::string> listed, byPath;
    ASSERT_TRUE(p.ListDirectoryIn(folder, listed));
    ASSERT_TRUE(p.ListDirectory(dir + "-moved", byPath));
    std::sort(listed.begin(), listed.end());
    std::sort(byPath.begin(), byPath.end());
    EXPECT_EQ(listed, byPath);
    EXPECT_EQ(listed.size(), std::size(cases));
    p.CloseFile(folder);
    EXPECT_FALSE(p.ListDirectoryIn(-1, listed));

    // Only folders open as folders.
    EXPECT_LT(p.OpenFolder(dir + "-moved/plain"), 0);
    EXPECT_EQ(p.LastError(), ENOTDIR);
    EXPECT_LT(p.OpenFolder(dir + "-missing"), 0);
    EXPECT_LT(p.OpenFolder(""), 0);
}

// A file, folder or link removed and made again at its name is another object, also where
// the file system hands the new one the inode number just freed (ext4 does, in the same
// folder); every look gives the same identity for it.
TEST(TLinuxPlatform, AnObjectMadeAtARemovedOnesNameHasAnotherIdentity) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string dir = inst.Path("again");
    ASSERT_TRUE(p.ForceDirectories(dir));
    const struct {
        const char* Kind;
        std::function<void(const std::string&)> Make, Remove;
    } kinds[] = {
        {"file", [](const std::string& path) { WriteTextFile(path, "x"); },
         [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         [](const std::string& path) { ASSERT_EQ(::rmdir(path.c_str()), 0); }},
        {"link", [](const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); },
         [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
    };
    const int folder = p.OpenFolder(dir);
    ASSERT_GE(folder, 0);
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.Kind);
        const std::string path = dir + "/" + k.Kind;
        k.Make(path);
        const std::string before = p.FileIdentity(path);
        ASSERT_FALSE(before.empty());
        k.Remove(path);
        k.Make(path);
        const std::string after = p.FileIdentity(path);
        EXPECT_NE(after, before);
        EXPECT_FALSE(SameIdentity(before, after));
        EXPECT_EQ(p.Look(path)->Identity, after);
        EXPECT_EQ(p.LookIn(folder, k.Kind)->Identity, after);
        if (std::string(k.Kind) != "link") {
            const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            ASSERT_GE(handle, 0);
            EXPECT_EQ(p.HandleIdentity(handle), after);
            ::close(handle);
        }
        if (std::string(k.Kind) == "folder") EXPECT_EQ(p.FolderIdentity(path), after);
    }
    p.CloseFile(folder);

    // An identity recorded without a birth time (by a program that kept none) names the
    // object whose device and inode it gives.
    const struct {
        const char* Recorded;
        const char* Now;
        bool Same;
    } cases[] = {
        {"2049:17:1700000000123456789", "2049:17:1700000000123456789", true},
        {"2049:17", "2049:17:1700000000123456789", true},
        {"2049:17", "2049:17", true},
        {"2049:17:1700000000123456789", "2049:17:1700000000123456790", false},
        {"2049:17:1700000000123456789", "2049:17", false},
        {"2049:1", "2049:17:1700000000123456789", false},
        {"2049:17", "2049:170", false},
        {"204:17", "2049:17:1700000000123456789", false},
        {"-", "2049:17:1700000000123456789", false},
        {"", "", false},
        {"", "2049:17", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SameIdentity(c.Recorded, c.Now), c.Same) << c.Recorded << " / " << c.Now;
    // One recorded without a birth time does not name an object born after a given time
    // (after the record was written, it cannot be the object recorded).
    EXPECT_TRUE(SameIdentity("2049:17", "2049:17:1700000000123456789", 1700000000123456789));
    EXPECT_FALSE(SameIdentity("2049:17", "2049:17:1700000000123456789", 1700000000123456788));
    EXPECT_TRUE(SameIdentity("2049:17:1700000000123456789", "2049:17:1700000000123456789", 5));
}

// The processors counted are those this process may run on (taskset, a container's cpuset),
// not the machine's.
TEST(TLinuxPlatform, UsableProcessorsFollowTheAffinity) {
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0) _exit(2);
        int failures = UsableProcessors() == unsigned(CPU_COUNT(&all)) ? 0 : 1;
        // One processor, then two where there are two.
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (!CPU_ISSET(cpu, &all)) continue;
            CPU_SET(cpu, &some);
            ++taken;
            if (sched_setaffinity(0, sizeof some, &some) != 0) _exit(2);
            if (UsableProcessors() != unsigned(taken)) ++failures;
        }
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// On an overlay the first change to a file or folder of the lower layer copies it up: the
// object keeps its inode number but gets a new birth time, and stays the same object for
// every identity (a restore into an installation in a container image sets the
// originals aside and puts them back there). Needs a mount of its own: skipped where this
// process may not make one.
TEST(TLinuxPlatform, AnOverlayObjectKeepsItsIdentityWhenCopiedUp) {
    SKIP_UNLESS_ROOT("a mount namespace with an overlay mount");
    TTestInstall inst;
    const std::string root = inst.Path("overlay");
    for (const char* d : {"lower/folder", "upper", "work", "merged"}) std::filesystem::create_directories(root + "/" + d);
    WriteTextFile(root + "/lower/file", "lower layer");
    const pid_t child = fork();
    if (child == 0) {
        // A mount namespace of its own: the overlay goes with the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        const std::string options = "lowerdir=" + root + "/lower,upperdir=" + root + "/upper,workdir=" + root + "/work";
        if (::mount("overlay", (root + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) _exit(77);
        TPlatform& p = Platform();
        int failures = 0;
        for (const char* name : {"file", "folder"}) {
            const std::string path = root + "/merged/" + name;
            const std::string before = p.FileIdentity(path), folderBefore = p.FolderIdentity(path);
            if (before.empty() || ::chmod(path.c_str(), 0700) != 0) _exit(2);
            if (p.FileIdentity(path) != before || p.Look(path)->Identity != before) ++failures;
            if (std::string(name) == "folder" && p.FolderIdentity(path) != folderBefore) ++failures;
        }
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no overlay mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a copied-up object changed its identity";
}

// The conversion of a DOS date-time gives what mktime gives, in zones with and without
// daylight saving, on both sides of and inside their switches, and for fields out of range.
TEST(TLinuxPlatform, DosDateTimeToUnixAgreesWithMktime) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    auto dos = [](int year, int month, int day, int hour, int minute, int second) {
        return (uint32_t((year - 1980) << 9 | month << 5 | day) << 16) | uint32_t(hour << 11 | minute << 5 | second / 2);
    };
    const uint32_t dates[] = {
        dos(2026, 12, 17, 3, 0, 36), dos(1980, 1, 1, 0, 0, 0),   dos(2107, 12, 31, 23, 59, 58),
        dos(2024, 2, 29, 12, 0, 0),  dos(2026, 3, 29, 1, 59, 58), dos(2026, 3, 29, 2, 30, 0),
        dos(2026, 3, 29, 3, 0, 0),   dos(2026, 10, 25, 2, 30, 0), dos(2026, 10, 25, 3, 0, 0),
        dos(2026, 3, 8, 2, 30, 0),   dos(2026, 11, 1, 1, 30, 0),  dos(2026, 4, 5, 1, 45, 0),
        dos(2026, 2, 31, 10, 0, 0),  dos(2026, 1, 1, 31, 63, 62), dos(2026, 15, 0, 0, 0, 0)};
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                             "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "<-03>3"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (uint32_t d : dates) {
            const uint32_t date = d >> 16, tim = d & 0xFFFF;
            struct tm lt {};
            lt.tm_year = int((date >> 9) & 0x7F) + 80;
            lt.tm_mon = std::max(int((date >> 5) & 0x0F) - 1, 0);
            lt.tm_mday = std::max(int(date & 0x1F), 1);
            lt.tm_hour = int((tim >> 11) & 0x1F);
            lt.tm_min = int((tim >> 5) & 0x3F);
            lt.tm_sec = int(tim & 0x1F) * 2;
            lt.tm_isdst = -1;
            EXPECT_EQ(DosDateTimeToUnix(d), int64_t(mktime(&lt))) << zone << " " << std::hex << d;
        }
    }
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(TLinuxPlatform, MoveReplacesFilesAndMovesFolders) {
    TTestInstall inst;
    TPlatform& p = Platform();
    WriteTextFile(inst.Path("src.txt"), "new");
    WriteTextFile(inst.Path("dst.txt"), "old");
    ASSERT_TRUE(p.MoveFile(inst.Path("src.txt"), inst.Path("dst.txt")));
    EXPECT_EQ(ReadTextFile(inst.Path("dst.txt")), "new");
    EXPECT_FALSE(PathExists(inst.Path("src.txt")));

    WriteTextFile(inst.Path("dir/sub/f.txt"), "f");
    ASSERT_TRUE(p.MoveFile(inst.Path("dir"), inst.Path("moved")));
    EXPECT_EQ(ReadTextFile(inst.Path("moved/sub/f.txt")), "f");

    EXPECT_FALSE(p.MoveFile(inst.Path("nothing"), inst.Path("x")));
    EXPECT_EQ(p.LastError(), ENOENT);
    EXPECT_EQ(p.ErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(p.ErrorText(987654), "Error code 987654");
}

// What a restore does by name to files it made in a folder others may write: nothing of it
// may reach through a link put there, and a move into a folder goes nowhere a link along
// the folder's path would lead.
TEST(TLinuxPlatform, NothingIsChangedOrMovedThroughALinkPutInTheWay) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string victim = inst.Path("victim.txt"), link = inst.Path("work/f0.tmp");
    WriteTextFile(victim, "someone else's");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_TRUE(p.ForceDirectories(inst.Path("work")));
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_FALSE(p.SetPermissions(link, TPlatform::TPermissions{0666, ::getuid(), ::getgid()}));
    EXPECT_EQ(p.LastError(), ELOOP);
    EXPECT_TRUE(p.SetAttributes(link, faReadOnly)); // a link has none of its own: left alone
    EXPECT_EQ(p.GetPermissions(victim)->Mode, 0600u);
    // Through no link, they do their work.
    WriteTextFile(inst.Path("work/f1.tmp"), "ours");
    ASSERT_TRUE(p.SetPermissions(inst.Path("work/f1.tmp"), TPlatform::TPermissions{0640, ::getuid(), ::getgid()}));
    EXPECT_EQ(p.GetPermissions(inst.Path("work/f1.tmp"))->Mode, 0640u);
    ASSERT_TRUE(p.SetAttributes(inst.Path("work/f1.tmp"), faReadOnly));
    EXPECT_EQ(p.GetPermissions(inst.Path("work/f1.tmp"))->Mode, 0440u);

    struct Case {
        const char* name;
        std::function<void()> change; // between the look at the folder and the move
        int error;                    // 0: moved
    };
    const std::string core = inst.Path("core"), dest = inst.Path("core/db"), outside = inst.Path("outside");
    const Case cases[] = {
        {"nothing changed", [] {}, 0},
        {"the folder swapped for a link",
         [&] {
             ASSERT_EQ(::rename(dest.c_str(), (dest + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink(outside.c_str(), dest.c_str()), 0);
         },
         ESTALE},
        {"a folder on the way swapped for a link",
         [&] {
             ASSERT_EQ(::rename(core.c_str(), (core + ".moved").c_str()), 0);
             ASSERT_TRUE(Platform().ForceDirectories(outside + "/db"));
             ASSERT_EQ(::symlink(outside.c_str(), core.c_str()), 0);
         },
         ESTALE},
        {"the folder swapped for another folder", [&] { ASSERT_EQ(::rename(dest.c_str(), (dest + ".moved").c_str()), 0);
                                                        ASSERT_TRUE(Platform().ForceDirectories(dest)); },
         ESTALE},
        {"a file put at the name", [&] { WriteTextFile(dest + "/main.txt", "theirs"); }, EEXIST},
    };
    // Each case by the source's path, and from its folder held open.
    for (const bool fromHeld : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromHeld ? ", from the held folder" : ", by path"));
            std::filesystem::remove_all(core);
            std::filesystem::remove_all(core + ".moved");
            std::filesystem::remove_all(outside);
            ASSERT_TRUE(p.ForceDirectories(dest));
            ASSERT_TRUE(p.ForceDirectories(outside));
            WriteTextFile(inst.Path("work/new.tmp"), "restored");
            const std::string real = p.ResolveLinks(dest), identity = p.FolderIdentity(real);
            const int work = p.OpenFolder(inst.Path("work"));
            ASSERT_GE(work, 0);
            c.change();
            const bool moved = fromHeld ? p.RenameIntoFolderFrom(work, "new.tmp", real, "main.txt", identity, false)
                                        : p.RenameIntoFolder(inst.Path("work/new.tmp"), real, "main.txt", identity, false);
            const int error = p.LastError();
            p.CloseFile(work);
            EXPECT_EQ(moved, c.error == 0);
            if (c.error != 0) {
                EXPECT_EQ(error, c.error);
                EXPECT_EQ(ReadTextFile(inst.Path("work/new.tmp")), "restored");
            } else {
                EXPECT_EQ(ReadTextFile(dest + "/main.txt"), "restored");
            }
            EXPECT_FALSE(PathExists(outside + "/main.txt"));
            EXPECT_FALSE(PathExists(outside + "/db/main.txt"));
        }

    // From a held folder the source is the one in that folder, wherever its path leads
    // now; a name that is no bare name, or no held folder, moves nothing.
    std::filesystem::remove_all(core);
    std::filesystem::remove_all(outside);
    ASSERT_TRUE(p.ForceDirectories(dest));
    ASSERT_TRUE(p.ForceDirectories(outside));
    WriteTextFile(inst.Path("work/new.tmp"), "restored");
    WriteTextFile(outside + "/new.tmp", "someone else's");
    const int work = p.OpenFolder(inst.Path("work"));
    ASSERT_GE(work, 0);
    ASSERT_EQ(::rename(inst.Path("work").c_str(), inst.Path("work.moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), inst.Path("work").c_str()), 0);
    const std::string real = p.ResolveLinks(dest), identity = p.FolderIdentity(real);
    for (const char* bad : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(p.RenameIntoFolderFrom(work, bad, real, "main.txt", identity, false));
        EXPECT_EQ(p.LastError(), EINVAL);
    }
    EXPECT_FALSE(p.RenameIntoFolderFrom(-1, "new.tmp", real, "main.txt", identity, false));
    EXPECT_EQ(p.LastError(), EBADF);
    EXPECT_FALSE(PathExists(dest + "/main.txt"));
    ASSERT_TRUE(p.RenameIntoFolderFrom(work, "new.tmp", real, "main.txt", identity, false));
    EXPECT_EQ(ReadTextFile(dest + "/main.txt"), "restored");
    EXPECT_EQ(ReadTextFile(outside + "/new.tmp"), "someone else's");
    EXPECT_FALSE(PathExists(inst.Path("work.moved/new.tmp")));

    // Between two held folders: from the one held to the other, wherever their paths lead
    // now, never over anything, and only bare names.
    WriteTextFile(inst.Path("work.moved/second.tmp"), "second");
    ASSERT_TRUE(p.ForceDirectories(inst.Path("work.moved/stage")));
    const int stage = p.OpenFolder(inst.Path("work.moved/stage"));
    ASSERT_GE(stage, 0);
    ASSERT_EQ(::rename(inst.Path("work.moved/stage").c_str(), inst.Path("work.moved/stage.moved").c_str()), 0);
    ASSERT_TRUE(p.ForceDirectories(inst.Path("work.moved/stage")));
    ASSERT_TRUE(p.RenameBetween(work, "second.tmp", stage, "second.txt"));
    EXPECT_EQ(ReadTextFile(inst.Path("work.moved/stage.moved/second.txt")), "second");
    EXPECT_FALSE(PathExists(inst.Path("work.moved/stage/second.txt")));
    WriteTextFile(inst.Path("work.moved/third.tmp"), "third");
    WriteTextFile(inst.Path("work.moved/stage.moved/third.txt"), "someone else's");
    EXPECT_FALSE(p.RenameBetween(work, "third.tmp", stage, "third.txt"));
    EXPECT_EQ(p.LastError(), EEXIST);
    EXPECT_EQ(ReadTextFile(inst.Path("work.moved/stage.moved/third.txt")), "someone else's");
    EXPECT_EQ(ReadTextFile(inst.Path("work.moved/third.tmp")), "third");
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"", "x"}, {"third.tmp", ""}, {"..", "x"},
                                   {"third.tmp", "."}, {"a/b", "x"}, {"third.tmp", "a/b"}}) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        EXPECT_FALSE(p.RenameBetween(work, from, stage, to));
        EXPECT_EQ(p.LastError(), EINVAL);
    }
    EXPECT_FALSE(p.RenameBetween(-1, "third.tmp", stage, "x"));
    EXPECT_EQ(p.LastError(), EBADF);
    EXPECT_FALSE(p.RenameBetween(work, "third.tmp", -1, "x"));
    EXPECT_EQ(p.LastError(), EBADF);
    p.CloseFile(stage);
    p.CloseFile(work);
}

// The copy a move between file systems makes: links stay links (one leading nowhere too),
// a pipe is made anew, modes and times (folders' too) are kept to the nanosecond, and the
// copy appears whole or not at all.
TEST(TLinuxPlatform, CopyTreeKeepsLinksModesTimesAndSpecialFiles) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string src = inst.Path("src");
    WriteTextFile(src + "/sub/f.txt", "f");
    ASSERT_EQ(::chmod((src + "/sub/f.txt").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("sub/f.txt", (src + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (src + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((src + "/sub").c_str(), 0750), 0);
    struct timespec t[2] = {{1690000000, 5}, {1690000001, 123456789}};
    for (const char* rel : {"/sub/f.txt", "/link", "/sub", ""})
        ASSERT_EQ(::utimensat(AT_FDCWD, (src + rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
    ASSERT_TRUE(p.CopyTree(src, inst.Path("copy")));
    auto same = [&](const std::string& rel) {
        struct stat a {}, b {};
        ASSERT_EQ(::lstat((src + rel).c_str(), &a), 0) << rel;
        ASSERT_EQ(::lstat((inst.Path("copy") + rel).c_str(), &b), 0) << rel;
        EXPECT_EQ(a.st_mode, b.st_mode) << rel;
        EXPECT_EQ(a.st_uid, b.st_uid) << rel;
        EXPECT_EQ(a.st_gid, b.st_gid) << rel;
        if (!S_ISFIFO(a.st_mode)) {
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << rel;
        }
    };
    for (const char* rel : {"", "/sub", "/sub/f.txt", "/link", "/dangling", "/pipe"}) same(rel);
    char to[64] = {};
    ASSERT_GT(::readlink(inst.Path("copy/dangling").c_str(), to, sizeof to - 1), 0);
    EXPECT_STREQ(to, "nowhere");
    EXPECT_EQ(ReadTextFile(inst.Path("copy/link")), "f");
    // A copy that cannot be made leaves nothing under the target's name, and says where it
    // stopped.
    ASSERT_EQ(::symlink("x", (src + "/sub/g").c_str()), 0);
    ASSERT_EQ(::mkdir(inst.Path("blocked").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inst.Path("blocked/copy2.orvndbm-copy").c_str(), 0755), 0); // a left-over
    EXPECT_TRUE(p.CopyTree(src, inst.Path("blocked/copy2")));
    EXPECT_FALSE(PathExists(inst.Path("blocked/copy2.orvndbm-copy")));
    EXPECT_FALSE(p.CopyTree(src + "/missing", inst.Path("copy3")));
    EXPECT_FALSE(PathExists(inst.Path("copy3")));
    EXPECT_EQ(LastFailedPath(), src + "/missing");
}

// MoveByCopy over a platform whose removals fail: the copy and the rest of the source both
// stay, and the failure names the file it stopped at.
TEST(TFaultPlatform, MoveBetweenFileSystemsStoppedHalfWayKeepsBoth) {
    TTestInstall inst;
    TFaultPlatform fault(Platform());
    fault.SetCrossDevice(true);
    // Between two folders: a rename within one folder is never forced through a copy.
    const std::string src = inst.Path("one/src");
    ASSERT_TRUE(Platform().ForceDirectories(inst.Path("two")));
    for (const char* name : {"a", "b", "c"}) WriteTextFile(src + "/" + name, name);
    fault.FailAt(TFaultPlatform::Delete, 2, EPERM);
    EXPECT_FALSE(fault.MoveFile(src, inst.Path("two/dst")));
    EXPECT_EQ(fault.LastError(), EPERM);
    EXPECT_EQ(LastFailedPath(), src + "/b");
    EXPECT_FALSE(PathExists(src + "/a"));
    EXPECT_EQ(ReadTextFile(src + "/b"), "b");
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(ReadTextFile(inst.Path("two/dst/") + name), name);
    // A single file (or link) whose removal fails is still whole where it was: its copy
    // goes, and nothing is moved.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        fault.Reset();
        const std::string one = inst.Path(link ? "one.lnk" : "one.txt"), copy = inst.Path("two/one-copy");
        if (link) ASSERT_EQ(::symlink("one.txt", one.c_str()), 0);
        else WriteTextFile(one, "one");
        fault.FailAt(TFaultPlatform::Delete, 1, EPERM);
        EXPECT_FALSE(fault.MoveFile(one, copy));
        EXPECT_EQ(fault.LastError(), EPERM);
        EXPECT_TRUE(link ? std::filesystem::is_symlink(one) : ReadTextFile(one) == "one");
        EXPECT_EQ(std::filesystem::symlink_status(copy).type(), std::filesystem::file_type::not_found)
            << "the copy stayed";
    }
    // Without a failure the same move goes through whole.
    fault.Reset();
    EXPECT_TRUE(fault.MoveFile(inst.Path("two/dst"), inst.Path("again")));
    EXPECT_FALSE(PathExists(inst.Path("two/dst")));
    EXPECT_EQ(ReadTextFile(inst.Path("again/c")), "c");
    // Within one folder the move is a rename: no removal is counted, none can fail.
    fault.Reset();
    fault.FailAt(TFaultPlatform::Delete, 1, EPERM);
    EXPECT_TRUE(fault.MoveFile(inst.Path("again"), inst.Path("renamed")));
    EXPECT_EQ(ReadTextFile(inst.Path("renamed/c")), "c");
    // A read-only folder below gives up its files while writable, and its copy has its mode;
    // one whose removal stops keeps its mode. DeleteTree takes read-only folders too.
    const auto modeOf = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    for (const char* name : {"ro/sub/f", "ro/sub/g", "ro2/sub/f", "ro2/sub/g"}) WriteTextFile(inst.Path(name), name);
    for (const char* name : {"ro/sub", "ro2/sub"}) ASSERT_EQ(::chmod(inst.Path(name).c_str(), 0555), 0);
    fault.Reset();
    EXPECT_TRUE(fault.MoveFile(inst.Path("ro"), inst.Path("two/ro")));
    EXPECT_FALSE(PathExists(inst.Path("ro")));
    EXPECT_EQ(modeOf(inst.Path("two/ro/sub")), 0555u);
    EXPECT_EQ(ReadTextFile(inst.Path("two/ro/sub/g")), "ro/sub/g");
    fault.Reset();
    fault.FailAt(TFaultPlatform::Delete, 2, EPERM);
    EXPECT_FALSE(fault.MoveFile(inst.Path("ro2"), inst.Path("two/ro2")));
    EXPECT_EQ(LastFailedPath(), inst.Path("ro2/sub/g"));
    EXPECT_EQ(modeOf(inst.Path("ro2/sub")), 0555u);
    EXPECT_EQ(modeOf(inst.Path("two/ro2/sub")), 0555u);
    EXPECT_TRUE(Platform().DeleteTree(inst.Path("two")));
    EXPECT_FALSE(PathExists(inst.Path("two")));
}

// A file somebody holds a lock on (an open database) is not moved, nor a folder with such
// a file anywhere below it; what nobody locks moves as with MoveFile. A link is not
// followed: moving it leaves the locked file where it is.
TEST(TLinuxPlatform, MoveNotInUseRefusesLockedFilesAndFoldersHoldingThem) {
    struct TCase {
        const char* Source;  // below the root
        const char* Locked;  // the file another handle locks; "" for none
        int Lock;            // LOCK_EX or LOCK_SH
        bool Moves;
        const char* HardLink = ""; // made below the root as a second name of db/a.qdb
        bool OtherUser = false;    // the lock is another user's (only root can set one up)
        mode_t Mode = 0644;        // of the locked file
    };
    const TCase cases[] = {
        {"db/a.qdb", "db/a.qdb", LOCK_EX, false},
        {"db/a.qdb", "db/a.qdb", LOCK_SH, false},
        {"db/a.qdb", "", 0, true},
        {"db/a.qdb", "db/b.qdb", LOCK_EX, true},
        {"db", "db/sub/deep/c.qdb", LOCK_EX, false},
        {"db", "db/a.qdb", LOCK_SH, false},
        {"db", "", 0, true},
        {"db", "elsewhere/d.qdb", LOCK_EX, true}, // reached only through db/link
        // One file under two names in the folder is one file to lock, not a file in use.
        {"db", "", 0, true, "db/sub/hard.qdb"},
        {"db", "db/a.qdb", LOCK_EX, false, "db/sub/hard.qdb"},
        // Another user who may only read the file keeps no restore out by reading it; one
        // who locks it exclusively, or may write it, does.
        {"db/a.qdb", "db/a.qdb", LOCK_SH, true, "", true},
        {"db", "db/a.qdb", LOCK_SH, true, "", true},
        {"db/a.qdb", "db/a.qdb", LOCK_EX, false, "", true},
        {"db/a.qdb", "db/a.qdb", LOCK_SH, false, "", true, 0664},
    };
    const struct passwd* other = getpwnam("orvtest");
    for (const TCase& c : cases) {
        if (c.OtherUser && (geteuid() != 0 || !other)) continue; // needs root and a second user
        SCOPED_TRACE(std::string(c.Source) + " with " + c.Locked + " locked" + (c.OtherUser ? " by another user" : ""));
        TTestInstall inst;
        TPlatform& p = Platform();
        for (const char* f : {"db/a.qdb", "db/b.qdb", "db/sub/deep/c.qdb", "elsewhere/d.qdb"})
            WriteTextFile(inst.Path(f), f);
        ASSERT_EQ(::symlink(inst.Path("elsewhere/d.qdb").c_str(), inst.Path("db/link").c_str()), 0);
        if (*c.HardLink) ASSERT_EQ(::link(inst.Path("db/a.qdb").c_str(), inst.Path(c.HardLink).c_str()), 0);
        int held = -1;
        pid_t holder = -1;
        int release[2] = {-1, -1};
        if (*c.Locked && c.OtherUser) {
            // The file is opened here and handed to a process of the other user, which locks it.
            ::chmod(inst.Path(c.Locked).c_str(), c.Mode);
            const int fd = ::open(inst.Path(c.Locked).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            ASSERT_EQ(::pipe(release), 0);
            holder = fork();
            if (holder == 0) {
                ::close(release[1]);
                ::close(ready[0]);
                if (::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0 || ::flock(fd, c.Lock | LOCK_NB) != 0)
                    _exit(1);
                char b = 1;
                if (::write(ready[1], &b, 1) != 1) _exit(1);
                (void)::read(release[0], &b, 1);
                _exit(0);
            }
            ::close(fd);
            ::close(ready[1]);
            char b = 0;
            ASSERT_EQ(::read(ready[0], &b, 1), 1);
            ::close(ready[0]);
        } else if (*c.Locked) {
            held = ::open(inst.Path(c.Locked).c_str(), O_RDWR);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, c.Lock | LOCK_NB), 0);
        }
        const bool moved = p.MoveFileNotInUse(inst.Path(c.Source), inst.Path("aside"));
        const int error = p.LastError();
        EXPECT_EQ(moved, c.Moves);
        EXPECT_EQ(PathExists(inst.Path(c.Source)), !c.Moves);
        EXPECT_EQ(PathExists(inst.Path("aside")), c.Moves);
        if (!c.Moves)
            EXPECT_EQ(p.ErrorText(error),
                      "The process cannot access the file because it is being used by another process.");
        // Nothing of the probe stays behind: the holder's lock is the only one, and once it
        // is gone the file is free.
        if (held >= 0) ::close(held);
        if (holder > 0) {
            ::close(release[1]);
            ::close(release[0]);
            ::waitpid(holder, nullptr, 0);
        }
        if (!c.Moves) EXPECT_TRUE(p.MoveFileNotInUse(inst.Path(c.Source), inst.Path("aside")));
    }
    TTestInstall inst;
    EXPECT_FALSE(Platform().MoveFileNotInUse(inst.Path("nothing"), inst.Path("x")));
}

TEST(TLinuxPlatform, NamedLockIsSeenFromAnotherProcess) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string name = "TEST:{lock}";
    EXPECT_FALSE(p.IsNamedLockHeld(name));
    int h = p.AcquireNamedLock(name);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(p.IsNamedLockHeld(name));

    pid_t pid = fork();
    if (pid == 0) {
        // The child sees the lock and cannot take it.
        bool ok = Platform().IsNamedLockHeld(name) && Platform().AcquireNamedLock(name) < 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    p.ReleaseNamedLock(h);
    EXPECT_FALSE(p.IsNamedLockHeld(name));
}

TEST(TFaultPlatform, FailsTheNthOperationOfAKind) {
    TTestInstall inst;
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    WriteTextFile(inst.Path("a"), "a");
    WriteTextFile(inst.Path("b"), "b");
    fault.FailAt(TFaultPlatform::Move, 2, EACCES);
    EXPECT_TRUE(Platform().MoveFile(inst.Path("a"), inst.Path("a2")));
    EXPECT_FALSE(Platform().MoveFile(inst.Path("b"), inst.Path("b2")));
    EXPECT_EQ(Platform().LastError(), EACCES);
    EXPECT_TRUE(PathExists(inst.Path("b")));
    EXPECT_TRUE(Platform().MoveFile(inst.Path("b"), inst.Path("b2")));
    EXPECT_EQ(fault.Count(TFaultPlatform::Move), 3);
    SetPlatform(old);
}

// File kinds: only a regular file is a file; nothing waits on a pipe or takes a socket
// for a file, also not through a link.
TEST(TLinuxPlatform, OnlyRegularFilesAreFilesAndNothingWaitsOnAPipe) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string dir = inst.Path("kinds");
    std::filesystem::create_directories(dir + "/folder");
    WriteTextFile(dir + "/plain", "x");
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("pipe", (dir + "/topipe").c_str()), 0);
    ASSERT_EQ(symlink("plain", (dir + "/toplain").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "/tonull").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir + "/sock";
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Row {
        std::string Name;
        bool Regular;
        int OpenError; // for a read, a read-write and a create open; 0: opens
    } rows[] = {
        {"plain", true, 0},
        {"toplain", true, 0},
        {"pipe", false, ErrorNotRegularFile},
        {"topipe", false, ErrorNotRegularFile},
        {"sock", false, ErrorNotRegularFile},
        {"folder", false, EISDIR},
    };
    const int held = p.OpenFolder(dir);
    ASSERT_GE(held, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string path = dir + "/" + row.Name;
        EXPECT_EQ(p.FileExists(path), row.Regular);
        for (uint16_t mode : {uint16_t(fmOpenRead | fmShareDenyWrite), uint16_t(fmOpenReadWrite), uint16_t(fmCreate)}) {
            int h = p.OpenFile(path, mode);
            EXPECT_EQ(h >= 0, row.OpenError == 0) << mode;
            if (h >= 0) {
                // Reads and writes wait as on any file: the open's own "no waiting" is gone.
                EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
                p.CloseFile(h);
            } else {
                EXPECT_EQ(p.LastError(), row.OpenError) << mode;
            }
        }
        // A create of a new file refuses whatever stands there, following nothing, by its
        // path or by its name in the folder held open.
        EXPECT_EQ(p.OpenFile(path, fmCreateNew), -1);
        EXPECT_EQ(p.LastError(), EEXIST);
        EXPECT_EQ(p.CreateFileIn(held, row.Name), -1);
        EXPECT_EQ(p.LastError(), EEXIST);
        // Nor is a folder made there, and only a folder, never through a link, opens as one.
        EXPECT_EQ(p.MakeFolderIn(held, row.Name), -1);
        EXPECT_EQ(p.LastError(), EEXIST);
        const int opened = p.OpenFolderIn(held, row.Name);
        EXPECT_EQ(opened >= 0, row.Name == "folder");
        if (opened >= 0) p.CloseFile(opened);
    }
    ASSERT_EQ(symlink("folder", (dir + "/tofolder").c_str()), 0);
    EXPECT_EQ(p.OpenFolderIn(held, "tofolder"), -1);
    EXPECT_EQ(p.MakeFolderIn(held, "dangling"), -1);
    EXPECT_EQ(p.LastError(), EEXIST);
    EXPECT_EQ(p.OpenFile(dir + "/dangling", fmCreateNew), -1);
    EXPECT_EQ(p.LastError(), EEXIST);
    EXPECT_EQ(p.CreateFileIn(held, "dangling"), -1);
    EXPECT_EQ(p.LastError(), EEXIST);
    for (const char* bad : {"", ".", "..", "sub/name"}) {
        EXPECT_EQ(p.CreateFileIn(held, bad), -1) << bad;
        EXPECT_EQ(p.LastError(), EINVAL) << bad;
        EXPECT_EQ(p.MakeFolderIn(held, bad), -1) << bad;
        EXPECT_EQ(p.LastError(), EINVAL) << bad;
        EXPECT_EQ(p.OpenFolderIn(held, bad), -1) << bad;
        EXPECT_EQ(p.LastError(), EINVAL) << bad;
    }
    EXPECT_EQ(p.CreateFileIn(-1, "name"), -1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir + "/nowhere")));
    const int fresh = p.OpenFile(dir + "/fresh", fmCreateNew);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(p.WriteFile(fresh, "ab", 2), 2);
    // Held as a created file is: nobody else may take it meanwhile.
    EXPECT_EQ(p.OpenFile(dir + "/fresh", fmOpenReadWrite | fmShareExclusive), -1);
    p.CloseFile(fresh);
    EXPECT_TRUE(p.FileExists(dir + "/fresh"));
    EXPECT_EQ(ReadTextFile(dir + "/fresh"), "ab");
    EXPECT_FALSE(p.FileExists(dir + "/dangling"));
    // Made by its name in the folder held open: held like one made by its path, and in that
    // folder also once its path leads elsewhere.
    const int inHeld = p.CreateFileIn(held, "fresh-in");
    ASSERT_GE(inHeld, 0);
    EXPECT_EQ(p.OpenFile(dir + "/fresh-in", fmOpenReadWrite | fmShareExclusive), -1);
    p.CloseFile(inHeld);
    EXPECT_TRUE(p.FileExists(dir + "/fresh-in"));
    ASSERT_EQ(rename(dir.c_str(), (dir + "-moved").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "-elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "-elsewhere").c_str(), dir.c_str()), 0);
    const int swapped = p.CreateFileIn(held, "after-swap");
    ASSERT_GE(swapped, 0);
    p.CloseFile(swapped);
    EXPECT_TRUE(p.FileExists(dir + "-moved/after-swap"));
    // A folder too, and it opens as the folder made there.
    const int madeFolder = p.MakeFolderIn(held, "folder-after-swap");
    ASSERT_GE(madeFolder, 0);
    EXPECT_EQ(p.HandleIdentity(madeFolder), p.FileIdentity(dir + "-moved/folder-after-swap"));
    p.CloseFile(madeFolder);
    EXPECT_TRUE(std::filesystem::is_empty(dir + "-elsewhere"));
    ASSERT_EQ(unlink(dir.c_str()), 0);
    ASSERT_EQ(rename((dir + "-moved").c_str(), dir.c_str()), 0);
    p.CloseFile(held);
    // A device is no file, though it opens as a sink for what is only checked.
    EXPECT_FALSE(p.FileExists(dir + "/tonull"));
    EXPECT_FALSE(p.FileExists("/dev/null"));
    EXPECT_EQ(p.ErrorText(ErrorNotRegularFile), "It is a device, pipe or socket, not a regular file.");
    // An INI file (settings store, script) that is a pipe reads as missing, at once.
    TIniFile ini;
    EXPECT_FALSE(ini.LoadFromFile(dir + "/pipe"));
    EXPECT_EQ(p.LastError(), ErrorNotRegularFile);
    // The device and the pipe are still what they were.
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(lstat((dir + "/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    close(s);
}

namespace {

// One environment variable set (value) or unset (nullptr) for a test, put back afterwards.
struct TEnvSetting {
    std::string Name;
    bool Had;
    std::string Old;
    TEnvSetting(const std::string& name, const char* value) : Name(name) {
        const char* old = getenv(name.c_str());
        Had = old != nullptr;
        Old = old ? old : "";
        if (value) setenv(name.c_str(), value, 1);
        else unsetenv(name.c_str());
    }
    ~TEnvSetting() {
        if (Had) setenv(Name.c_str(), Old.c_str(), 1);
        else unsetenv(Name.c_str());
    }
};

// Holds a lock file open and locked, as another user's process that planted it would.
struct TPlantedLock {
    int Fd = -1;
    explicit TPlantedLock(const std::string& path) {
        Fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (Fd >= 0) flock(Fd, LOCK_EX | LOCK_NB);
    }
    ~TPlantedLock() {
        if (Fd >= 0) close(Fd);
    }
};

} // namespace

// Without a runtime folder of the session the locks live in <TMPDIR>/orvane-<uid>, which
// anybody could have made first: it is made for the user alone, and refused while it is
// not a real folder of the user's that nobody else can write to. A lock planted there
// then neither keeps the user's runs out nor counts as the product running.
TEST(TLinuxPlatform, FallbackLockFolderMustBeTheUsersOwn) {
    TTestInstall inst;
    const std::string uid = std::to_string(getuid());
    if (Platform().DirectoryExists("/run/user/" + uid)) GTEST_SKIP() << "/run/user/" << uid << " is used instead";
    const std::string tmp = inst.Path("tmp");
    std::filesystem::create_directories(tmp);
    TEnvSetting runtime("XDG_RUNTIME_DIR", nullptr);
    TEnvSetting tmpdir("TMPDIR", (tmp + "/").c_str());
    const std::string folder = tmp + "/orvane-" + uid;
    ASSERT_EQ(Platform().RuntimeFolder(), folder);
    const std::string elsewhere = inst.Path("elsewhere");
    const std::string planted = SafeObjectName("PRODUCT:{planted}") + ".lock";
    struct Row {
        std::string State;
        bool Usable;
    } rows[] = {
        {"absent", true},  {"0700", true},  {"0755", true},  {"0777", false},
        {"0770", false},   {"0702", false}, {"link to a private folder", false},
        {"a file", false}, {"another user's 0700", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.State);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(elsewhere);
        if (row.State == "link to a private folder") {
            ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
            ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
        } else if (row.State == "a file") {
            WriteTextFile(folder, "");
        } else if (row.State != "absent") {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            const bool foreign = row.State == "another user's 0700";
            ASSERT_EQ(chmod(folder.c_str(), foreign ? 0700 : mode_t(std::stoi(row.State, nullptr, 8))), 0);
            if (foreign) {
                if (geteuid() != 0) continue; // only root can give a folder away
                ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
            }
        }
        std::unique_ptr<TPlantedLock> plant;
        if (Platform().DirectoryExists(folder)) plant = std::make_unique<TPlantedLock>(folder + "/" + planted);
        errno = 0;
        int h = Platform().AcquireNamedLock("TEST:{fallback}");
        EXPECT_EQ(h >= 0, row.Usable);
        if (h >= 0) {
            Platform().ReleaseNamedLock(h);
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            if (row.State == "absent") EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            EXPECT_EQ(Platform().LastError(), ErrorUnsafeFolder);
        }
        EXPECT_EQ(Platform().IsNamedLockHeld("PRODUCT:{planted}"), row.Usable && plant != nullptr);
    }
    std::filesystem::remove_all(folder);
    // A TMPDIR that is no folder gives way to /tmp, where the same checks hold (the
    // folder there is whatever this machine has; it is not changed beyond being made).
    WriteTextFile(tmp + "/a-file", "");
    for (const std::string& tmpdir : {tmp + "/missing", tmp + "/a-file", std::string("relative")}) {
        SCOPED_TRACE("TMPDIR=" + tmpdir);
        TEnvSetting other("TMPDIR", tmpdir.c_str());
        const std::string shared = "/tmp/orvane-" + uid;
        EXPECT_EQ(Platform().RuntimeFolder(), shared);
        struct stat st {};
        ASSERT_EQ(lstat(shared.c_str(), &st), 0);
        const bool usable = S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0022) == 0;
        int h = Platform().AcquireNamedLock("TEST:{fallback}");
        EXPECT_EQ(h >= 0, usable) << Platform().ErrorText(Platform().LastError());
        if (h >= 0) Platform().ReleaseNamedLock(h);
        else EXPECT_EQ(Platform().LastError(), ErrorUnsafeFolder);
    }
}

// A scheduler's environment has no XDG_RUNTIME_DIR; the session's folder, where the
// user's own runs and the product keep their locks, is used when it exists.
TEST(TLinuxPlatform, WithoutXdgRuntimeDirTheSessionFolderIsUsed) {
    TTestInstall inst;
    const std::string session = "/run/user/" + std::to_string(getuid());
    struct stat st {};
    if (lstat(session.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        GTEST_SKIP() << session << " does not exist here";
    TEnvSetting runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(Platform().RuntimeFolder(), session);
}
