#include "core/EOrvError.h"
#include "core/TInstallPaths.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A small data folder: two files with known dates and attributes and a subfolder.
struct TDataSet {
    std::string Data, Work;
    explicit TDataSet(const TTestInstall& inst) : Data(inst.Core() + "/db"), Work(inst.Core() + "/cache/dbm") {
        Platform().ForceDirectories(Work + "/corerest");
        WriteTextFile(Data + "/a.qdb", "database a");
        WriteTextFile(Data + "/b.qmt", "table b");
        WriteTextFile(Data + "/forms/f1.txt", "form 1");
        SetDate(Data + "/a.qdb", UnixToDosDateTime(1600000000));
        Platform().SetAttributes(Data + "/b.qmt", faReadOnly);
    }
    static void SetDate(const std::string& path, uint32_t dos) {
        int h = Platform().OpenFile(path, fmOpenReadWrite);
        Platform().SetFileDateHandle(h, dos);
        Platform().CloseFile(h);
    }
    // What a restore does: replace both files, replace the folder, create a new folder.
    void Replace(TRollbackJournal& j) const {
        std::string aside = Work + "/corerest";
        MoveAsideForRollback(j, aside, Data + "/a.qdb");
        WriteTextFile(Data + "/a.qdb", "NEW a");
        MoveAsideForRollback(j, aside, Data + "/b.qmt");
        WriteTextFile(Data + "/b.qmt", "NEW b");
        MoveAsideForRollback(j, aside, Data + "/forms");
        WriteTextFile(Data + "/forms/other.txt", "restored form");
        AddCreatedDirEntry(j, Data + "/newdir");
        WriteTextFile(Data + "/newdir/x.txt", "x");
        AddCreatedFileEntry(j, Data + "/c.txt");
        WriteTextFile(Data + "/c.txt", "c");
    }
    void ExpectOriginal() const {
        EXPECT_EQ(ReadTextFile(Data + "/a.qdb"), "database a");
        EXPECT_EQ(Platform().GetFileDate(Data + "/a.qdb"), UnixToDosDateTime(1600000000));
        EXPECT_EQ(ReadTextFile(Data + "/b.qmt"), "table b");
        EXPECT_EQ(Platform().GetAttributes(Data + "/b.qmt"), int32_t(faReadOnly | faArchive));
        EXPECT_EQ(ReadTextFile(Data + "/forms/f1.txt"), "form 1");
        EXPECT_FALSE(PathExists(Data + "/forms/other.txt"));
        EXPECT_FALSE(PathExists(Data + "/newdir"));
        EXPECT_FALSE(PathExists(Data + "/c.txt"));
    }
};

} // namespace

TEST(RollbackJournal, RollbackPutsEverythingBack) {
    TTestInstall inst;
    TDataSet d(inst);
    TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
    d.Replace(j);
    ASSERT_EQ(j.Entries().size(), 5u);
    RollbackRestore(j, nullptr);
    d.ExpectOriginal();
    j.Finish();
    EXPECT_FALSE(PathExists(d.Work + "/restore-0.journal"));
}

TEST(RollbackJournal, AFailedMoveAsideIsNotRecorded) {
    TTestInstall inst;
    TDataSet d(inst);
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    {
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        fault.FailAt(TFaultPlatform::Move, 1, EACCES);
        try {
            MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/a.qdb");
            FAIL();
        } catch (const EOrvError& e) {
            EXPECT_EQ(std::string(e.what()), "Error renaming " + d.Data + "/a.qdb to " + d.Work +
                                                 "/corerest/f0.tmp. Permission denied");
        }
        EXPECT_TRUE(j.Entries().empty());
    }
    SetPlatform(old);
    EXPECT_TRUE(TRollbackJournal::Load(d.Work + "/restore-0.journal")->Entries().empty());
}

// Kills a child process at every file operation of the replacement in turn; the next
// recovery must bring back the original state each time.
TEST(RollbackJournal, RecoveryAfterAKillAtEveryStep) {
    int points = 0;
    for (int killAt = 1;; ++killAt) {
        TTestInstall inst;
        TDataSet d(inst);
        pid_t pid = fork();
        if (pid == 0) {
            TFaultPlatform fault(Platform());
            fault.OnOperation = [&](TFaultPlatform::TKind, int) {
                if (fault.TotalCount() == killAt) _exit(9);
            };
            SetPlatform(&fault);
            TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
            d.Replace(j);
            _exit(0); // finished without being killed
        }
        int status = 0;
        waitpid(pid, &status, 0);
        bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        RecoverInterruptedOperations(d.Work);
        d.ExpectOriginal();
        EXPECT_FALSE(PathExists(d.Work + "/restore-0.journal"));
        // Nothing set aside is left behind (the folder itself goes with a complete header).
        std::vector<std::string> left;
        Platform().ListDirectory(d.Work + "/corerest", left);
        EXPECT_TRUE(left.empty());
        if (HasFailure()) {
            ADD_FAILURE() << "killed at operation " << killAt;
            break;
        }
        if (finished) break;
        ++points;
    }
    EXPECT_GT(points, 10);
}

TEST(RollbackJournal, TornRecordsAreIgnored) {
    TTestInstall inst;
    TDataSet d(inst);
    std::string path = d.Work + "/restore-0.journal";
    {
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/a.qdb");
    }
    std::string text = ReadTextFile(path);
    WriteTextFile(path, text + "E 1234abcd 40:1 0 0 5:/x/y"); // died while writing
    auto j = TRollbackJournal::Load(path);
    ASSERT_EQ(j->Entries().size(), 1u);
    EXPECT_EQ(j->Entries()[0].RealName, d.Data + "/a.qdb");
    j.reset();
    EXPECT_TRUE(FolderNeededByJournal(d.Work, d.Work + "/corerest"));
    EXPECT_FALSE(FolderNeededByJournal(d.Work, d.Data));

    // A journal whose header never became durable recorded nothing.
    WriteTextFile(path, "H 0000");
    EXPECT_TRUE(TRollbackJournal::Load(path)->Entries().empty());
}
