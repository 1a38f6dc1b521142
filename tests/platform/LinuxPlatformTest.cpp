#include "platform/TFaultPlatform.h"
#include "platform/TLinuxPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A file somebody holds a lock on (an open database) is not moved, nor a folder with such
// a file anywhere below it; what nobody locks moves as with MoveFile. A link is not
// followed: moving it leaves the locked file where it is.
TEST(TLinuxPlatform, MoveNotInUseRefusesLockedFilesAndFoldersHoldingThem) {
    struct TCase {
        const char* Source;  // below the root
        const char* Locked;  // the file another handle locks; "" for none
        int Lock;            // LOCK_EX or LOCK_SH
        bool Moves;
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
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Source) + " with " + c.Locked + " locked");
        TTestInstall inst;
        TPlatform& p = Platform();
        for (const char* f : {"db/a.qdb", "db/b.qdb", "db/sub/deep/c.qdb", "elsewhere/d.qdb"})
            WriteTextFile(inst.Path(f), f);
        ASSERT_EQ(::symlink(inst.Path("elsewhere/d.qdb").c_str(), inst.Path("db/link").c_str()), 0);
        int held = -1;
        if (*c.Locked) {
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
