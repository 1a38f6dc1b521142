#include "core/EOrvError.h"
#include "platform/TFaultPlatform.h"
#include "scripts/TBackupRun.h"
#include "support/TArchiveContents.h"
#include "support/TSampleInstall.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include "support/ErrorOf.h"

namespace {

// An installation with plain files in two folders and a script that backs them up.
struct TRunFixture {
    TTestInstall Inst;
    std::string Script, Out;
    TRunFixture() {
        for (int i = 1; i <= 4; ++i) WriteTextFile(Inst.Core() + "/db/file" + std::to_string(i) + ".txt", "content " + std::to_string(i));
        WriteTextFile(Inst.Core() + "/forms/sub/deep.frm", "deep form");
        Out = Inst.Path("out/backup.qkp");
        Script = Inst.Core() + "/bin/test.ini";
        WriteTextFile(Script, "[_Main]\noutfile=" + Out + "\ndefpacklevel=fast\n"
                              "[%COREPATH%\\db\\*.txt]\n"
                              "[%COREPATH%\\forms\\*.*]\nscansubdirs=yes\ncleardir=yes\n");
    }
    std::string Run(const TStatusEvent& onStatus = nullptr, const std::string& outFile = "") {
        return RunBackupScript(Script, false, "", onStatus, nullptr, nullptr, "", outFile, 0, false);
    }
    std::vector<std::string> WorkFolder() const {
        std::vector<std::string> names;
        Platform().ListDirectory(Inst.Core() + "/cache/dbm", names);
        return names;
    }
};


} // namespace

TEST(BackupRun, WritesEveryFileOfTheScript) {
    TRunFixture f;
    EXPECT_EQ(f.Run(), f.Out);
    auto entries = ReadArchiveContents(f.Out);
    const TArchiveEntry* e = FindEntry(entries, "%COREPATH%\\db\\file3.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Content, "content 3");
    e = FindEntry(entries, "%COREPATH%\\forms\\sub\\deep.frm");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Content, "deep form");
    // The clearing section's folder records come before its files.
    EXPECT_EQ(entries[4].Kind, 4);
    EXPECT_EQ(entries[4].Name, "%COREPATH%\\forms");
    EXPECT_TRUE(f.WorkFolder().empty());
}

TEST(BackupRun, AFailedRunLeavesThePreviousArchive) {
    struct Case {
        const char* name;
        std::function<void(TRunFixture&)> prepare;
        TStatusEvent onStatus;
        std::string expected;
    };
    int added = 0;
    Case cases[] = {
        {"no match for failnofile",
         [](TRunFixture& f) {
             WriteTextFile(f.Script, ReadTextFile(f.Script) + "[%COREPATH%\\none\\*.dat]\nfailnofile=yes\n");
         },
         nullptr, "No such files found: %COREPATH%\\none\\*.dat"},
        {"abort at the third file", [](TRunFixture&) {},
         [&added](bool advance, bool& abort, const std::string&, bool) {
             if (advance && ++added == 3) abort = true;
         },
         "Aborted by user"},
    };
    for (auto& c : cases) {
        TRunFixture f;
        WriteTextFile(f.Out, "the previous archive");
        c.prepare(f);
        EXPECT_EQ(ErrorOf([&] { f.Run(c.onStatus); }), c.expected) << c.name;
        EXPECT_EQ(ReadTextFile(f.Out), "the previous archive") << c.name;
        EXPECT_TRUE(f.WorkFolder().empty()) << c.name;
    }
}

TEST(BackupRun, AnAbortAmongDatabasesLeavesThePreviousArchiveAndNoTemporaries) {
    // The sample installation: two databases, then the tables, then the forms. The abort
    // comes at the third file added, after both databases went through their backup and
    // trial restore in the work folder. (Failures of the program on this installation:
    // tests/e2e/SampleInstallTest.cpp.)
    TTestInstall inst;
    TSampleInstall s(inst, 50);
    WriteTextFile(s.Archive, "the previous archive");
    std::vector<std::string> added;
    bool aborted = false;
    TStatusEvent onStatus = [&](bool advance, bool& abort, const std::string& text, bool) {
        if (advance) added.push_back(text);
        if (added.size() == 3) aborted = true;
        abort = aborted;
    };
    EXPECT_EQ(ErrorOf([&] {
                  RunBackupScript(s.BackupScript, false, "", onStatus, nullptr, nullptr, "", "", 0,
                                  false);
              }),
              "Aborted by user");
    ASSERT_EQ(added.size(), 3u);
    EXPECT_NE(added[2].find(s.Tables[0]), std::string::npos) << added[2];
    EXPECT_EQ(ReadTextFile(s.Archive), "the previous archive");
    EXPECT_TRUE(s.WorkFolderEntries().empty());
}

TEST(BackupRun, TheOldArchiveIsKeptWhenItCannotBePutBack) {
    TRunFixture f;
    WriteTextFile(f.Out, "the previous archive");
    WriteTextFile(f.Script, ReadTextFile(f.Script) + "[%COREPATH%\\none\\*.dat]\nfailnofile=yes\n");
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    fault.FailAt(TFaultPlatform::Move, 2, EIO); // the move back
    EXPECT_EQ(ErrorOf([&] { f.Run(); }), "No such files found: %COREPATH%\\none\\*.dat");
    SetPlatform(old);
    // The previous archive waits in the work folder, and its journal puts it back at the
    // next start.
    auto left = f.WorkFolder();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(PathExists(f.Out));
    EXPECT_EQ(ReadTextFile(f.Inst.Core() + "/cache/dbm/f0.tmp"), "the previous archive");
}

TEST(BackupRun, PasswordChoices) {
    TRunFixture f;
    // "ask" without anybody to ask: the run fails after the header and leaves nothing.
    WriteTextFile(f.Script, "[_Main]\noutfile=" + f.Out + "\ncryptpasswordtype=ask\n[%COREPATH%\\db\\*.txt]\n");
    EXPECT_EQ(ErrorOf([&] { f.Run(); }), "Password not specified");
    EXPECT_FALSE(PathExists(f.Out));
    // With the use-password flag and an empty password the archive is not protected.
    RunBackupScript(f.Script, true, "", nullptr, nullptr, nullptr, "", "", 0, false);
    EXPECT_FALSE(ReadArchiveContents(f.Out)[0].Crypted);
    // "here": the script's password.
    WriteTextFile(f.Script, "[_Main]\noutfile=" + f.Out + "\ncryptpasswordtype=here\ncryptpassword=pw1\n[%COREPATH%\\db\\*.txt]\n");
    f.Run();
    auto entries = ReadArchiveContents(f.Out, "pw1");
    EXPECT_TRUE(entries[0].Crypted);
    EXPECT_EQ(entries[0].Content, "content 1");
}

TEST(BackupRun, ChecksBeforeAnythingStarts) {
    TRunFixture f;
    EXPECT_EQ(ErrorOf([&] { RunBackupScript(f.Inst.Path("missing.ini"), false, "", nullptr, nullptr, nullptr, "", "", 0, false); }),
              "File " + f.Inst.Path("missing.ini") + " does not exist");
    WriteTextFile(f.Script, "[_Main]\n[%COREPATH%\\db\\*.txt]\n");
    EXPECT_EQ(ErrorOf([&] { f.Run(); }), "No file name specified");
    // The output file given by the caller wins over the script.
    EXPECT_EQ(f.Run(nullptr, f.Inst.Path("other.qkp")), f.Inst.Path("other.qkp"));
}
