// "verqdb" survives a process killed at any step: a child process runs the check of one
// database and dies (_exit) at its Nth file operation; RecoverInterruptedOperations, as
// the next start runs it, must leave the old database or the rebuilt one at the path,
// never nothing, with its attributes, and no temporary in the work folder.
//
// The child is this test program run again (fork and exec) with a filter that picks
// VerQdbKill.Child, so that the database engine starts fresh in it.
#include "KindsFixture.h"

#include "core/TInstallPaths.h"
#include "core/TRollbackJournal.h"
#include "database/ThreadServices.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "scripts/SectionFile.h"
#include "support/TRecoveryWalk.h"
#include "support/TTestDatabases.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int KilledExit = 77;
const char* const KillAtVar = "ORV_TEST_VERQDB_KILL_AT";
const char* const DbVar = "ORV_TEST_VERQDB_DB";
const char* const ReportVar = "ORV_TEST_VERQDB_REPORT";

std::string SelfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, size_t(n));
}

// Runs the child with the operation to die at (0: none); returns its exit code.
int RunChild(int killAt, const std::string& db, const std::string& report) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv(KillAtVar, std::to_string(killAt).c_str(), 1);
        setenv(DbVar, db.c_str(), 1);
        setenv(ReportVar, report.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string exe = SelfExe();
        std::string filter = "--gtest_filter=VerQdbKill.Child";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        execv(exe.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Validates(const std::string& db) {
    try {
        ValidateDatabase(db, TTestDatabases::User, TTestDatabases::Password);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A sample database (read-only, as "verqdb" meets it) in a temporary installation, with
// its work folder and the file the child reports to.
struct TKillSample {
    TTestInstall Install;
    const std::string Db = Install.Core() + "/db/k.qdb", Work = Install.Core() + "/cache/dbm";
    const std::string Report = Install.Path("ops.txt");
    std::vector<std::string> Rows;
    std::string Pristine;

    TKillSample() {
        Platform().ForceDirectories(Work);
        TTestDatabases::CreateSample(Db, 20);
        Rows = TTestDatabases::PeopleRows(Db);
        Pristine = ReadBytes(Db);
    }
    // Puts the database back as it was made (read-only), then runs the child on it with the
    // operation to die at (0: none): its exit code.
    int RunChildOnFreshCopy(int killAt) const {
        MakeReadOnly(Db, false);
        WriteTextFile(Db, Pristine);
        MakeReadOnly(Db, true);
        return RunChild(killAt, Db, Report);
    }
};

} // namespace

// The child's part; skipped unless started by the test below.
TEST(VerQdbKill, Child) {
    const char* at = getenv(KillAtVar);
    if (!at)
        GTEST_SKIP() << "runs only as the child process of VerQdbKill.SwapSurvivesAKillAtEveryStep";
    const int killAt = atoi(at);
    const std::string db = getenv(DbVar), report = getenv(ReportVar);

    TMainSectionParams main;
    TSectionParams section;
    section.FileType = ftVerQdb;
    section.StatusText = "%s";
    section.UserName = TTestDatabases::User;
    section.Password = TTestDatabases::Password;
    section.RunProc = "COUNT_PEOPLE";
    TConfigInfoRecord config;
    ReadConfigInfo(config);

    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    int count = 0;
    std::string kinds;
    fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
        if (++count == killAt) _exit(KilledExit);
        kinds += " " + std::to_string(int(kind));
    };
    ProcessSectionFile(db, main, section, config, nullptr, nullptr, "");
    SetPlatform(old);
    WriteTextFile(report, std::to_string(count) + kinds);
}

TEST(VerQdbKill, SwapSurvivesAKillAtEveryStep) {
    if (getenv(KillAtVar)) GTEST_SKIP();
    const TKillSample k;

    // A run without a kill: how many operations the check makes.
    ASSERT_EQ(k.RunChildOnFreshCopy(0), 0);
    const int total = atoi(ReadTextFile(k.Report).c_str());
    ASSERT_GT(total, 10);
    ASSERT_LT(total, 200); // keeps the walk below bounded
    EXPECT_TRUE(IsReadOnly(k.Db));
    EXPECT_NE(ReadBytes(k.Db), k.Pristine);

    int unchanged = 0, changed = 0;
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(total));
        // The engine's own file work varies a little from run to run, so near the end a
        // run may finish before the operation it was to die at.
        int code = k.RunChildOnFreshCopy(n);
        ASSERT_TRUE(code == KilledExit || code == 0) << code;
        RecoverInterruptedOperations(k.Work);

        ASSERT_TRUE(PathExists(k.Db));
        EXPECT_TRUE(IsReadOnly(k.Db));
        std::vector<std::string> left;
        Platform().ListDirectory(k.Work, left);
        EXPECT_TRUE(left.empty()) << left.front();
        if (ReadBytes(k.Db) == k.Pristine) {
            ++unchanged;
            continue;
        }
        MakeReadOnly(k.Db, false);
        EXPECT_TRUE(Validates(k.Db));
        EXPECT_EQ(TTestDatabases::PeopleRows(k.Db), k.Rows);
        ++changed;
    }
    std::cout << "killed at each of " << total << " operations: the database was as before "
              << unchanged << " times, a valid changed one " << changed << " times\n";
    // The walk met both outcomes.
    EXPECT_GT(unchanged, 0);
    EXPECT_GT(changed, 0);
}

