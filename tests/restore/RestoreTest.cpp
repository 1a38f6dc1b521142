#include "RestoreFixture.h"

#include "archive/TArchiveWriter.h"
#include "core/EOrvError.h"
#include "core/TInstallState.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "restore/TRestore.h"
#include "support/TScriptedUI.h"
#include "support/TTestDatabases.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include "support/ErrorOf.h"

namespace fs = std::filesystem;

namespace {

std::string Restore(const TRestoreFixture& f, bool restoreMode = true) {
    return RestoreBackup(f.Archive, 0, nullptr, nullptr, nullptr, nullptr, restoreMode, true, -1, -1, true, true);
}


bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Puts the data folders back to a snapshot (contents, dates, attributes).
void Apply(TRestoreFixture& f, const TRestoreFixture::TSnapshot& s) {
    for (const char* top : {"db", "forms"}) {
        for (auto it = fs::recursive_directory_iterator(f.Core(top)); it != fs::recursive_directory_iterator(); ++it)
            Platform().SetAttributes(it->path().string(), 0);
        fs::remove_all(f.Core(top));
    }
    for (const auto& [rel, st] : s) {
        if (st.Content == "<dir>") fs::create_directories(f.Core(rel));
    }
    for (const auto& [rel, st] : s) {
        if (st.Content == "<dir>") continue;
        WriteTextFile(f.Core(rel), st.Content);
        int h = Platform().OpenFile(f.Core(rel), fmOpenReadWrite);
        Platform().SetFileDateHandle(h, st.Date);
        Platform().CloseFile(h);
        Platform().SetAttributes(f.Core(rel), uint32_t(st.Attributes));
    }
}

std::vector<std::string> Journals(const TRestoreFixture& f) {
    std::vector<std::string> names, journals;
    Platform().ListDirectory(f.WorkFolder(), names);
    for (auto& n : names)
        if (n.size() > 8 && n.substr(n.size() - 8) == ".journal") journals.push_back(n);
    return journals;
}

} // namespace

TEST(Restore, TheBinaryBringsBackEveryFileWithDateAndAttributes) {
    TRestoreFixture f;
    auto before = f.Snapshot();
    f.ChangeInstallation();
    ASSERT_NE(f.Snapshot(), before);

    auto r = f.Inst.Run({"r", f.Archive, "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << ReadTextFile(f.Inst.LogFile());
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    EXPECT_EQ(Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0), 7);
    EXPECT_EQ(Platform().RegReadString(CoreKey, "revision_name").value_or(""), "backup revision");
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    EXPECT_TRUE(Journals(f).empty());
    std::string log = ReadTextFile(f.Inst.LogFile());
    EXPECT_TRUE(Contains(log, "----------------------------------- begin restore"));
    EXPECT_TRUE(Contains(log, "Restore process completed"));
}

TEST(Restore, CheckModeTouchesNothingOutsideTheWorkFolder) {
    TRestoreFixture f;
    f.ChangeInstallation();
    auto before = f.Snapshot();
    EXPECT_EQ(Restore(f, false), f.Archive);
    EXPECT_EQ(f.Snapshot(), before);
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    // Only the loader mark is written.
    EXPECT_EQ(Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0), 10);
}

TEST(Restore, ChecksBeforeTouchingAnything) {
    TRestoreFixture f;
    f.ChangeInstallation();
    auto before = f.Snapshot();
    EXPECT_EQ(ErrorOf([&] {
                  RestoreBackup(f.Inst.Path("none.qkp"), 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1,
                                true, true);
              }),
              "Backup file " + f.Inst.Path("none.qkp") + " does not exist");
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));

    // A damaged archive: nothing changes, and a left-over work folder is made anew.
    WriteTextFile(f.WorkFolder() + "/corerest/leftover.tmp", "old");
    std::string bytes = ReadTextFile(f.Archive);
    bytes[bytes.size() / 2] ^= 0x20;
    WriteTextFile(f.Archive, bytes);
    EXPECT_EQ(ErrorOf([&] { Restore(f); }), "Backup file is corrupted");
    EXPECT_EQ(f.Snapshot(), before);
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
}

TEST(Restore, AFailedMoveRollsBackToTheStateBefore) {
    TRestoreFixture f;
    f.ChangeInstallation();
    Platform().DeleteTree(f.Core("db/sub")); // the restore has to create db/sub/deep
    auto before = f.Snapshot();
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    // Moves: main aside, main in, second aside, second in, third in, forms aside: the
    // third file is in, in folders the restore made, when the folder move fails.
    fault.FailAt(TFaultPlatform::Move, 6, EIO);
    TScriptedUI ui;
    std::string error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    EXPECT_TRUE(Contains(error, "Error renaming " + f.Core("forms"))) << error;
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    EXPECT_TRUE(Journals(f).empty());
}

TEST(Restore, AFileWrittenWhereNoneWasStaysAfterARollback) {
    TRestoreFixture f;
    f.ChangeInstallation();
    Platform().DeleteFile(f.Core("db/main.txt")); // db/ exists, main.txt does not
    auto before = f.Snapshot();
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    fault.FailAt(TFaultPlatform::Move, 3, EIO); // main in, second aside, second in <- fails
    EXPECT_NE(ErrorOf([&] { Restore(f); }), "");
    SetPlatform(old);
    auto after = f.Snapshot();
    EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "main data v1");
    after.erase("db/main.txt");
    EXPECT_EQ(after, before) << Describe(before, after);
}

