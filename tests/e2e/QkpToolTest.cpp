// The qkp support tool on archives written by the archive writer.
#include "archive/TArchiveWriter.h"
#include "support/TTestInstall.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string Qkp() { return std::string(ORVNDBM_BUILD_DIR) + "/qkp"; }

// An archive with a folder record and two files, optionally protected.
std::string MakeArchive(const TTestInstall& inst, const std::string& password) {
    TMainSectionParams main;
    // An empty password gives plain.qkp, any other gives locked.qkp, so the name shows which kind
    // of archive it is.
    main.OutFile = inst.Path(password.empty() ? "plain.qkp" : "locked.qkp");
    main.Comments = "nightly";
    main.RevisionName = "rev one";
    TConfigInfoRecord config;
    // The header goes in first, then the folder and file records, and FinishArchive closes the
    // sequence after the last one.
    WriteArchiveHeader(main, config);
    AddDirRecord("%COREPATH%\\db\\forms", main.OutFile, 5, 16, 0);
    TSectionParams section;
    section.PackLevel = plFast;
    for (const char* name : {"a.txt", "b.bin"}) {
        // The content is 5000 copies of the name's first letter, so a.txt holds only 'a' and b.bin
        // only 'b'.
        WriteTextFile(inst.Path(name), std::string(5000, name[0]));
        TArchiveFixedPart fixed;
        fixed.RecordKind = 1;
        AddFileToArchive(inst.Path(name), std::string("%COREPATH%\\db\\") + name, fixed, TDbExtra{}, main, section,
                         password, nullptr);
    }
    FinishArchive(main);
    return main.OutFile;
}

} // namespace

TEST(QkpTool, InfoListAndTest) {
    TTestInstall inst;
    std::string archive = MakeArchive(inst, "");
    auto info = TTestInstall::RunProgram(Qkp(), {"info", archive});
    EXPECT_EQ(info.ExitCode, 0) << info.Stderr;
    EXPECT_TRUE(Contains(info.Stdout, "comments:       nightly")) << info.Stdout;
    // Only the two files count here; the folder record is not included, though the listing below
    // shows it as mkdir.
    EXPECT_TRUE(Contains(info.Stdout, "files:          2"));
    EXPECT_TRUE(Contains(info.Stdout, "encrypted:      no"));

    auto list = TTestInstall::RunProgram(Qkp(), {"list", archive});
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_TRUE(Contains(list.Stdout, "mkdir")) << list.Stdout;
    EXPECT_TRUE(Contains(list.Stdout, "%COREPATH%\\db\\b.bin"));

    auto test = TTestInstall::RunProgram(Qkp(), {"test", archive});
    EXPECT_EQ(test.ExitCode, 0) << test.Stdout;
    EXPECT_TRUE(Contains(test.Stdout, "2 files, 0 failed"));

    // A damaged archive fails.
    {
        // Opening for both reading and writing keeps the existing content; writing alone would
        // empty the archive first.
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        // Ten bytes back from the end, so the put replaces one byte and the archive keeps its
        // length.
        f.seekp(-10, std::ios::end);
        f.put('\x55');
    }
    test = TTestInstall::RunProgram(Qkp(), {"test", archive});
    EXPECT_EQ(test.ExitCode, 1);
    EXPECT_TRUE(Contains(test.Stderr, "Backup file is corrupted: " + archive)) << test.Stderr;
}

TEST(QkpTool, PasswordFromTheEnvironmentNeverPrinted) {
    TTestInstall inst;
    const std::string secret = "s3cret-Pass";
    std::string archive = MakeArchive(inst, secret);

    // Set before the tool starts, because the new process gets its copy of the environment at that
    // moment.
    setenv("ORVNDBM_PASSWORD", secret.c_str(), 1);
    auto ok = TTestInstall::RunProgram(Qkp(), {"test", archive});
    EXPECT_EQ(ok.ExitCode, 0) << ok.Stdout << ok.Stderr;
    EXPECT_FALSE(Contains(ok.Stdout + ok.Stderr, secret));

    setenv("ORVNDBM_PASSWORD", "wrong", 1);
    auto bad = TTestInstall::RunProgram(Qkp(), {"test", archive});
    EXPECT_EQ(bad.ExitCode, 1);
    // A wrong password is reported on stdout with the test results, while the missing password
    // further down is reported on stderr.
    EXPECT_TRUE(Contains(bad.Stdout, "Invalid password for backup file " + archive)) << bad.Stdout;

    // No password and no terminal: the files cannot be tested.
    unsetenv("ORVNDBM_PASSWORD");
    auto none = TTestInstall::RunProgram(Qkp(), {"test", archive});
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_TRUE(Contains(none.Stderr, "Password not specified for " + archive)) << none.Stderr;
}
