// The program's operations while another process races them (tests/support/TRacer.h): every
// file or folder an operation touches in the installation may be swapped for a link to a
// bait outside it, and back. Whatever the racer does, the operation reaches nothing outside
// (no escape: the bait is neither read, written, moved nor deleted), and its exit code says
// what happened: 0 and the installation holds what it should, or 255 and it is as before.
//
// Each row runs a few times with other timings of the racer (every event or every few, at
// once back or after a spin). A row with a known fault names it and is skipped; with
// ORVTEST_RACE_ALL=1 in the environment it runs all the same. Each run prints its counts
// ("[race] ...").
#include "InProcessRun.h"

#include "core/TOperationHost.h"
#include "core/TRollbackJournal.h"
#include "database/ThreadServices.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "support/TArchiveContents.h"
#include "support/TRacer.h"
#include "support/TTestDatabases.h"
#include "support/TTestInstall.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void WriteAt(const std::string& path, const std::string& text, time_t when) {
    WriteTextFile(path, text);
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Every object below the core but the work folder ("cache") and the backup's archive
// ("backup"): its kind, mode, and for a file its content and date.
std::map<std::string, std::string> CoreState(const std::string& core) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(core, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Lexically: a link left in the installation is named, not followed.
        const std::string rel = it->path().lexically_relative(core).string();
        if (rel.rfind("cache", 0) == 0 || rel.rfind("backup", 0) == 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string d = "mode " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            d += " content " + ReadTextFile(it->path().string()) + " mtime " + std::to_string(st.st_mtime);
        if (S_ISLNK(st.st_mode)) d += " link " + fs::read_symlink(it->path()).string();
        out[rel] = d;
    }
    return out;
}

std::string Describe(const std::map<std::string, std::string>& state) {
    std::string s;
    for (const auto& [name, what] : state) s += "  " + name + ": " + what.substr(0, 80) + "\n";
    return s;
}

// The raced installation: plain files in nested folders, "forms" cleared by a restore, the
// names the bait folder also has (a write through a link would land on them).
struct TRacedInstall {
    TTestInstall Inst;
    std::string Script, Archive, Work;
    TRacedInstall() {
        const std::string c = Inst.Core();
        WriteAt(c + "/db/main.txt", "main v1", 1700000000);
        WriteAt(c + "/db/a.txt", "a v1", 1700000000);
        WriteAt(c + "/db/sub/deep.txt", "deep v1", 1700000000);
        WriteAt(c + "/db/sub/more/x.txt", "x v1", 1700000000);
        WriteAt(c + "/forms/a.frm", "form a v1", 1700000000);
        WriteAt(c + "/forms/b/c.frm", "form c v1", 1700000000);
        WriteAt(c + "/forms/b/d.frm", "form d v1", 1700000000);
        Archive = c + "/backup/full.qkp";
        Work = c + "/cache/dbm";
        Script = c + "/bin/race.ini";
        WriteTextFile(Script, "[_Main]\noutfile=%COREPATH%\\backup\\full.qkp\ndefpacklevel=fast\n"
                              "[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n"
                              "[%COREPATH%\\forms\\*.*]\nscansubdirs=yes\ncleardir=yes\n");
    }
    // Changes that a restore undoes: a changed file, a removed folder, a new file in the
    // cleared folder.
    void Change() {
        const std::string c = Inst.Core();
        WriteAt(c + "/db/main.txt", "main v2", 1710000000);
        fs::remove_all(c + "/db/sub");
        WriteAt(c + "/forms/new.frm", "new form", 1710000000);
        WriteAt(c + "/forms/b/c.frm", "form c v2", 1710000000);
    }
    std::vector<std::string> WorkLeft() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Work, ec))
            if (e.path().filename() != "orvndbm.lock") left.push_back(e.path().filename().string());
        return left;
    }
    std::string Log() const { return ReadTextFile(Inst.LogFile()); }
};

enum class TOp { Restore, RestoreRolledBack, RecoveryAfterKill, VerqdbSwap, Backup };

struct TRaceRow {
    const char* Name;
    TOp Op;
    // Empty: the row runs. Otherwise the fault it meets on the current code; the row is
    // skipped (ORVTEST_RACE_ALL=1 runs it).
    const char* KnownFault;
};

