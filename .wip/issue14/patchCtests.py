def sub(p, old, new, count=1):
    s=open(p).read(); assert old in s, (p, old[:70]); s=s.replace(old,new,count); open(p,'w').write(s)

s=open('tests/platform/LinuxPlatformTest.cpp').read()
s=s.replace('#include <sys/stat.h>\n', '#include <sys/socket.h>\n#include <sys/stat.h>\n#include <sys/un.h>\n#include <cstring>\n#include <filesystem>\n',1)
s += r'''
TEST(TLinuxPlatform, OnlyRegularFilesAreFilesAndNothingWaitsOnAPipe) {
    TTestInstall inst;
    TPlatform& p = Platform();
    const std::string plain = inst.Path("plain.txt"), fifo = inst.Path("pipe.txt"), sock = inst.Path("sock.txt"),
                      toFifo = inst.Path("tofifo.txt");
    WriteTextFile(plain, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), toFifo.c_str()), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string Path;
        bool Regular;
    } cases[] = {{plain, true}, {fifo, false}, {toFifo, false}, {sock, false}, {"/dev/null", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(p.FileExists(c.Path), c.Regular) << c.Path;
        if (c.Regular) continue;
        for (uint16_t mode : {uint16_t(fmOpenRead | fmShareDenyWrite), uint16_t(fmOpenReadWrite), fmCreate}) {
            EXPECT_EQ(p.OpenFile(c.Path, mode), -1) << c.Path << " " << mode;
            EXPECT_EQ(p.LastError(), ErrorNotRegularFile) << c.Path;
        }
    }
    close(s);
    EXPECT_EQ(p.ErrorText(ErrorNotRegularFile), "It is a device, pipe or socket, not a regular file.");
    EXPECT_TRUE(p.IsLink(toFifo));
    EXPECT_FALSE(p.IsLink(fifo));
}

namespace {

// Environment for one test, put back afterwards.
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

} // namespace

// The lock folder used when no runtime folder is known: made for the user alone, and
// refused when anyone else could have prepared it.
TEST(TLinuxPlatform, FallbackLockFolderMustBeTheUsersOwn) {
    TTestInstall inst;
    const std::string uid = std::to_string(getuid());
    if (Platform().DirectoryExists("/run/user/" + uid)) GTEST_SKIP() << "/run/user/" << uid << " is used";
    TEnvSetting runtime("XDG_RUNTIME_DIR", nullptr);
    TEnvSetting tmp("TMPDIR", inst.Path("tmp").c_str());
    std::filesystem::create_directories(inst.Path("tmp"));
    const std::string folder = inst.Path("tmp") + "/orvane-" + uid;
    const std::string other = inst.Path("other");
    std::filesystem::create_directories(other);
    chmod(other.c_str(), 0700);
    struct Case {
        std::string State;
        bool Usable;
    } cases[] = {{"absent", true}, {"0700", true}, {"0777", true == false}, {"0770", false},
                 {"link", false},  {"file", false}, {"foreign", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.State);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (c.State == "0700" || c.State == "0777" || c.State == "0770" || c.State == "foreign") {
            mkdir(folder.c_str(), 0700);
            chmod(folder.c_str(), c.State == "0777" ? 0777 : c.State == "0770" ? 0770 : 0700);
            // A lock planted by someone else must not count as the product running.
            WriteTextFile(folder + "/ORVANEDESK__2E47E6B0-A760-11D5-9A71-00C0DFF6C7D5_.lock", "");
        }
        if (c.State == "foreign") {
            if (geteuid() != 0) continue; // only root can give a folder away
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        if (c.State == "link") ASSERT_EQ(symlink(other.c_str(), folder.c_str()), 0);
        if (c.State == "file") WriteTextFile(folder, "");
        int h = Platform().AcquireNamedLock("TEST:{fallback}");
        EXPECT_EQ(h >= 0, c.Usable);
        if (h >= 0) {
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(Platform().IsNamedLockHeld("TEST:{fallback}"));
            Platform().ReleaseNamedLock(h);
        } else {
            EXPECT_EQ(Platform().LastError(), ErrorUnsafeFolder);
            EXPECT_FALSE(Platform().IsNamedLockHeld("ORVANEDESK:{2E47E6B0-A760-11D5-9A71-00C0DFF6C7D5}"));
        }
    }
}
'''
open('tests/platform/LinuxPlatformTest.cpp','w').write(s)