// The swap is killed at operation N; the recovery at the next start is killed, or meets a
// failure, at its operation M; the start after that recovers again. Kill points: each move
// (the journal into its name, the old database aside, the rebuilt one in), the operation
// before each, and the last; each walked with every M. Afterwards the database at the
// path is the old one or a valid rebuilt one with every row, read-only as before, with
// nothing left in the work folder.
TEST(VerQdbKill, ARecoveryInterruptedAnywhereIsFinishedByTheNextStart) {
    if (getenv(KillAtVar)) GTEST_SKIP();
    const TKillSample k;
    ASSERT_EQ(k.RunChildOnFreshCopy(0), 0);
    std::istringstream in(ReadTextFile(k.Report));
    int total = 0;
    in >> total;
    std::vector<int> kinds;
    for (int k; in >> k;) kinds.push_back(k);
    ASSERT_EQ(int(kinds.size()), total);
    std::set<int> points{total};
    for (int i = 0; i < total; ++i)
        if (kinds[size_t(i)] == int(TFaultPlatform::Move)) points.insert({i, i + 1});
    points.erase(0);

    int pairs = 0, changedPoints = 0, walked = 0;
    for (int n : points) {
        auto setUp = [&] {
            k.RunChildOnFreshCopy(n);
        };
        setUp();
        RecoverInterruptedOperations(k.Work);
        ASSERT_TRUE(PathExists(k.Db));
        const bool changed = ReadBytes(k.Db) != k.Pristine;
        changedPoints += changed;
        ++walked;
        for (bool kill : {true, false}) {
            pairs += RecoveryWalk::WalkRecovery(k.Work, kill, setUp, [&](int m, RecoveryWalk::TOutcome) {
                SCOPED_TRACE("swap killed at " + std::to_string(n) + ", recovery " + (kill ? "killed" : "failing") +
                             " at " + std::to_string(m));
                ASSERT_TRUE(PathExists(k.Db));
                EXPECT_TRUE(IsReadOnly(k.Db));
                std::vector<std::string> left;
                Platform().ListDirectory(k.Work, left);
                EXPECT_TRUE(left.empty()) << left.front();
                // The engine's own file work varies a little from run to run, so a kill
                // point near the commit may fall on either side of it: the old database, or
                // a rebuilt one that is whole, never anything else.
                if (ReadBytes(k.Db) != k.Pristine) {
                    MakeReadOnly(k.Db, false);
                    EXPECT_TRUE(Validates(k.Db));
                    EXPECT_EQ(TTestDatabases::PeopleRows(k.Db), k.Rows);
                    MakeReadOnly(k.Db, true);
                }
            });
            if (HasFailure()) break;
        }
        if (HasFailure()) break;
    }
    (void)walked;
    std::cout << "verqdb swap: " << total << " operations, " << points.size() << " kill points walked ("
              << changedPoints << " after the commit), " << pairs << " (N, M) pairs" << std::endl;
    EXPECT_GT(changedPoints, 0);
    RecordProperty("pairs", pairs);
}