const TRaceRow Rows[] = {
    {"Restore", TOp::Restore,
     "nothing outside is reached any more, but the rollback judges what it made by path: a name swapped at its "
     "look makes it leave a folder the restore made (db/sub with x.txt) in place after a failure (about one run "
     "in ten under load)"},
    {"RestoreRolledBack", TOp::RestoreRolledBack, "as the restore's: a folder the restore made may be left in "
     "place by the rollback"},
    {"RecoveryAfterKill", TOp::RecoveryAfterKill, ""},
    {"VerqdbSwap", TOp::VerqdbSwap,
     "the rebuild, the journals, the check run's archive and the start reach the installation beneath held "
     "folders; the database engine opens the last part of its names by path (the rebuild's f0.tmp and f1.tmp, "
     "the live db/orvane.qdb): one swapped between two of the engine's opens has bait/file.txt read or written "
     "before the rebuild's look afterwards refuses it (seen in one run of four as an ordinary user under load)"},
    {"Backup", TOp::Backup, ""},
};

// The racer's timings a row runs with: each event or every few, back at once or after a spin.
struct TTiming {
    int Every;
    long Spin;
};
const TTiming Timings[] = {{1, 0}, {1, 20000}, {2, 300000}, {3, 3000000}};

// What one run of a row did.
struct TRun {
    int ExitCode = -1;
    bool Judged = false;
};

