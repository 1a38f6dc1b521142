// The unattended modes as installers and schedulers run them: plain-file scripts, no
// terminal, exit codes, the log, the backup list and rotation.
#include "archive/TMemTable.h"
#include "core/TCommandLine.h"
#include "core/TInstallPaths.h"
#include "support/TArchiveContents.h"
#include "support/TTestInstall.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct BatchFixture : ::testing::Test {
    TTestInstall Inst;
    std::string Script;
    std::string BackupDir;

    void SetUp() override {
        WriteTextFile(Inst.Core() + "/db/a.txt", "a one");
        WriteTextFile(Inst.Core() + "/db/b.txt", "b one");
        Script = WriteScript("full.ini", "");
        BackupDir = Inst.UserHome() + "/Documents/My Orvane Projects/Backup";
    }
    // A backup script of the "db/*.txt" files with extra lines for "_Main".
    std::string WriteScript(const std::string& name, const std::string& mainLines) {
        std::string path = Inst.Core() + "/bin/" + name;
        WriteTextFile(path,
                      "[_Main]\ndefpacklevel=fast\n" + mainLines + "[%COREPATH%\\db\\*.txt]\n");
        return path;
    }
    std::vector<std::string> Archives() const {
        std::vector<std::string> names;
        if (fs::is_directory(BackupDir))
            for (const auto& e : fs::directory_iterator(BackupDir))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string ListFile() const { return Inst.Home() + "/qkpfiles.mt"; }
    TMemTable LoadList() const {
        TMemTable t;
        t.LoadFromFile(ListFile());
        return t;
    }
    std::string Log() const { return ReadTextFile(Inst.LogFile()); }
    std::string LastLogLine() const { return ReadLines(Inst.LogFile()).back(); }
    std::string RestoredPath(std::string stored) const {
        for (char& ch : stored)
            if (ch == '\\') ch = '/';
        const std::string macro = "%COREPATH%";
        if (stored.rfind(macro, 0) == 0) stored = Inst.Core() + stored.substr(macro.size());
        return stored;
    }
};

} // namespace