sub('tests/scripts/FileCollectionTest.cpp', """    ASSERT_EQ(symlink("sub", (db + "/side").c_str()), 0);   // db/side -> db/sub: searched, no loop
    EXPECT_EQ(Collect("%COREPATH%\\\\db\\\\*.txt", true),
              (std::vector<std::string>{db + "/a.txt", db + "/side/b.txt", db + "/sub/b.txt"}));
}""", """    ASSERT_EQ(symlink("sub", (db + "/side").c_str()), 0);   // db/side -> db/sub: searched once
    // A folder is entered once however many ways lead to it: db/sub was searched as
    // db/side, which comes first in name order.
    EXPECT_EQ(Collect("%COREPATH%\\\\db\\\\*.txt", true),
              (std::vector<std::string>{db + "/a.txt", db + "/side/b.txt"}));
}

TEST_F(FileCollection, SpecialFilesAreSkippedAndNoFolderIsWalkedTwice) {
    const std::string db = Install.Core() + "/db";
    MakeFile("core/db/a.txt");
    MakeFile("core/db/x/f.txt");
    ASSERT_EQ(mkfifo((db + "/pipe.txt").c_str(), 0600), 0);        // would make the backup wait
    ASSERT_EQ(symlink("/proc/self", (db + "/self").c_str()), 0);   // would walk the whole system
    ASSERT_EQ(symlink("/dev", (db + "/dev").c_str()), 0);
    // Ten links to one folder, each holding ten links back: without the once-only rule
    // the walk would multiply.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(symlink("x", (db + "/l" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(symlink("..", (db + "/x/u" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(Collect("%COREPATH%\\\\db\\\\*.txt", true),
              (std::vector<std::string>{db + "/a.txt", db + "/l0/f.txt"}));
    EXPECT_EQ(Collect("%COREPATH%\\\\db\\\\*.*", false), (std::vector<std::string>{db + "/a.txt"}));
}""")
sub('tests/scripts/FileCollectionTest.cpp', '#include <cerrno>\n', '#include <cerrno>\n#include <sys/stat.h>\n')

sub('tests/list/BackupFileListTest.cpp', """TEST_F(ListFixture, SortExpressionAndSorting) {""", """// The first start scans the backup folder before every batch mode while no list file
// exists: it must end quickly whatever links the folder holds.
TEST_F(ListFixture, FirstStartScanStaysInTheBackupFolder) {
    MakeArchive(InBackup("top.qkp"), "top");
    MakeArchive(Inst.Path("outside/elsewhere.qkp"), "elsewhere");
    ASSERT_EQ(symlink("/", InBackup("root").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self", InBackup("self").c_str()), 0);
    ASSERT_EQ(symlink(Inst.Path("outside").c_str(), InBackup("outside").c_str()), 0);
    ASSERT_EQ(symlink(".", InBackup("loop").c_str()), 0);
    List.LoadAtStartup();
    ASSERT_EQ(List.Count(), 1u);
    EXPECT_EQ(List.FileName(0), InBackup("top.qkp"));
}

TEST_F(ListFixture, SortExpressionAndSorting) {""")
sub('tests/list/BackupFileListTest.cpp', "#include <gtest/gtest.h>\n", "#include <gtest/gtest.h>\n\n#include <unistd.h>\n")

s=open('tests/e2e/BatchModesTest.cpp').read()
s=s.replace("#include <filesystem>\n", "#include <filesystem>\n#include <sys/stat.h>\n#include <unistd.h>\n",1)
s += r'''
// An output path that exists but is no regular file is refused before anything is moved
// or written: never a device replaced, never a wait on a pipe.
TEST_F(BatchFixture, OutputThatIsNoRegularFileIsRefused) {
    const std::string fifo = Inst.Path("out.fifo"), folder = Inst.Path("out.dir");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder);
    for (const std::string& out : {fifo, folder, std::string("/dev/null")}) {
        auto r = Inst.Run({"b", Script, "-bfn", out, "-q"});
        EXPECT_EQ(r.ExitCode, 255) << out;
        EXPECT_EQ(r.Stderr, "Safekeep Error: The backup file " + out +
                                " exists and is not a regular file (a folder, device, pipe or socket)\n");
    }
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
'''
open('tests/e2e/BatchModesTest.cpp','w').write(s)

s=open('tests/e2e/StartupTest.cpp').read()
s += r'''
// Without a runtime folder the lock folder is made for the user alone; one that someone
// else could have prepared stops the run with a clear message and exit code 255 instead
// of an exit 0 with no backup.
TEST(Startup, AnUnsafeLockFolderStopsTheRunClearly) {
    TTestInstall inst;
    const std::string uid = std::to_string(getuid());
    if (std::filesystem::is_directory("/run/user/" + uid)) GTEST_SKIP() << "/run/user/" << uid << " is used";
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    std::string savedRuntime = oldRuntime ? oldRuntime : "";
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", inst.Path("tmp").c_str(), 1);
    const std::string folder = inst.Path("tmp") + "/orvane-" + uid;
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0777);
    WriteTextFile(inst.Core() + "/db/a.txt", "a");
    WriteTextFile(inst.Core() + "/bin/s.ini", "[_Main]\\n[%COREPATH%\\\\db\\\\*.txt]\\n");
    auto r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), "-q"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_EQ(r.Stderr, "Safekeep Error: Cannot take the program's lock in " + folder +
                            ". The folder is a link, belongs to another user or can be written by other users.\n");
    EXPECT_FALSE(PathExists(inst.Path("x.qkp")));
    // Made anew for the user alone, the run works.
    std::filesystem::remove_all(folder);
    r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("TMPDIR");
    if (oldRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}
'''
open('tests/e2e/StartupTest.cpp','w').write(s)