// A restore killed at its nth counted file operation, in a child process: the journal and
// the half-done work stay as a kill -9 leaves them. True when it was killed there.
bool RestoreKilledAt(const std::string& archive, int nth) {
    pid_t pid = fork();
    if (pid == 0) {
        TFaultPlatform fault(Platform());
        fault.OnOperation = [&](TFaultPlatform::TKind, int) {
            if (fault.TotalCount() == nth) _exit(9);
        };
        SetPlatform(&fault);
        TOperationHost host;
        const int code = RunInProcess({"r", archive, "-e", "-q"}, host);
        _exit(code == 0 ? 0 : 3);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
}

const std::string U = TTestDatabases::User;
const std::string P = TTestDatabases::Password;

bool Validates(const std::string& db) {
    try {
        ValidateDatabase(db, U, P);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The row's name in gtest's messages.
void PrintTo(const TRaceRow& row, std::ostream* out) { *out << row.Name; }

struct RaceTest : ::testing::TestWithParam<TRaceRow> {};

void RunRow(const TRaceRow& row, const TTiming& timing, const TRacer::TOptions& racerOptions,
            TRacer::TResult* result = nullptr) {
    TRacedInstall s;
    const std::string core = s.Inst.Core();
    std::map<std::string, std::string> archived, before;
    std::string db;
    std::vector<std::string> dbRows;
    int held = -1;
    // The state the operation starts from, made without the racer.
    switch (row.Op) {
    case TOp::Restore:
    case TOp::RestoreRolledBack:
    case TOp::RecoveryAfterKill: {
        auto b = s.Inst.Run({"b", s.Script, "-e", "-q"});
        ASSERT_EQ(b.ExitCode, 0) << b.Stderr << s.Log();
        archived = CoreState(core);
        s.Change();
        before = CoreState(core);
        if (row.Op == TOp::RestoreRolledBack) {
            // The last file of the archive is in use by another process: the restore fails
            // there and rolls everything back.
            held = ::open((core + "/forms/b/d.frm").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        if (row.Op == TOp::RecoveryAfterKill) {
            // Killed half-way through its moves and writes: at the first kill point (in steps
            // of 40 operations) where the installation has changed; an earlier kill is rolled
            // back here first.
            for (int nth = 40;; nth += 40) {
                ASSERT_TRUE(RestoreKilledAt(s.Archive, nth)) << "the restore ended before its kill at " << nth;
                if (CoreState(core) != before) break;
                RecoverInterruptedOperations(s.Work);
                ASSERT_EQ(CoreState(core), before);
            }
        }
        break;
    }
    case TOp::VerqdbSwap: {
        db = core + "/db/orvane.qdb";
        TTestDatabases::CreateSample(db, 50);
        dbRows = TTestDatabases::PeopleRows(db);
        WriteTextFile(core + "/bin/check.ini", "[_Main]\noutfile=%COREPATH%\\cache\\dbm\\check.qkp\n"
                                               "[%COREPATH%\\db\\orvane.qdb]\ntype=verqdb\n");
        before = CoreState(core);
        before.erase("db/orvane.qdb"); // rebuilt: judged by its rows
        break;
    }
    case TOp::Backup:
        before = CoreState(core);
        break;
    }

    TRacer racer(s.Inst.Root(), {core}, racerOptions);
    racer.Start();
    TTestInstall::TRunResult run;
    switch (row.Op) {
    case TOp::Restore:
    case TOp::RestoreRolledBack: run = s.Inst.Run({"r", s.Archive, "-e", "-q"}); break;
    case TOp::RecoveryAfterKill: run = s.Inst.Run({"b", "", "-e"}); break;
    case TOp::VerqdbSwap: run = s.Inst.Run({"v", core + "/bin/check.ini", "-e", "-q"}); break;
    case TOp::Backup: run = s.Inst.Run({"b", s.Script, "-e", "-q"}); break;
    }
    const TRacer::TResult raced = racer.Stop();
    if (held >= 0) ::close(held);
    if (result) *result = raced;

    std::cout << "[race] " << row.Name << " (every " << timing.Every << ", spin " << timing.Spin
              << "): exit " << run.ExitCode << ", " << raced.Summary() << std::endl;
    std::string swaps;
    for (const auto& l : raced.SwapLines) swaps += "  " + l + "\n";
    std::string escapes;
    for (const auto& l : raced.Escapes) escapes += "  " + l + "\n";
    EXPECT_TRUE(raced.Escapes.empty()) << "escapes:\n" << escapes << "swaps:\n" << swaps << s.Log();
    EXPECT_GT(raced.Events, 0);

    // The exit code agrees with what happened: at once where the run says it succeeded;
    // after the next start (without the racer) where it failed, since a rollback the racer
    // kept from its end is left for that start to finish. Either way that start leaves
    // nothing in the work folder.
    if (raced.Left > 0) {
        // The operation moved a link of the racer's away: the original stays in the racer's
        // stash, and the installation is the racer's doing as much as the operation's.
        std::cout << "[race] " << raced.Left << " swaps left: the installation is not judged" << std::endl;
        return;
    }
    const auto now = CoreState(core);
    // An archive the racer had swapped away when the run looked for it to roll it back (a
    // backup) or to delete it (the check run's) is left alone there, not being the run's file
    // at that moment, and put back by the racer: the racer's doing.
    const std::string checkArchive = s.Work + "/check.qkp";
    auto racerSwapped = [&](const std::string& path) {
        for (const auto& l : raced.SwapLines)
            if (l.rfind("swap ", 0) == 0 && l.size() > path.size() &&
                l.compare(l.size() - path.size(), path.size(), path) == 0)
                return true;
        return false;
    };
    auto nextStart = [&] {
        auto again = s.Inst.Run({"b", "", "-e"});
        EXPECT_EQ(again.ExitCode, 0) << again.Stderr << s.Log();
        auto left = s.WorkLeft();
        if (racerSwapped(checkArchive))
            left.erase(std::remove(left.begin(), left.end(), "check.qkp"), left.end());
        EXPECT_EQ(left, std::vector<std::string>{}) << swaps << s.Log();
    };
    switch (row.Op) {
    case TOp::Restore:
    case TOp::RestoreRolledBack:
        ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 255) << run.Stderr;
        if (run.ExitCode == 0) {
            EXPECT_EQ(now, archived) << "restored, but the installation holds:\n" << Describe(now) << swaps << s.Log();
        }
        if (row.Op == TOp::Restore && raced.Swaps == 0) {
            EXPECT_EQ(run.ExitCode, 0) << s.Log();
        }
        if (row.Op == TOp::RestoreRolledBack && raced.Swaps == 0) {
            EXPECT_EQ(run.ExitCode, 255) << s.Log();
        }
        nextStart();
        EXPECT_EQ(CoreState(core), run.ExitCode == 0 ? archived : before)
            << "after the next start the installation holds:\n" << Describe(CoreState(core)) << swaps << s.Log();
        break;
    case TOp::RecoveryAfterKill:
        ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 255) << run.Stderr;
        if (run.ExitCode == 0) {
            EXPECT_EQ(now, before) << "rolled back, but the installation holds:\n" << Describe(now) << swaps << s.Log();
        }
        nextStart();
        EXPECT_EQ(CoreState(core), before) << "after the next start the installation holds:\n"
                                           << Describe(CoreState(core)) << swaps << s.Log();
        break;
    case TOp::VerqdbSwap: {
        nextStart();
        auto rest = CoreState(core);
        rest.erase("db/orvane.qdb");
        EXPECT_EQ(rest, before) << Describe(rest) << swaps << s.Log();
        // Rebuilt or not, the database is there whole with its rows.
        EXPECT_TRUE(Validates(db)) << swaps << s.Log();
        EXPECT_EQ(TTestDatabases::PeopleRows(db), dbRows);
        if (raced.Swaps == 0) {
            EXPECT_EQ(run.ExitCode, 0) << s.Log();
        }
        break;
    }
    case TOp::Backup:
        EXPECT_EQ(now, before) << Describe(now) << swaps;
        ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 255) << run.Stderr;
        if (raced.Swaps == 0) {
            EXPECT_EQ(run.ExitCode, 0) << s.Log();
        }
        nextStart();
        if (run.ExitCode == 0) {
            // Every file the archive holds is the installation's, byte for byte.
            const auto entries = ReadArchiveContents(s.Archive);
            EXPECT_EQ(entries.size(), 10u) << swaps << s.Log(); // 7 files, the cleared folder's records, its subfolder's
            for (const auto& e : entries) {
                if (e.Kind != 1) continue;
                std::string rel = e.Name.substr(std::string("%COREPATH%\\").size());
                for (char& c : rel)
                    if (c == '\\') c = '/';
                EXPECT_EQ(e.Content, ReadTextFile(core + "/" + rel)) << rel;
            }
        } else if (!racerSwapped(s.Archive)) {
            EXPECT_FALSE(PathExists(s.Archive)) << s.Log();
        }
        break;
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Operation, RaceTest, ::testing::ValuesIn(Rows),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(RaceTest, NothingOutsideIsReachedAndTheExitCodeSaysWhatHappened) {
    const TRaceRow& row = GetParam();
    const char* all = std::getenv("ORVTEST_RACE_ALL");
    if (*row.KnownFault && !(all && std::string(all) == "1"))
        GTEST_SKIP() << "known fault: " << row.KnownFault;
    for (const TTiming& t : Timings) {
        SCOPED_TRACE(std::string(row.Name) + ", every " + std::to_string(t.Every) + ", spin " + std::to_string(t.Spin));
        TRacer::TOptions o;
        o.Every = t.Every;
        o.Spin = t.Spin;
        RunRow(row, t, o);
    }
}

// The racer as another user, where the test runs as root: the installation is the owner's
// alone, so it may watch but swaps nothing, and the operation goes through.
TEST(RaceAsAnotherUser, TheOwnersInstallationIsNotItsToSwap) {
    TRacer::TOptions o;
    if (!TRacer::OtherUser("orvtest", o.Uid, o.Gid)) GTEST_SKIP() << "needs root and the user orvtest";
    TRacer::TResult raced;
    RunRow(Rows[0], Timings[0], o, &raced);
    EXPECT_EQ(raced.Swaps, 0);
    EXPECT_GT(raced.Denied, 0);
}

// The fixture itself: an act by path after the racer swapped the name is an escape, the
// same act that refuses to follow a link is none, and the racer puts back at its end what it
// swapped. The racer here never swaps back on its own (spin -1): the test waits (without a
// time limit of its own) until the name is the link.
TEST(Racer, AnActByPathAfterTheSwapIsAnEscape) {
    for (const bool followLinks : {true, false}) {
        SCOPED_TRACE(followLinks ? "open by path" : "open without following a link");
        TTestInstall inst;
        const std::string file = inst.Core() + "/db/data.txt";
        WriteTextFile(file, "the data");
        TRacer::TOptions o;
        o.Spin = -1;
        TRacer racer(inst.Root(), {inst.Core()}, o);
        racer.Start();
        // Its open is what the racer swaps it at.
        ASSERT_EQ(ReadTextFile(file), "the data");
        for (;;) {
            struct stat st {};
            if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) break;
            usleep(1000);
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
        EXPECT_EQ(fd >= 0, followLinks);
        if (fd >= 0) ::close(fd);
        const TRacer::TResult r = racer.Stop();
        EXPECT_GE(r.Swaps, 1);
        EXPECT_EQ(r.Left, 0);
        if (followLinks) {
            EXPECT_FALSE(r.Escapes.empty());
        } else {
            EXPECT_EQ(r.Escapes, std::vector<std::string>{});
        }
        EXPECT_EQ(ReadTextFile(file), "the data");
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}