// A failure moved through every file operation of a restore in turn: after the rollback
// (and, where the rollback itself failed, the recovery of the next start) every data file
// is as it was before the restore.
TEST(Restore, AFailureAtEveryOperationLeavesTheDataAsBefore) {
    TRestoreFixture f;
    auto backedUp = f.Snapshot();
    f.ChangeInstallation();
    auto before = f.Snapshot();
    int points = 0;
    for (int n = 1; n < 2000; ++n) {
        Apply(f, before);
        TFaultPlatform fault(Platform());
        TPlatform* old = SetPlatform(&fault);
        fault.FailAtAny(n, EIO);
        std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        if (error.empty()) {
            auto after = f.Snapshot();
            EXPECT_EQ(after, backedUp) << "no failure at " << n << "\n" << Describe(backedUp, after);
            break;
        }
        ++points;
        RecoverInterruptedOperations(f.WorkFolder());
        auto after = f.Snapshot();
        EXPECT_EQ(after, before) << "failure at operation " << n << ": " << error << "\n" << Describe(before, after);
        EXPECT_EQ(Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0), 10) << n;
        EXPECT_TRUE(Journals(f).empty()) << n;
        if (HasFailure()) break;
    }
    EXPECT_GT(points, 20);
    RecordProperty("failure_points", points);
    std::cout << "failure points covered: " << points << std::endl;
}

// The same with the process killed at every operation; the next start of orvndbm rolls the
// restore back.
TEST(Restore, AKillAtEveryOperationIsRolledBackAtTheNextStart) {
    TRestoreFixture f;
    auto backedUp = f.Snapshot();
    f.ChangeInstallation();
    auto before = f.Snapshot();
    int points = 0, committed = 0;
    for (int n = 1; n < 2000; ++n) {
        Apply(f, before);
        pid_t pid = fork();
        if (pid == 0) {
            TFaultPlatform fault(Platform());
            fault.OnOperation = [&](TFaultPlatform::TKind, int) {
                if (fault.TotalCount() == n) _exit(9);
            };
            SetPlatform(&fault);
            try {
                Restore(f);
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        ASSERT_NE(code, 2) << "the restore failed without a kill at " << n;
        auto r = f.Inst.Run({"b", "", "-e"}); // the next start
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        auto after = f.Snapshot();
        int64_t dbRevision = Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0);
        if (code == 0) {
            EXPECT_EQ(after, backedUp) << Describe(backedUp, after);
            break;
        }
        ++points;
        // Killed before the restore was complete: everything as before. Killed after it
        // (while the work folder was being removed): everything restored. Never a mix, and
        // the registry always matches the files.
        if (!committed && after == backedUp && dbRevision == 7) committed = n;
        if (committed) {
            EXPECT_EQ(after, backedUp) << "killed at operation " << n << "\n" << Describe(backedUp, after);
            EXPECT_EQ(dbRevision, 7) << n;
        } else {
            EXPECT_EQ(after, before) << "killed at operation " << n << "\n" << Describe(before, after);
            EXPECT_EQ(dbRevision, 10) << n;
        }
        EXPECT_TRUE(Journals(f).empty()) << n;
        Platform().RegWriteInteger(CoreKey, "dbrevision", 10);
        if (HasFailure()) break;
    }
    EXPECT_GT(points, 20);
    EXPECT_GT(committed, 0);
    std::cout << "crash points covered: " << points << ", the restore complete from point " << committed
              << std::endl;
}

TEST(Restore, StoredNamesThatLeaveTheirPlaceAreRefused) {
    struct Case {
        const char* stored;
    } cases[] = {{"%COREPATH%\\db\\..\\..\\evil.txt"}, {"..\\evil.txt"}, {"db\\relative.txt"}, {"C:\\Windows\\x.txt"}};
    for (const auto& c : cases) {
        TRestoreFixture f;
        f.ChangeInstallation();
        auto before = f.Snapshot();
        // An archive whose second file carries the bad name.
        TMainSectionParams main;
        main.OutFile = f.Inst.Path("bad.qkp");
        TConfigInfoRecord config;
        WriteArchiveHeader(main, config);
        TSectionParams section;
        section.PackLevel = plFast;
        WriteTextFile(f.Inst.Path("payload.txt"), "payload");
        for (const std::string& name : {std::string("%COREPATH%\\db\\main.txt"), std::string(c.stored)}) {
            TArchiveFixedPart fixed;
            fixed.RecordKind = rkFile;
            AddFileToArchive(f.Inst.Path("payload.txt"), name, fixed, TDbExtra{}, main, section, "", nullptr);
        }
        FinishArchive(main);
        std::string error = ErrorOf([&] {
            RestoreBackup(main.OutFile, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true, true);
        });
        EXPECT_EQ(error, std::string("The backup file holds the name ") + c.stored +
                             ", which does not give a usable path here; nothing was restored");
        EXPECT_EQ(f.Snapshot(), before) << c.stored;
        EXPECT_FALSE(PathExists(f.Inst.Path("evil.txt")));
        EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    }
}
