// Stopping a run with a signal, and two runs on one installation.
//
// The walk raises a real SIGTERM inside the run at its nth callback (and another one at
// every later callback, so signals also arrive during the rollback) through the whole
// start-up and batch mode, in this process; the program's handler turns each into the
// abort flag. The other tests run the orvndbm program.
#include "InProcessRun.h"

#include "app/TInstanceGuard.h"
#include "core/TActivityLog.h"
#include "core/TOperationHost.h"
#include "core/TRollbackJournal.h"
#include "platform/TPlatform.h"
#include "support/TSampleInstall.h"
#include "support/TTestDatabases.h"
#include "support/TScriptedUI.h"
#include "support/TArchiveContents.h"
#include "support/TTestInstall.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every file and folder below the core but the work folder: type, mode, content, time.
std::map<std::string, std::string> CoreState(const std::string& core) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(core); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), core).string();
        if (rel.rfind("cache", 0) == 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string d = "mode " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            d += " content " + ReadTextFile(it->path().string()) + " mtime " + std::to_string(st.st_mtime);
        out[rel] = d;
    }
    return out;
}

void WriteAt(const std::string& path, const std::string& text, time_t when) {
    WriteTextFile(path, text);
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// A host that raises SIGTERM at its nth callback and at every one after it.
class TSignallingHost : public TOperationHost {
public:
    explicit TSignallingHost(int nth) : FLeft(nth) {}
    int Signals = 0;
    void OnStatus(bool advance, bool& abort, const std::string& text, bool error) override {
        Tick();
        TOperationHost::OnStatus(advance, abort, text, error);
    }
    void OnPackProgress(int64_t done, int64_t total, bool& abort) override {
        Tick();
        TOperationHost::OnPackProgress(done, total, abort);
    }

private:
    void Tick() {
        if (FLeft > 0) --FLeft;
        if (FLeft == 0) {
            ++Signals;
            std::raise(SIGTERM);
        }
    }
    int FLeft;
};

struct TSmallInstall {
    TTestInstall Inst;
    std::string Script, Archive;
    TSmallInstall() {
        WriteAt(Inst.Core() + "/db/main.txt", "main v1", 1700000000);
        WriteAt(Inst.Core() + "/db/sub/deep.txt", "deep v1", 1700000000);
        WriteAt(Inst.Core() + "/forms/a.frm", "form a v1", 1700000000);
        Archive = Inst.Path("full.qkp");
        Script = Inst.Core() + "/bin/small.ini";
        WriteTextFile(Script, "[_Main]\noutfile=" + Archive + "\ndefpacklevel=fast\n"
                              "[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n"
                              "[%COREPATH%\\forms\\*.*]\ncleardir=yes\n");
    }
    void Change() {
        WriteAt(Inst.Core() + "/db/main.txt", "main v2", 1710000000);
        fs::remove_all(Inst.Core() + "/db/sub");
        WriteAt(Inst.Core() + "/forms/new.frm", "new form", 1710000000);
    }
};

} // namespace