TEST_F(BatchFixture, AutomaticBackupsAreNamedListedAndRotated) {
    auto r = Inst.Run({"b", Script, "-auto", "-e", "-q"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr << Log();
    r = Inst.Run({"b", Script, "-auto", "-e", "-q"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    auto names = Archives();
    ASSERT_EQ(names.size(), 2u);
    // "orvane_db_<date>.qkp", then "orvane_db_<date>_1.qkp".
    const std::string first = names[0].size() < names[1].size() ? names[0] : names[1];
    const std::string second = names[0].size() < names[1].size() ? names[1] : names[0];
    EXPECT_EQ(first.rfind("orvane_db_", 0), 0u);
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + "_1.qkp");

    TMemTable list = LoadList();
    ASSERT_EQ(list.RecordCount(), 2u);
    EXPECT_EQ(list.AsString(0, "FileName"), BackupDir + "/" + first);
    EXPECT_EQ(list.AsString(1, "FileName"), BackupDir + "/" + second);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(list.AsBoolean(i, "park"));
        EXPECT_FALSE(list.IsNull(i, "park"));
        EXPECT_FALSE(list.AsBoolean(i, "Error"));
    }

    // An archive the user keeps joins the list with the keep mark.
    std::string kept = BackupDir + "/kept.qkp";
    ASSERT_EQ(Inst.Run({"b", Script, "-bfn", kept, "-e", "-q"}).ExitCode, 0);
    size_t k = list.Append();
    list.SetValue(k, "FileName", kept);
    list.SetValue(k, "park", true);
    list.SaveToFile(ListFile());

    // Rotation switches do nothing without "auto".
    ASSERT_EQ(
        Inst.Run({"b", Script, "-bfn", Inst.Path("manual.qkp"), "-delc", "0", "-e", "-q"}).ExitCode,
        0);
    EXPECT_EQ(Archives().size(), 3u);
    EXPECT_EQ(LoadList().RecordCount(), 3u);

    // A third automatic backup keeping one: only the newest unparked archive and the
    // parked one are left.
    r = Inst.Run({"b", Script, "-auto", "-delc", "1", "-e", "-q"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::string third = first.substr(0, first.size() - 4) + "_2.qkp";
    EXPECT_EQ(Archives(), (std::vector<std::string>{"kept.qkp", third}));
    list = LoadList();
    ASSERT_EQ(list.RecordCount(), 2u);
    EXPECT_EQ(list.AsString(0, "FileName"), kept);
    EXPECT_TRUE(list.AsBoolean(0, "park"));
    EXPECT_EQ(list.AsString(1, "FileName"), BackupDir + "/" + third);
    EXPECT_TRUE(Contains(Log(), "save only 1 last files"));
}

TEST_F(BatchFixture, VerifyDeletesItsArchiveAndClearsTheDirtyMark) {
    std::string script = WriteScript("check.ini", "outfile=%COREPATH%\\cache\\dbm\\check.qkp\n");
    struct Case {
        std::vector<std::string> Switches;
        std::string Stderr;
    } cases[] = {
        {{}, "Safekeep Information: Orvane data files check completed\n"},
        {{"-i"}, ""},
        {{"-q"}, ""},
    };
    const std::string registry = ReadTextFile(Inst.Registry());
    for (const auto& c : cases) {
        WriteTextFile(Inst.Registry(), registry + "[Software\\Orvane\\Core\\Emergency]\nDirty=1\n");
        std::vector<std::string> args = {"v", script};
        args.insert(args.end(), c.Switches.begin(), c.Switches.end());
        auto r = Inst.Run(args);
        EXPECT_EQ(r.ExitCode, 0) << Log();
        EXPECT_EQ(r.Stderr, c.Stderr);
        EXPECT_FALSE(PathExists(Inst.Core() + "/cache/dbm/check.qkp"));
        EXPECT_FALSE(Contains(ReadTextFile(Inst.Registry()), "Dirty"))
            << ReadTextFile(Inst.Registry());
        EXPECT_TRUE(Contains(LastLogLine(), "Orvane data files check completed"));
    }
}

// A data file the check could not check or repair is shown as it comes and the run goes
// on through the others; the run then ends as a failure, and the mark that the data files
// need a check stays.
TEST_F(BatchFixture, AVerifyThatCouldNotCheckAFileFails) {
    WriteTextFile(Inst.Core() + "/db/bad.qmt", "not a memory table");
    const std::string script = Inst.Core() + "/bin/check.ini";
    WriteTextFile(script, "[_Main]\noutfile=%COREPATH%\\cache\\dbm\\check.qkp\n"
                          "[%COREPATH%\\db\\*.qmt]\ntype=verqmt\n[%COREPATH%\\db\\*.txt]\n");
    WriteTextFile(Inst.Registry(), ReadTextFile(Inst.Registry()) + "[Software\\Orvane\\Core\\Emergency]\nDirty=1\n");
    auto r = Inst.Run({"v", script, "-q"});
    EXPECT_EQ(r.ExitCode, 255) << Log();
    const std::string incomplete = "Orvane data files check completed, but 1 of the data files could not be "
                                   "checked or repaired; the activity log names them";
    EXPECT_TRUE(Contains(r.Stderr, Inst.Core() + "/db/bad.qmt")) << r.Stderr;
    EXPECT_TRUE(Contains(r.Stderr, "Safekeep Error: " + incomplete + "\n")) << r.Stderr;
    EXPECT_TRUE(Contains(LastLogLine(), incomplete)) << Log();
    EXPECT_TRUE(Contains(ReadTextFile(Inst.Registry()), "Dirty=1"));
    EXPECT_FALSE(PathExists(Inst.Core() + "/cache/dbm/check.qkp"));
}

TEST_F(BatchFixture, RestorePutsTheFilesBack) {
    std::string archive = Inst.Path("full.qkp");
    ASSERT_EQ(Inst.Run({"b", Script, "-bfn", archive, "-e", "-q"}).ExitCode, 0);
    WriteTextFile(Inst.Core() + "/db/a.txt", "changed");
    fs::remove(Inst.Core() + "/db/b.txt");
    auto r = Inst.Run({"r", archive, "-e"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << Log();
    EXPECT_EQ(r.Stderr, "Safekeep Information: Restore process completed\n");
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "a one");
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/b.txt"), "b one");
    EXPECT_TRUE(Contains(LastLogLine(), "Restore process completed"));
    // "install": no completion box either.
    r = Inst.Run({"r", archive, "-install"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stderr, "");
}

// The restore holds its log lines back in blocks: one that fails half-way (a file in use by
// another process) still has every line of its run and its rollback in the log, before the
// error that ends it with 255.
TEST_F(BatchFixture, AFailedRestoreHasItsWholeRunInTheLog) {
    std::string archive = Inst.Path("full.qkp");
    ASSERT_EQ(Inst.Run({"b", Script, "-bfn", archive, "-e", "-q"}).ExitCode, 0);
    WriteTextFile(Inst.Core() + "/db/a.txt", "changed");
    const std::string held = Inst.Core() + "/db/b.txt";
    int fd = open(held.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = Inst.Run({"r", archive, "-e", "-q"});
    close(fd);
    EXPECT_EQ(r.ExitCode, 255) << r.Stderr;
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "changed");
    const auto lines = ReadLines(Inst.LogFile());
    auto at = [&](const std::string& part) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (Contains(lines[i], part)) return i;
        return lines.size();
    };
    const size_t begin = at("begin restore"), aside = at("renaming " + Inst.Core() + "/db/a.txt"),
                 rollback = at("making rollback"), done = at("rollback: done");
    EXPECT_LT(begin, aside) << Log();
    EXPECT_LT(aside, rollback) << Log();
    EXPECT_LT(rollback, done) << Log();
    EXPECT_LT(done, lines.size() - 1) << Log();
    EXPECT_TRUE(Contains(lines.back(), "being used by another process")) << Log();
}

TEST_F(BatchFixture, NoReplaceKeepsFilesAndWritesTheRevisionOnlyOverNone) {
    std::string archive = Inst.Path("rev.qkp");
    ASSERT_EQ(
        Inst.Run({"b", WriteScript("rev.ini", "dbrevision=77\n"), "-bfn", archive, "-e", "-q"})
            .ExitCode,
        0);
    struct Case {
        const char* Name;
        std::string DbRevisionLine;
        std::string Expected;
    } cases[] = {
        {"installed revision", "dbrevision=10\n", "dbrevision=10\n"},
        {"revision 0", "dbrevision=0\n", "dbrevision=77\n"},
        {"no revision", "", "dbrevision=77\n"},
    };
    for (const auto& c : cases) {
        WriteTextFile(Inst.Registry(), "[Software\\Orvane\\Core]\nCorePath=" + Inst.Core() +
                                           "\nrevision=100\n" + c.DbRevisionLine);
        WriteTextFile(Inst.Core() + "/db/a.txt", "kept");
        fs::remove(Inst.Core() + "/db/b.txt");
        auto r = Inst.Run({"r", archive, "-noreplace", "-old_rev", "100", "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 0) << c.Name << r.Stderr << Log();
        EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "kept") << c.Name;
        EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/b.txt"), "b one") << c.Name;
        EXPECT_TRUE(Contains(ReadTextFile(Inst.Registry()), c.Expected))
            << c.Name << ReadTextFile(Inst.Registry());
    }
}

TEST_F(BatchFixture, RestoreOfAnOldBackupFirstWithItsPassword) {
    // The user's older data, protected by a password.
    WriteTextFile(Inst.Core() + "/db/a.txt", "old a");
    WriteTextFile(Inst.Core() + "/db/only_old.txt", "old only");
    std::string old = Inst.Path("old.qkp");
    std::string oldScript =
        WriteScript("old.ini", "cryptpasswordtype=here\ncryptpassword=old-secret\n");
    ASSERT_EQ(Inst.Run({"b", oldScript, "-bfn", old, "-e", "-q"}).ExitCode, 0);
    // The new (empty-data) backup.
    fs::remove(Inst.Core() + "/db/only_old.txt");
    WriteTextFile(Inst.Core() + "/db/a.txt", "new a");
    WriteTextFile(Inst.Core() + "/db/new.txt", "new");
    std::string target = Inst.Path("target.qkp");
    ASSERT_EQ(Inst.Run({"b", Script, "-bfn", target, "-e", "-q"}).ExitCode, 0);

    auto reset = [&] {
        WriteTextFile(Inst.Core() + "/db/a.txt", "current");
        fs::remove(Inst.Core() + "/db/only_old.txt");
        fs::remove(Inst.Core() + "/db/new.txt");
    };
    reset();
    setenv("ORVNDBM_PASSWORD", "old-secret", 1);
    auto r = Inst.Run({"r", target, "-restoreold", old, "-e", "-q"});
    unsetenv("ORVNDBM_PASSWORD");
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << Log();
    // The old data replace the current files; the target adds only what is missing.
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "old a");
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/only_old.txt"), "old only");
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/new.txt"), "new");
    EXPECT_TRUE(Contains(Log(), "restoring from old backup " + old));
    EXPECT_FALSE(Contains(Log(), "old-secret"));

    // With "noreplace", "restoreold" is ignored.
    reset();
    r = Inst.Run({"r", target, "-noreplace", "-restoreold", old, "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "current");
    EXPECT_FALSE(PathExists(Inst.Core() + "/db/only_old.txt"));
    const std::string log = Log();
    EXPECT_EQ(log.find("restoring from old backup"),
              log.rfind("restoring from old backup")); // only the first run

    // Without a terminal and without the password the old backup cannot be restored: the
    // run fails and says why, and the target is not restored over the user's data.
    for (const char* e : {"-e", ""}) {
        SCOPED_TRACE(e);
        reset();
        std::vector<std::string> args = {"r", target, "-restoreold", old, "-q"};
        if (*e) args.push_back(e);
        r = Inst.Run(args);
        EXPECT_EQ(r.ExitCode, 255) << r.Stderr;
        EXPECT_TRUE(Contains(r.Stderr, "Password not specified for " + old)) << r.Stderr;
        EXPECT_TRUE(Contains(LastLogLine(), "Password not specified")) << Log();
        EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "current");
        EXPECT_FALSE(PathExists(Inst.Core() + "/db/new.txt"));
        EXPECT_FALSE(PathExists(Inst.Core() + "/db/only_old.txt"));
    }

    // A password that does not open the old backup, or an old backup that is not there: the
    // same, never the target over the user's data.
    const struct {
        const char* Name;
        const char* Password;
        std::string Old;
        std::string Says;
    } unopened[] = {
        {"a wrong password", "not-the-secret", old, "Invalid password for backup file " + old},
        {"no such old backup", "old-secret", Inst.Path("gone.qkp"), Inst.Path("gone.qkp")},
    };
    for (const auto& u : unopened) {
        SCOPED_TRACE(u.Name);
        reset();
        setenv("ORVNDBM_PASSWORD", u.Password, 1);
        r = Inst.Run({"r", target, "-restoreold", u.Old, "-q"});
        unsetenv("ORVNDBM_PASSWORD");
        EXPECT_EQ(r.ExitCode, 255) << r.Stderr;
        EXPECT_TRUE(Contains(r.Stderr, u.Says)) << r.Stderr;
        EXPECT_FALSE(Contains(r.Stderr, "Restore process completed")) << r.Stderr;
        EXPECT_TRUE(Contains(Log(), "the old backup " + u.Old + " cannot be restored: " + target +
                                        " is not restored over the data files either"))
            << Log();
        EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "current");
        EXPECT_FALSE(PathExists(Inst.Core() + "/db/new.txt"));
    }

    // The same for a protected target itself: no "Aborted by user" that nobody asked for.
    reset();
    fs::remove(Inst.LogFile());
    r = Inst.Run({"r", old, "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 255) << r.Stderr;
    EXPECT_TRUE(Contains(r.Stderr, "Password not specified for " + old)) << r.Stderr;
    EXPECT_TRUE(Contains(LastLogLine(), "Password not specified")) << Log();
    EXPECT_FALSE(Contains(Log(), "Aborted by user"));
    EXPECT_EQ(ReadTextFile(Inst.Core() + "/db/a.txt"), "current");
}

TEST_F(BatchFixture, ConvertWithANonNumberFailsWithoutConverting) {
    WriteTextFile(Inst.Core() + "/db/convertdb.qdm",
                  "[101]\ndatabase=%COREPATH%\\db\\x.qdb\nsql=select 1 from rdb$database\n");
    // Digits that wrap round 64 bits (to 101 here) and hex are no numbers either.
    for (const char* target : {"abc", "12x", "1.5", "18446744073709551717", "0x65", "$65"}) {
        auto r = Inst.Run({"c", target});
        EXPECT_EQ(r.ExitCode, 255) << target;
        std::string expected = std::string("'") + target + "' is not a valid integer value";
        EXPECT_EQ(r.Stderr, "Safekeep Error: " + expected + "\n");
        EXPECT_TRUE(Contains(LastLogLine(), expected));
        EXPECT_FALSE(Contains(Log(), "converting data files"));
    }
}

TEST_F(BatchFixture, EveryModeWithAnEmptyTargetLogsTwoLinesAndEnds) {
    for (const char* mode : {"b", "ba", "v", "r", "c", "BA"}) {
        auto r = Inst.Run({mode, " ", "-auto", "-delc", "0"});
        EXPECT_EQ(r.ExitCode, 0) << mode;
        EXPECT_EQ(r.Stderr, "") << mode;
        auto lines = ReadLines(Inst.LogFile());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(Contains(lines[lines.size() - 2], "orvndbm started with cmdline: ")) << mode;
        EXPECT_TRUE(Contains(lines.back(), ": No backup, ini file or revision number specified"))
            << mode;
    }
}

TEST_F(BatchFixture, ErrorAndQuietSwitches) {
    const std::string missing = Inst.Core() + "/bin/missing.ini";
    const std::string out = Inst.Path("out.qkp");
    struct Case {
        std::vector<std::string> Args;
        int ExitCode;
        std::string Stderr;
    } cases[] = {
        {{"b", missing, "-q"}, 255, "Safekeep Error: File " + missing + " does not exist\n"},
        {{"b", missing, "-e"}, 255, ""},
        {{"b", missing, "-e", "-q"}, 255, ""},
        {{"b", Script, "-bfn", out, "-e"},
         0,
         "Safekeep Information: Backup file " + out + " successfully created\n"},
        {{"b", Script, "-bfn", out, "-q"}, 0, ""},
        {{"B", Script, "/BFN", out, "/Q"}, 0, ""},
        // Switches before the target.
        {{"b", "-e", "-q", Script, "-bfn", out}, 0, ""},
        {{"b", "-bfn", out, "/Q", Script}, 0, ""},
        {{"b", "-e", "-q"}, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = Inst.Run(c.Args);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args[1] << " " << c.Args.back();
        EXPECT_EQ(r.Stderr, c.Stderr);
    }
    // "bfn" as the last parameter: the script's outfile is used.
    std::string script = WriteScript("out.ini", "outfile=" + Inst.Path("from-script.qkp") + "\n");
    auto r = Inst.Run({"b", script, "-e", "-q", "-bfn"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(PathExists(Inst.Path("from-script.qkp")));
}

TEST_F(BatchFixture, BackupOnRequestWithoutATerminalAnswersNo) {
    std::string script = WriteScript("ask.ini", "bkpprompt=Back up now?\\Nreally\n");
    auto r = Inst.Run({"ba", script, "-e"});
    EXPECT_EQ(r.ExitCode, 0) << Log();
    EXPECT_EQ(r.Stderr, "Safekeep Question: Back up now?\nreally\n");
    EXPECT_TRUE(Archives().empty());
    EXPECT_FALSE(PathExists(ListFile()));
    r = Inst.Run({"ba", Script, "-e", "-q"});
    EXPECT_EQ(r.Stderr, "Safekeep Question: Would you like to create a backup file?\n");
    EXPECT_FALSE(Contains(Log(), "is not available"));
}

TEST_F(BatchFixture, DamagedListFileIsReportedAndTheRunGoesOn) {
    WriteTextFile(ListFile(), "garbage, not a list");
    auto r = Inst.Run({"b", Script, "-auto", "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 0) << Log();
    EXPECT_EQ(r.Stderr.rfind("Safekeep Error: Error loading file list: ", 0), 0u) << r.Stderr;
    EXPECT_TRUE(Contains(Log(), "Error loading file list: "));
    // The new archive is listed in a sound list file.
    TMemTable list = LoadList();
    ASSERT_EQ(list.RecordCount(), 1u);
    EXPECT_EQ(list.AsString(0, "FileName"), BackupDir + "/" + Archives().at(0));
}

// Numbers of the rotation switches: only in-range decimals count; a huge age limit lies
// far in the future, so it deletes nothing, not everything.
TEST_F(BatchFixture, HugeOrMalformedRotationNumbersDeleteNothing) {
    ASSERT_EQ(Inst.Run({"b", Script, "-auto", "-e", "-q"}).ExitCode, 0);
    struct Case {
        std::vector<std::string> Rule;
        bool LogsNotANumber;
    } cases[] = {
        {{"-delw", "400000000"}, false},
        {{"-deld", "2147483647"}, false},
        {{"-delm", "2147483647"}, false},
        {{"-delc", "18446744073709551617"}, true}, // wrapped round to 1 before
        {{"-delc", "4294967297"}, true},
        {{"-delc", "0x1"}, true},
        {{"-delc", "$1"}, true},
    };
    size_t expected = 1;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"b", Script, "-auto", "-e", "-q", c.Rule[0], c.Rule[1]};
        auto r = Inst.Run(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        ++expected;
        EXPECT_EQ(Archives().size(), expected) << c.Rule[0] << " " << c.Rule[1];
        EXPECT_EQ(LoadList().RecordCount(), expected) << c.Rule[1];
        EXPECT_EQ(Contains(Log(), "'" + c.Rule[1] + "' is not a valid integer value"), c.LogsNotANumber)
            << c.Rule[1];
    }
}

// A relative backup folder lies in the program home whatever the current folder is, so
// that the automatic name sees the archive of the first run and numbers the second.
TEST_F(BatchFixture, RelativeBackupFolderLiesInTheProgramHome) {
    const std::string elsewhere = Inst.Path("elsewhere");
    fs::create_directories(elsewhere);
    struct Case {
        std::string Folder;      // relative to the program home
        std::vector<std::string> Extra;
        std::string Settings; // orvndbm.ini
    } cases[] = {
        {"bk", {"-defbkpdir", "bk"}, ""},
        {"fromini", {}, "[main]\ndefaultbkpdir=fromini\n"},
    };
    for (const auto& c : cases) {
        if (!c.Settings.empty()) WriteTextFile(Inst.Home() + "/orvndbm.ini", c.Settings);
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> args = {"b", Script, "-auto", "-e", "-q"};
            args.insert(args.end(), c.Extra.begin(), c.Extra.end());
            auto r = Inst.Run(args, {elsewhere, false});
            ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        }
        size_t found = 0;
        for (const auto& e : fs::directory_iterator(Inst.Home() + "/" + c.Folder)) {
            EXPECT_EQ(e.path().extension(), ".qkp");
            ++found;
        }
        EXPECT_EQ(found, 2u) << c.Folder;
        EXPECT_FALSE(PathExists(elsewhere + "/" + c.Folder)) << c.Folder;
    }
}

// A closed stderr (the reader of a scheduler's pipe went away) does not kill the run: the
// archive is listed, the log has its end and the exit code is 0.
TEST_F(BatchFixture, AClosedStderrDoesNotEndTheRun) {
    auto r = Inst.Run({"b", Script, "-auto", "-delc", "5"}, {"", true});
    EXPECT_EQ(r.ExitCode, 0);
    ASSERT_EQ(Archives().size(), 1u);
    EXPECT_EQ(LoadList().RecordCount(), 1u);
    EXPECT_TRUE(Contains(Log(), "successfully created"));
    EXPECT_TRUE(Contains(Log(), "save only 5 last files"));
    // An error box that cannot be shown still gives the exit code of an error.
    r = Inst.Run({"b", Inst.Core() + "/bin/missing.ini"}, {"", true});
    EXPECT_EQ(r.ExitCode, 255);
}

// Scripts written the Windows way, through collection, archive and restore: what the
// backup stores the restore accepts; what has no meaning here fails the backup with a
// message naming the path and where it came from, and writes nothing anywhere else.
TEST_F(BatchFixture, ScriptsWrittenOnWindows) {
    const std::string cwd = Inst.Path("cwd");
    fs::create_directories(cwd);
    const std::string out = Inst.Path("out.qkp");
    WriteTextFile(Inst.Path("outside/o.txt"), "outside the installation");
    struct Case {
        std::string Name;
        std::string Script;            // whole script; "OUT" stands for the archive
        std::vector<std::string> Extra; // more parameters
        std::vector<std::string> Files; // made below the core path before the run
        std::string Error;              // part of the error line; empty: the backup works
        std::vector<std::string> Stored; // names the archive must hold
        // Symbolic links made below the core path before the run: (link, target); "OUTSIDE"
        // in a target stands for a folder outside the installation holding o.txt, "CORE"
        // for the core path.
        std::vector<std::pair<std::string, std::string>> Links = {};
    } cases[] = {
        {"srcdir with ..",
         "[_Main]\noutfile=OUT\nsrcdir=..\\core\n[db\\*.txt]\n",
         {},
         {},
         "",
         {"%COREPATH%\\db\\a.txt", "%COREPATH%\\db\\b.txt"}},
        {"relative dstdir",
         "[_Main]\noutfile=OUT\ndstdir=saved\n[%COREPATH%\\db\\*.txt]\nfilename=%DSTDIR%\\%FILENAME%\n",
         {},
         {},
         "would store " + Inst.Core() + "/db/a.txt under the name saved\\a.txt, which a restore cannot use: "
         "it is not a full path",
         {}},
        {"dstdir with ..",
         "[_Main]\noutfile=OUT\ndstdir=%COREPATH%\\..\n[%COREPATH%\\db\\*.txt]\nfilename=%DSTDIR%\\%FILENAME%\n",
         {},
         {},
         "it has a \"..\" element",
         {}},
        {"drive-letter outfile",
         "[_Main]\noutfile=C:\\Backups\\win.qkp\n[%COREPATH%\\db\\*.txt]\n",
         {},
         {},
         "The path C:\\Backups\\win.qkp (key outfile of section [_Main]) is a Windows drive or network path",
         {}},
        {"UNC outfile",
         "[_Main]\noutfile=\\\\server\\share\\unc.qkp\n[%COREPATH%\\db\\*.txt]\n",
         {},
         {},
         "The path \\\\server\\share\\unc.qkp (key outfile of section [_Main])",
         {}},
        {"drive-letter -bfn",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\n",
         {"-bfn", "D:\\x.qkp"},
         {},
         "The path D:\\x.qkp (switch -bfn)",
         {}},
        {"drive-letter srcdir",
         "[_Main]\noutfile=OUT\nsrcdir=C:\\data\ndeffailnofile=no\n[*.txt]\n",
         {},
         {},
         "The path C:\\data (key srcdir of section [_Main])",
         {}},
        {"drive-letter mask",
         "[_Main]\noutfile=OUT\n[C:\\data\\*.txt]\nfailnofile=no\n",
         {},
         {},
         "The path C:\\data\\*.txt (section [C:\\data\\*.txt])",
         {}},
        {"drive-letter -defbkpdir",
         "[_Main]\n[%COREPATH%\\db\\*.txt]\n",
         {"-auto", "-defbkpdir", "E:\\bk"},
         {},
         "The path E:\\bk (switch -defbkpdir)",
         {}},
        {"backslash in a Linux name",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n",
         {},
         {"db/odd/a\\b.txt"},
         "The name " + Inst.Core() + "/db/odd/a\\b.txt holds a backslash or a control character",
         {}},
        // It would come back as <core>/db/<core>.txt: refused like a backslash.
        {"a macro in a Linux name",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\n",
         {},
         {"db/%COREPATH%.txt"},
         "The name " + Inst.Core() + "/db/%COREPATH%.txt holds %COREPATH%, which a backup file cannot store",
         {}},
        {"escape sequence in a name",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\n",
         {},
         {"db/\x1b[31mred.txt"},
         "The name " + Inst.Core() + "/db/\\x1b[31mred.txt holds a backslash or a control character",
         {}},
        {"two files under one stored name",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\nfilename=%COREPATH%\\db\\settings.qmt\n",
         {},
         {},
         "Section %COREPATH%\\db\\*.txt would store " + Inst.Core() +
             "/db/b.txt under the name %COREPATH%\\db\\settings.qmt, which the backup file already holds for " +
             Inst.Core() + "/db/a.txt; a restore would keep only one of them",
         {}},
        {"two sections, one destination under two names",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\a.txt]\nfilename=%COREPATH%\\db\\x.txt\n"
         "[%COREPATH%\\db\\b.txt]\nfilename=%ABSPATH%x.txt\n",
         {},
         {},
         "which the backup file already holds for " + Inst.Core() + "/db/a.txt",
         {}},
        {"one file in two sections",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\n[%COREPATH%\\db\\a.txt]\n"
         "filename=%COREPATH%\\db\\other.txt\n",
         {},
         {},
         "",
         {"%COREPATH%\\db\\a.txt", "%COREPATH%\\db\\b.txt"}},
        {"a \".\" element in the stored name",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\a.txt]\nfilename=%COREPATH%\\db\\.\n",
         {},
         {},
         "under the name %COREPATH%\\db\\., which a restore cannot use: it has a \".\" element",
         {}},
        {"a stored name element longer than the system allows",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\a.txt]\nfilename=%RELPATH%" + std::string(251, 'x') +
             "%FILENAME%\n",
         {},
         {},
         "which a restore cannot use: it has an element longer than 255 bytes",
         {}},
        // A link the collection follows stores what lies beyond it under the link's name,
        // which the restore judges where the link leads: one that leads where the restore
        // may not write fails the backup, naming it; one inside the installation restores.
        {"a link to a folder outside the installation",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n",
         {},
         {},
         "Section %COREPATH%\\db\\*.txt follows the link " + Inst.Core() + "/db/outlink, which leads to " +
             Inst.Path("outside") + ": a restore into the installation " + Inst.Core() + " may not write there",
         {},
         {{"db/outlink", "OUTSIDE"}}},
        {"a link to a file outside the installation",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\n",
         {},
         {},
         "follows the link " + Inst.Core() + "/db/c.txt, which leads to " + Inst.Path("outside/o.txt"),
         {},
         {{"db/c.txt", "OUTSIDE/o.txt"}}},
        {"a link into the program's work folder",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n",
         {},
         {"cache/dbm/w.txt"},
         "follows the link " + Inst.Core() + "/db/work, which leads to " + Inst.Core() +
             "/cache/dbm: a restore into the installation " + Inst.Core() +
             " may not write there (it is the program's own work folder",
         {},
         {{"db/work", "CORE/cache/dbm"}}},
        {"links inside the installation",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n",
         {},
         {"other/x.txt", "top.txt"},
         "",
         {"%COREPATH%\\db\\inlink\\x.txt", "%COREPATH%\\db\\c.txt", "%COREPATH%\\db\\a.txt"},
         {{"db/inlink", "CORE/other"}, {"db/c.txt", "CORE/top.txt"}}},
        // The section's own folder is judged where it leads, like a link below it.
        {"a section's folder that is a link to a folder outside",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\ext\\*.txt]\n",
         {},
         {},
         "Section %COREPATH%\\db\\ext\\*.txt follows the link " + Inst.Core() + "/db/ext, which leads to " +
             Inst.Path("outside") + ": a restore into the installation " + Inst.Core() + " may not write there",
         {},
         {{"db/ext", "OUTSIDE"}}},
        // Where two names meet through links, the backup fails naming both, as a restore
        // would refuse them; in a folder the restore clears, the link is gone before the
        // restore writes there, and the name comes back as a file of its own.
        {"two names of one file through a link",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\n",
         {},
         {},
         "Section %COREPATH%\\db\\*.txt would store " + Inst.Core() + "/db/c.txt under the name "
             "%COREPATH%\\db\\c.txt, which a restore writes to " + Inst.Core() + "/db/a.txt; links lead the name "
             "%COREPATH%\\db\\a.txt of " + Inst.Core() + "/db/a.txt there as well",
         {},
         {{"db/c.txt", "CORE/db/a.txt"}}},
        {"a link in a folder to clear to a file of that folder",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\ncleardir=yes\n",
         {},
         {"db/sub/s.txt"},
         "",
         {"%COREPATH%\\db\\sub\\alias.txt", "%COREPATH%\\db\\a.txt", "%COREPATH%\\db\\sub\\s.txt"},
         {{"db/sub/alias.txt", "../a.txt"}}},
        // A file of the kernel's own file systems reports a size it does not keep to (0 for
        // one that has content): refused, never stored empty.
        {"a file of /proc",
         "[_Main]\noutfile=OUT\n[/proc/self/environ]\n",
         {},
         {},
         "Section /proc/self/environ names /proc/self/environ, a file of the system's /proc, /sys or /dev",
         {}},
        // A subfolder's section before the section that clears its parent: the file is
        // stored by the first, and the restore clears the parent before writing it.
        {"a folder cleared after files below it were stored",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\sub\\*.txt]\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n"
         "cleardir=yes\n",
         {},
         {"db/sub/s.txt"},
         "",
         {"%COREPATH%\\db\\sub\\s.txt", "%COREPATH%\\db\\a.txt"}},
        {"letter case of a mask",
         "[_Main]\noutfile=OUT\n[%COREPATH%\\db\\*.txt]\ncleardir=yes\n",
         {},
         {"db/Upper.TXT"},
         "",
         {"%COREPATH%\\db\\Upper.TXT", "%COREPATH%\\db\\a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Inst.Core() + "/db");
        WriteTextFile(Inst.Core() + "/db/a.txt", "a one");
        WriteTextFile(Inst.Core() + "/db/b.txt", "b one");
        for (const auto& f : c.Files) WriteTextFile(Inst.Core() + "/" + f, "extra " + f);
        for (const auto& [link, target] : c.Links) {
            std::string to = target;
            if (to.rfind("OUTSIDE", 0) == 0) to.replace(0, 7, Inst.Path("outside"));
            if (to.rfind("CORE", 0) == 0) to.replace(0, 4, Inst.Core());
            fs::create_symlink(to, Inst.Core() + "/" + link);
        }
        fs::remove(out);
        std::string text = c.Script;
        for (size_t p; (p = text.find("OUT")) != std::string::npos;) text.replace(p, 3, out);
        WriteTextFile(Inst.Core() + "/bin/win.ini", text);
        std::vector<std::string> args = {"b", Inst.Core() + "/bin/win.ini", "-q"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        auto r = Inst.Run(args, {cwd, false});
        // Nothing lands below the current folder, whatever the script said.
        EXPECT_TRUE(fs::is_empty(cwd));
        EXPECT_EQ(r.Stderr.find('\x1b'), std::string::npos);
        if (!c.Error.empty()) {
            EXPECT_EQ(r.ExitCode, 255);
            EXPECT_TRUE(Contains(r.Stderr, c.Error)) << r.Stderr;
            EXPECT_FALSE(PathExists(out));
            continue;
        }
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        auto entries = ReadArchiveContents(out);
        for (const auto& name : c.Stored) EXPECT_NE(FindEntry(entries, name), nullptr) << name;
        // The restore accepts every name and brings every file back.
        for (const auto& e : entries)
            if (!e.Content.empty()) WriteTextFile(RestoredPath(e.Name), "changed");
        r = Inst.Run({"r", out, "-q"}, {cwd, false});
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        for (const auto& e : entries)
            if (!e.Content.empty()) EXPECT_EQ(ReadTextFile(RestoredPath(e.Name)), e.Content) << e.Name;
    }
}

// File kinds at the places a run reads or writes. Only regular files are archives and data
// files: an output path that is anything else fails naming it, before anything is moved or
// written; a data folder's pipes and broken links are skipped with a log line; nothing ever
// waits on a pipe or replaces a device.
TEST_F(BatchFixture, FileKindsAtTheRunsPaths) {
    const std::string out = Inst.Path("kinds/out.qkp");
    const std::string db = Inst.Core() + "/db";
    auto isFifo = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };
    auto isLink = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    const std::string self = Inst.Core() + "/bin/self.ini";
    const std::string notRegular = "Safekeep Error: The backup file " + out +
                                   " is not a regular file (it is a folder, device, pipe, socket or broken link)\n";
    struct Row {
        std::string Name;
        std::function<void()> Make;
        std::vector<std::string> Args; // "OUT" stands for out
        int ExitCode;
        std::string Stderr;                // exact, when not empty
        std::function<void()> Check;       // afterwards
    };
    const std::vector<Row> rows = {
        {"output is a pipe", [&] { ASSERT_EQ(mkfifo(out.c_str(), 0600), 0); },
         {"b", Script, "-bfn", "OUT", "-q"}, 255, notRegular, [&] { EXPECT_TRUE(isFifo(out)); }},
        {"output is a link to a device", [&] { ASSERT_EQ(symlink("/dev/null", out.c_str()), 0); },
         {"b", Script, "-bfn", "OUT", "-q"}, 255, notRegular, [&] { EXPECT_TRUE(isLink(out)); }},
        {"output is a link to a pipe",
         [&] {
             ASSERT_EQ(mkfifo(Inst.Path("kinds/pipe").c_str(), 0600), 0);
             ASSERT_EQ(symlink("pipe", out.c_str()), 0);
         },
         {"b", Script, "-bfn", "OUT", "-q"}, 255, notRegular, [&] { EXPECT_TRUE(isLink(out)); }},
        {"output is a link that leads nowhere",
         [&] { ASSERT_EQ(symlink(Inst.Path("kinds/made-there.qkp").c_str(), out.c_str()), 0); },
         {"b", Script, "-bfn", "OUT", "-q"}, 255, notRegular,
         [&] { EXPECT_FALSE(PathExists(Inst.Path("kinds/made-there.qkp"))); }},
        // Written through, as data files are: the link stays, its file gets the archive.
        {"output is a link to an archive",
         [&] {
             WriteTextFile(Inst.Path("kinds/real.qkp"), PreviousArchive);
             ASSERT_EQ(symlink("real.qkp", out.c_str()), 0);
         },
         {"b", Script, "-bfn", "OUT", "-q"}, 0, "",
         [&] {
             EXPECT_TRUE(isLink(out));
             EXPECT_EQ(ReadArchiveContents(Inst.Path("kinds/real.qkp")).size(), 2u);
         }},
        // An existing file is replaced only when it is an earlier archive or empty: a slip of
        // the name (the script itself, any other file) is refused and left as it is.
        // (A script of its own, so that the rows after it keep theirs whatever happens.)
        {"output is the script being run", [&] { WriteScript("self.ini", ""); }, {"b", self, "-bfn", self, "-q"}, 255,
         "Safekeep Error: The backup file " + self +
             " is the backup script being run; it was left as it is. Name another file for the archive\n",
         [&] { EXPECT_EQ(ReadTextFile(self).rfind("[_Main]", 0), 0u); }},
        {"output is a file that is no archive", [&] { WriteTextFile(out, "notes"); },
         {"b", Script, "-bfn", "OUT", "-q"}, 255,
         "Safekeep Error: The backup file " + out +
             " already exists and is not a backup archive; it was left as it is. Name a new file, an earlier "
             "archive or an empty file\n",
         [&] { EXPECT_EQ(ReadTextFile(out), "notes"); }},
        {"output is an empty file", [&] { WriteTextFile(out, ""); }, {"b", Script, "-bfn", "OUT", "-q"}, 0, "",
         [&] { EXPECT_EQ(ReadArchiveContents(out).size(), 2u); }},
        // The run's own archive in the folder it backs up is left out, not taken for a file
        // some other process holds.
        {"output inside the folder backed up", [] {}, {"b", Script, "-bfn", db + "/own.txt", "-q"}, 0, "",
         [&] {
             std::vector<std::string> names;
             for (const auto& e : ReadArchiveContents(db + "/own.txt")) names.push_back(e.Name);
             EXPECT_EQ(names, (std::vector<std::string>{"%COREPATH%\\db\\a.txt", "%COREPATH%\\db\\b.txt"}));
             EXPECT_TRUE(Contains(Log(), "leaving out " + db + "/own.txt: it is the backup file this run writes"));
         }},
        {"output is a folder", [&] { fs::create_directories(out); },
         {"b", Script, "-bfn", "OUT", "-q"}, 255, notRegular, [&] { EXPECT_TRUE(fs::is_directory(out)); }},
        {"pipes and broken links in the data folder are skipped",
         [&] {
             ASSERT_EQ(mkfifo((db + "/pipe.txt").c_str(), 0600), 0);
             ASSERT_EQ(symlink("pipe.txt", (db + "/topipe.txt").c_str()), 0);
             ASSERT_EQ(symlink("gone.txt", (db + "/broken.txt").c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", (db + "/zero.txt").c_str()), 0); // would never end
         },
         {"b", Script, "-bfn", "OUT", "-q"}, 0, "",
         [&] {
             auto entries = ReadArchiveContents(out);
             std::vector<std::string> names;
             for (const auto& e : entries) names.push_back(e.Name);
             EXPECT_EQ(names, (std::vector<std::string>{"%COREPATH%\\db\\a.txt", "%COREPATH%\\db\\b.txt"}));
             for (const char* skipped : {"pipe.txt", "topipe.txt", "broken.txt", "zero.txt"})
                 EXPECT_TRUE(Contains(Log(), "skipping " + db + "/" + skipped +
                                                 ": it is not a regular file (a device, pipe, socket or broken link)"))
                     << skipped;
         }},
        {"an archive that is a pipe", [&] { ASSERT_EQ(mkfifo(out.c_str(), 0600), 0); },
         {"r", "OUT", "-q"}, 255,
         "Safekeep Error: Error opening file " + out + ". It is a device, pipe or socket, not a regular file.\n",
         [&] { EXPECT_TRUE(isFifo(out)); }},
        {"an archive that is no archive", [&] { WriteTextFile(out, "not an archive, though long enough"); },
         {"r", "OUT", "-q"}, 255, "Safekeep Error: Not valid Orvane backup file: " + out + "\n", [] {}},
        {"an archive that is a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", out.c_str()), 0); },
         {"r", "OUT", "-q"}, 255, "Safekeep Error: Not valid Orvane backup file: " + out + "\n",
         [&] { EXPECT_TRUE(isLink(out)); }},
        {"a pipe where a file is restored is moved aside and rolled back like a file",
         [&] {
             ASSERT_EQ(Inst.Run({"b", Script, "-bfn", out, "-q"}).ExitCode, 0);
             fs::remove(db + "/a.txt");
             ASSERT_EQ(mkfifo((db + "/a.txt").c_str(), 0600), 0);
         },
         {"r", "OUT", "-q"}, 0, "", [&] { EXPECT_EQ(ReadTextFile(db + "/a.txt"), "a one"); }},
        {"with -noreplace a pipe where a file is restored is kept",
         [&] {
             ASSERT_EQ(Inst.Run({"b", Script, "-bfn", out, "-q"}).ExitCode, 0);
             fs::remove(db + "/a.txt");
             ASSERT_EQ(mkfifo((db + "/a.txt").c_str(), 0600), 0);
         },
         {"r", "OUT", "-noreplace", "-q"}, 0, "", [&] { EXPECT_TRUE(isFifo(db + "/a.txt")); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        fs::remove_all(Inst.Path("kinds"));
        fs::create_directories(Inst.Path("kinds"));
        fs::remove_all(db);
        WriteTextFile(db + "/a.txt", "a one");
        WriteTextFile(db + "/b.txt", "b one");
        row.Make();
        std::vector<std::string> args = row.Args;
        for (auto& a : args)
            if (a == "OUT") a = out;
        auto r = Inst.Run(args);
        EXPECT_EQ(r.ExitCode, row.ExitCode) << r.Stderr;
        if (!row.Stderr.empty()) EXPECT_EQ(r.Stderr, row.Stderr);
        row.Check();
    }
}