namespace {

// Runs the batch run of args again and again with a SIGTERM raised at its 1st, 2nd, ...
// callback (and at every one after it), until a run ends before its signal: each stopped run
// ends with 255 and "Aborted by user" and is checked by stopped; the last, whole run by
// completed. At least a few runs must have been stopped.
void WalkSignals(const std::vector<std::string>& args, const std::function<void(int)>& completed,
                 const std::function<void(const std::string&, TScriptedUI&)>& stopped, const std::string& logFile) {
    int stops = 0;
    for (int nth = 1; nth < 200; ++nth) {
        SCOPED_TRACE("signal at callback " + std::to_string(nth));
        TScriptedUI ui;
        TSignallingHost host(nth);
        fs::remove(logFile);
        int code = RunInProcess(args, host);
        if (host.Signals == 0) {
            completed(code);
            break;
        }
        ++stops;
        EXPECT_EQ(code, 255);
        const std::string log = ReadTextFile(logFile);
        EXPECT_TRUE(Contains(log, ": Aborted by user\r\n")) << log;
        stopped(log, ui);
    }
    EXPECT_GT(stops, 3);
}

// Starts the orvndbm program on args (no terminal, no output), waits (without a time limit
// of its own; the test's timeout applies) until logFile holds mark, sends it SIGTERM and
// waits for its end: exitCode. Fails the test when the program (what names it: "the backup") ends
// before the signal or is ended by a signal.
void SigtermOnceLogged(const std::vector<std::string>& args, const std::string& logFile, const std::string& mark,
                       const std::string& what, int& exitCode) {
    std::vector<std::string> words = {OrvndbmBinary()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (;;) {
        if (Contains(ReadTextFile(logFile), mark)) break;
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << what << " ended before the signal";
        usleep(2000);
    }
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    exitCode = WEXITSTATUS(status);
}

} // namespace

TEST(StopSignals, ASignalAtEveryMomentOfARestoreRollsItBack) {
    TSmallInstall s;
    ASSERT_EQ(s.Inst.Run({"b", s.Script, "-e", "-q"}).ExitCode, 0);
    s.Change();
    const auto before = CoreState(s.Inst.Core());
    WalkSignals(
        {"r", s.Archive, "-e", "-q"},
        [&](int code) {
            // The run ended before its signal: the restore is complete.
            EXPECT_EQ(code, 0);
            EXPECT_EQ(ReadTextFile(s.Inst.Core() + "/db/sub/deep.txt"), "deep v1");
            EXPECT_FALSE(PathExists(s.Inst.Core() + "/forms/new.frm"));
        },
        [&](const std::string& log, TScriptedUI& ui) {
            EXPECT_TRUE(Contains(log, "signal 15 (Terminated) received: stopping")) << log;
            EXPECT_EQ(CoreState(s.Inst.Core()), before);
            std::vector<std::string> left;
            Platform().ListDirectory(s.Inst.Core() + "/cache/dbm", left);
            for (const auto& n : left) EXPECT_TRUE(n == "orvndbm.lock") << n;
            EXPECT_TRUE(ui.ErrorBoxes().empty());
        },
        s.Inst.LogFile());
}

TEST(StopSignals, ASignalAtEveryMomentOfABackupKeepsTheOldArchive) {
    TSmallInstall s;
    WriteTextFile(s.Archive, PreviousArchive);
    WalkSignals(
        {"b", s.Script, "-e", "-q"},
        [&](int code) {
            EXPECT_EQ(code, 0);
            EXPECT_NE(ReadTextFile(s.Archive), PreviousArchive);
        },
        [&](const std::string&, TScriptedUI&) { EXPECT_EQ(ReadTextFile(s.Archive), PreviousArchive); },
        s.Inst.LogFile());
}

// A stop signal while nothing runs: the window closes as if the user closed it (exit 0);
// a batch run waiting at a question on a terminal stops there, does nothing and says so
// (exit 255), instead of noting the signal and stopping whatever the answer starts.
TEST(StopSignals, ASignalWhileNothingRunsEndsTheProgram) {
    struct Row {
        const char* what;
        bool window;
        int signal;
    };
    for (const Row& row : {Row{"the window, SIGTERM", true, SIGTERM}, Row{"the window, SIGHUP", true, SIGHUP},
                           Row{"a question on a terminal, SIGTERM", false, SIGTERM},
                           Row{"a question on a terminal, SIGINT", false, SIGINT}}) {
        SCOPED_TRACE(row.what);
        TSmallInstall s;
        int master = -1;
        pid_t pid = row.window ? fork() : forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (row.window) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
                execl(OrvndbmBinary().c_str(), OrvndbmBinary().c_str(), nullptr);
            } else {
                execl(OrvndbmBinary().c_str(), OrvndbmBinary().c_str(), "ba", s.Script.c_str(), nullptr);
            }
            _exit(127);
        }
        // Waits (the test's timeout applies) until the program is where nothing runs: the
        // window listens for later starts; the batch run asks its question.
        std::string screen;
        for (;;) {
            if (row.window ? fs::exists(TInstanceGuard::SocketPath()) : Contains(screen, "[Y]es / [N]o?")) break;
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before the signal: " << screen;
            if (master >= 0) {
                pollfd in{master, POLLIN, 0};
                char buf[256];
                if (::poll(&in, 1, 10) > 0) {
                    ssize_t n = ::read(master, buf, sizeof buf);
                    if (n > 0) screen.append(buf, size_t(n));
                }
            } else {
                usleep(2000);
            }
        }
        kill(pid, row.signal);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (master >= 0) ::close(master);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        const std::string log = ReadTextFile(s.Inst.LogFile());
        if (row.window) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_TRUE(Contains(log, "received: closing the window")) << log;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 255);
            EXPECT_TRUE(Contains(log, ": Aborted by user\r\n")) << log;
            EXPECT_FALSE(fs::exists(s.Archive));
        }
    }
}

// The program itself, stopped from outside while the database engine works on a trial
// restore: the engine's own handlers must not swallow the signal.
TEST(StopSignals, SigtermStopsTheProgramWhileTheEngineWorks) {
    TTestInstall inst;
    TSampleInstall s(inst, 2000);
    ASSERT_EQ(inst.Run({"b", s.BackupScript, "-e", "-q"}).ExitCode, 0);
    TTestDatabases::Execute(s.MainDb, "DELETE FROM PEOPLE WHERE ID > 10");
    const auto rowsBefore = TTestDatabases::PeopleRows(s.MainDb);
    fs::remove(inst.LogFile());
    // Asked to stop once the restore is at its first database.
    int exitCode = -1;
    ASSERT_NO_FATAL_FAILURE(
        SigtermOnceLogged({"r", s.Archive, "-e", "-q"}, inst.LogFile(), "restore qdb from", "the restore", exitCode));
    EXPECT_EQ(exitCode, 255);
    const std::string log = ReadTextFile(inst.LogFile());
    EXPECT_TRUE(Contains(log, ": Aborted by user\r\n")) << log;
    EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb), rowsBefore);
}

// A SIGTERM while a database backup streams from the engine into the archive: the program
// ends the stream, waits for the engine's backup and trial restore to end, rolls the archive
// back and exits with 255 (not killed by a signal, also not at its exit); nothing is left in
// the work folder. Without the signal the same run ends with 0.
TEST(StopSignals, SigtermStopsABackupWhileItStreams) {
    TTestInstall inst;
    TSampleInstall s(inst, 20000);
    // Asked to stop once the first database streams.
    int exitCode = -1;
    ASSERT_NO_FATAL_FAILURE(SigtermOnceLogged({"b", s.BackupScript, "-e", "-q"}, inst.LogFile(),
                                              "straight into archive", "the backup", exitCode));
    EXPECT_EQ(exitCode, 255);
    const std::string log = ReadTextFile(inst.LogFile());
    EXPECT_TRUE(Contains(log, ": Aborted by user\r\n")) << log;
    EXPECT_FALSE(fs::exists(s.Archive));
    EXPECT_TRUE(s.WorkFolderEntries().empty());

    const auto run = inst.Run({"b", s.BackupScript, "-e", "-q"});
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
    EXPECT_TRUE(fs::exists(s.Archive));
    EXPECT_TRUE(Contains(ReadTextFile(inst.LogFile()), "streamed backup of qdb " + s.MainDb));
    EXPECT_TRUE(s.WorkFolderEntries().empty());
}

TEST(InstallationLock, ASecondRunOnOneInstallationFailsWhateverItsRuntimeFolder) {
    TSmallInstall s;
    const std::string core = s.Inst.Core();
    fs::create_directories(core + "/cache/dbm");
    // A first run in the middle of its work: it holds the lock and has moved a file aside
    // under its journal.
    const std::string lockFile = core + "/cache/dbm/orvndbm.lock";
    int held = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    {
        TRollbackJournal journal(core + "/cache/dbm", "restore", "");
        MoveAsideForRollback(journal, core + "/cache/dbm", core + "/db/main.txt");
    }
    ASSERT_FALSE(PathExists(core + "/db/main.txt"));

    const std::string message = "Another orvndbm is working on the installation " + core + " (it holds " +
                                lockFile + "); try again when it has finished";
    // Another runtime folder, as a cron job has beside a desktop session.
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    fs::create_directories(s.Inst.Path("other-run"));
    chmod(s.Inst.Path("other-run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", s.Inst.Path("other-run").c_str(), 1);
    auto r = s.Inst.Run({"b", s.Script, "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_TRUE(Contains(r.Stderr, message)) << r.Stderr;
    EXPECT_TRUE(Contains(ReadTextFile(s.Inst.LogFile()), message));
    // The live operation was not rolled back under the first run's feet.
    EXPECT_FALSE(PathExists(core + "/db/main.txt"));
    EXPECT_FALSE(PathExists(s.Archive));

    // The first run also holds the activity log: the message still reaches stderr.
    int log = open(s.Inst.LogFile().c_str(), O_RDWR);
    ASSERT_GE(log, 0);
    ASSERT_EQ(flock(log, LOCK_EX | LOCK_NB), 0);
    const std::string logBefore = ReadTextFile(s.Inst.LogFile());
    r = s.Inst.Run({"r", s.Archive, "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_TRUE(Contains(r.Stderr, message)) << r.Stderr;
    EXPECT_EQ(ReadTextFile(s.Inst.LogFile()), logBefore);
    close(log);

    // Once the first run has gone, the next start rolls its operation back and runs.
    close(held);
    r = s.Inst.Run({"b", s.Script, "-e", "-q"});
    setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(ReadTextFile(core + "/db/main.txt"), "main v1");
    EXPECT_TRUE(PathExists(s.Archive));

    // A link planted under the lock's name is never followed, nor is another name of a file
    // elsewhere emptied: what they lead to keeps its content, and the run goes on.
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        const std::string victim = s.Inst.Path(hard ? "outside/hard.txt" : "outside/victim.txt");
        WriteTextFile(victim, "the user's own file");
        fs::remove(lockFile);
        if (hard) ASSERT_EQ(link(victim.c_str(), lockFile.c_str()), 0);
        else ASSERT_EQ(symlink(victim.c_str(), lockFile.c_str()), 0);
        r = s.Inst.Run({"b", s.Script, "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(ReadTextFile(victim), "the user's own file");
    }

    // Something that is no file under the lock's name is not a run at work: the error names
    // the lock file and why it cannot be used, and a pipe does not hold the start up.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directory(lockFile); }, "Is a directory"},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(lockFile);
        c.make();
        r = s.Inst.Run({"b", s.Script, "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        EXPECT_FALSE(Contains(r.Stderr, "Another orvndbm")) << r.Stderr;
        EXPECT_TRUE(Contains(r.Stderr, "Cannot use the lock file " + lockFile + " of the installation " + core + ". "))
            << r.Stderr;
        EXPECT_TRUE(Contains(r.Stderr, c.reason)) << r.Stderr;
    }
    fs::remove_all(lockFile);
}
