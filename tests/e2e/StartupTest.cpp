// The orvndbm program as installers and schedulers run it: no terminal, exit codes, log.
#include "app/TInstanceGuard.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TRollbackJournal.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <functional>
#include <pwd.h>

namespace {

std::string ExtractDir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Another local user, for the places only root can give away; 0 when there is none.
uid_t OtherUser() {
    const struct passwd* pw = getpwnam("orvtest");
    if (!pw) pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 0;
}
gid_t OtherUserGroup() {
    const struct passwd* pw = getpwuid(OtherUser());
    return pw ? pw->pw_gid : 0;
}

} // namespace

TEST(Startup, EmptyTargetLogsAndExitsZero) {
    TTestInstall inst;
    auto r = inst.Run({"b", "", "-e"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    auto lines = ReadLines(inst.LogFile());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(Contains(lines[lines.size() - 2], "orvndbm started with cmdline: ")) << lines[lines.size() - 2];
    EXPECT_TRUE(Contains(lines.back(), ": No backup, ini file or revision number specified"));
    // The start-up made the work folders and the default backup folder.
    EXPECT_TRUE(Platform().DirectoryExists(inst.Core() + "/cache/dbm"));
    EXPECT_TRUE(Platform().DirectoryExists(inst.Core() + "/bin"));
    EXPECT_TRUE(Platform().DirectoryExists(inst.UserHome() + "/Documents/My Orvane Projects/Backup"));
    // A blank target counts as empty, in any mode, with the mode word in capitals.
    r = inst.Run({"R", "   ", "-E"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(Contains(ReadLines(inst.LogFile()).back(), "No backup, ini file or revision number specified"));
}

TEST(Startup, NoLogSwitchWritesNothingButStillCutsTheLog) {
    TTestInstall inst;
    std::string s;
    for (int i = 1; i <= 8001; ++i) s += "old " + std::to_string(i) + "\r\n";
    WriteTextFile(inst.LogFile(), s);
    auto r = inst.Run({"b", "", "-e", "-l"});
    EXPECT_EQ(r.ExitCode, 0);
    auto lines = ReadLines(inst.LogFile());
    ASSERT_EQ(lines.size(), 8000u);
    EXPECT_EQ(lines.front(), "old 2");
    EXPECT_EQ(lines.back(), "old 8001");
}

TEST(Startup, AutoWithoutTheCoreKeyFails) {
    TTestInstall::TOptions o;
    o.Register = false;
    TTestInstall inst(o);
    WriteTextFile(inst.Registry(), "[Software\\Orvane]\n");
    for (std::string mode : {"b", "r", ""}) {
        std::vector<std::string> args = {"-auto", "-e"};
        if (!mode.empty()) args.insert(args.begin(), {mode, "x"});
        auto r = inst.Run(args);
        EXPECT_EQ(r.ExitCode, 255) << mode;
        EXPECT_EQ(r.Stderr, "") << mode; // "e": no box
        EXPECT_TRUE(Contains(ReadLines(inst.LogFile()).back(), "Required Orvane registry key not found")) << mode;
    }
    // Without "e" the box appears (on stderr without a display).
    auto r = inst.Run({"b", "x", "-auto"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_EQ(r.Stderr, "Safekeep Error: Required Orvane registry key not found\n");
}

// Only an automatic run that succeeded marks the day as done: a scheduler's next try must
// still come after one that failed.
TEST(Startup, AutoRecordsTheDate) {
    TTestInstall inst;
    auto r = inst.Run({"b", "missing.ini", "-auto", "-e"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_FALSE(Contains(ReadTextFile(inst.Registry()), "LastOperation")) << ReadTextFile(inst.Registry());
    r = inst.Run({"b", "", "-auto", "-e"});
    EXPECT_EQ(r.ExitCode, 0);
    std::string reg = ReadTextFile(inst.Registry());
    EXPECT_TRUE(Contains(reg, "[Software\\Orvane\\Core\\Autobackup]\nLastOperation=")) << reg;
}

TEST(Startup, BadInstallationsGiveTheSystemsMessages) {
    struct Case {
        const char* name;
        std::string registry; // %CORE% stands for the core path
        std::string expected;
    } cases[] = {
        {"not an INI file", std::string("\x7f" "ELF\x01\x02 garbage", 14), "Required Orvane registry value not found"},
        {"empty core path", "[Software\\Orvane\\Core]\nCorePath=\n", "Required Orvane registry value not found"},
        {"core path is a file", "[Software\\Orvane\\Core]\nCorePath=%CORE%/db/file\n", "Directory %CORE%/db/file does not exist"},
        // "<pipe>": the store is a pipe, which is never opened (it would wait for a writer).
        {"store is a pipe", "<pipe>",
         "The settings store %REG% cannot be read. It is a device, pipe or socket, not a regular file."},
        // A restore there would clear and write the system's own files.
        {"core path is the root", "[Software\\Orvane\\Core]\nCorePath=/\n",
         "Required Orvane registry value CorePath of [Software\\Orvane\\Core] in %REG% names /, a folder of the "
         "system, not an installation; nothing was done. Set it to the installation's own folder"},
        {"core path is /home", "[Software\\Orvane\\Core]\nCorePath=/home/\n",
         "Required Orvane registry value CorePath of [Software\\Orvane\\Core] in %REG% names /home, a folder of "
         "the system, not an installation; nothing was done. Set it to the installation's own folder"},
        {"core path leads to /usr", "[Software\\Orvane\\Core]\nCorePath=%CORE%/usr-link\n",
         "Required Orvane registry value CorePath of [Software\\Orvane\\Core] in %REG% names %CORE%/usr-link, a "
         "folder of the system, not an installation; nothing was done. Set it to the installation's own folder"},
        // /bin may itself be a link (to /usr/bin): reached through a link, it is still /bin.
        {"core path leads to where /bin leads", "[Software\\Orvane\\Core]\nCorePath=%CORE%/bin-link\n",
         "Required Orvane registry value CorePath of [Software\\Orvane\\Core] in %REG% names %CORE%/bin-link, a "
         "folder of the system, not an installation; nothing was done. Set it to the installation's own folder"},
        // ".." after a link leaves the folder the link leads to, not the link's name: this is /.
        {"core path steps out of a link to /etc", "[Software\\Orvane\\Core]\nCorePath=%CORE%/etc-link/..\n",
         "Required Orvane registry value CorePath of [Software\\Orvane\\Core] in %REG% names %CORE%/etc-link/.., a "
         "folder of the system, not an installation; nothing was done. Set it to the installation's own folder"},
    };
    for (const auto& c : cases) {
        TTestInstall inst;
        WriteTextFile(inst.Core() + "/db/file", "");
        std::filesystem::create_directory_symlink("/usr", inst.Core() + "/usr-link");
        std::filesystem::create_directory_symlink("/bin", inst.Core() + "/bin-link");
        std::filesystem::create_directory_symlink("/etc", inst.Core() + "/etc-link");
        std::string reg = c.registry, expected = c.expected;
        for (std::string* s : {&reg, &expected})
            for (size_t p; (p = s->find("%CORE%")) != std::string::npos;) s->replace(p, 6, inst.Core());
        for (size_t p; (p = expected.find("%REG%")) != std::string::npos;) expected.replace(p, 5, inst.Registry());
        if (reg == "<pipe>") {
            std::filesystem::remove(inst.Registry());
            ASSERT_EQ(mkfifo(inst.Registry().c_str(), 0600), 0);
        } else {
            WriteTextFile(inst.Registry(), reg);
        }
        auto r = inst.Run({"v", "fullvldt.ini"});
        EXPECT_EQ(r.ExitCode, 255) << c.name;
        EXPECT_EQ(r.Stderr, "Safekeep Error: " + expected + "\n") << c.name;
        EXPECT_TRUE(Contains(ReadLines(inst.LogFile()).back(), expected)) << c.name;
    }
}

// The program works only on places of the user who runs it that nobody else may write: a
// place another user owns or may write is refused before anything is touched, naming the
// place, its owner and what to do. Root is no exception.
TEST(Startup, AnInstallationOthersMayChangeIsRefusedBeforeAnythingIsTouched) {
    const bool root = geteuid() == 0;
    const std::string me = Platform().UserName(geteuid());
    struct Case {
        const char* name;
        const char* what;                                        // how the message names the place
        std::function<std::string(const TTestInstall&)> prepare; // makes the fault, returns the place
        enum { Others, Owner, Passes } refused;
        bool needsRoot;
    };
    auto opened = [](const std::string& path, mode_t mode) {
        std::filesystem::create_directories(path);
        chmod(path.c_str(), mode);
        return path;
    };
    const Case cases[] = {
        {"the core writable by everybody", "installation folder",
         [&](const TTestInstall& i) { return opened(i.Core(), 0777); }, Case::Others, false},
        {"the core writable by everybody, sticky", "installation folder",
         [&](const TTestInstall& i) { return opened(i.Core(), 01777); }, Case::Others, false},
        {"the work folder writable by everybody", "work folder",
         [&](const TTestInstall& i) { return opened(i.Core() + "/cache/dbm", 0777); }, Case::Others, false},
        {"the folder of the work folder writable by everybody", "folder of the work folder",
         [&](const TTestInstall& i) { return opened(i.Core() + "/cache", 0757); }, Case::Others, false},
        {"the program home writable by everybody", "program home",
         [&](const TTestInstall& i) { return opened(i.Home(), 0777); }, Case::Others, false},
        {"the settings store writable by everybody", "settings store",
         [&](const TTestInstall& i) {
             chmod(i.Registry().c_str(), 0646);
             return i.Registry();
         },
         Case::Others, false},
        {"the folder of the settings store writable by everybody", "folder of the settings store",
         [&](const TTestInstall& i) { return opened(ExtractDir(i.Registry()), 0777); }, Case::Others, false},
        // The store's new text is written beside the file the link leads to.
        {"the settings store a link of the user's own into a folder everybody may write",
         "folder of the settings store",
         [&](const TTestInstall& i) {
             const std::string shared = opened(i.Path("shared"), 0777);
             std::filesystem::rename(i.Registry(), shared + "/registry.ini");
             std::filesystem::create_symlink(shared + "/registry.ini", i.Registry());
             return Platform().ResolveLinks(shared);
         },
         Case::Others, false},
        {"the core writable by its group, which is the user's own", "installation folder",
         [&](const TTestInstall& i) {
             // Nobody else is in the group the user's files get (a private group).
             if (Platform().GroupHasOtherMembers(getegid(), geteuid())) return std::string();
             return opened(i.Core(), 0775);
         },
         Case::Passes, false},
        {"the core writable by a group with other members", "installation folder",
         [&](const TTestInstall& i) {
             const std::string core = opened(i.Core(), 0775);
             EXPECT_EQ(chown(core.c_str(), 0, OtherUserGroup()), 0);
             return core;
         },
         Case::Others, true},
        {"the core of another user", "installation folder",
         [&](const TTestInstall& i) {
             EXPECT_EQ(chown(i.Core().c_str(), OtherUser(), OtherUserGroup()), 0);
             return i.Core();
         },
         Case::Owner, true},
        {"the settings store of another user", "settings store",
         [&](const TTestInstall& i) {
             EXPECT_EQ(chown(i.Registry().c_str(), OtherUser(), OtherUserGroup()), 0);
             return i.Registry();
         },
         Case::Owner, true},
        {"the program home of another user", "program home",
         [&](const TTestInstall& i) {
             EXPECT_EQ(chown(i.Home().c_str(), OtherUser(), OtherUserGroup()), 0);
             return i.Home();
         },
         Case::Owner, true},
        // "x/." names x itself, the link standing there included.
        {"the core named through a link another user made, with \"/.\" after it", "installation folder",
         [&](const TTestInstall& i) {
             const std::string link = i.Path("core-link");
             std::filesystem::create_directory_symlink(i.Core(), link);
             EXPECT_EQ(lchown(link.c_str(), OtherUser(), OtherUserGroup()), 0);
             std::string settings = ReadTextFile(i.Registry());
             settings.replace(settings.find("CorePath=" + i.Core()), 9 + i.Core().size(), "CorePath=" + link + "/.");
             WriteTextFile(i.Registry(), settings);
             return link;
         },
         Case::Owner, true},
        {"the work folder a link another user made", "work folder",
         [&](const TTestInstall& i) {
             const std::string moved = opened(i.Path("big-disk/dbm"), 0700);
             std::filesystem::create_directories(i.Core() + "/cache");
             std::filesystem::create_directory_symlink(moved, i.Core() + "/cache/dbm");
             EXPECT_EQ(lchown((i.Core() + "/cache/dbm").c_str(), OtherUser(), OtherUserGroup()), 0);
             return i.Core() + "/cache/dbm";
         },
         Case::Owner, true},
        // Made by the run itself (no ORVNDBM_HOME: below XDG_DATA_HOME), for this user alone
        // whatever the umask. Root's program home is the program's own folder, which it may
        // write: only another user's run makes one.
        {"the program home made by the run under the umask 000", "program home",
         [&](const TTestInstall&) {
             if (root) return std::string();
             unsetenv("ORVNDBM_HOME");
             umask(0);
             return std::string("made");
         },
         Case::Passes, false},
        {"the work folder a link of the user's own to the user's folder", "work folder",
         [&](const TTestInstall& i) {
             const std::string moved = opened(i.Path("big-disk/dbm"), 0700);
             std::filesystem::create_directories(i.Core() + "/cache");
             std::filesystem::create_directory_symlink(moved, i.Core() + "/cache/dbm");
             return i.Core() + "/cache/dbm";
         },
         Case::Passes, false},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && (!root || OtherUser() == 0)) continue; // only root can give a place to another user
        SCOPED_TRACE(c.name);
        TTestInstall inst;
        WriteTextFile(inst.Core() + "/db/a.txt", "a");
        WriteTextFile(inst.Core() + "/bin/s.ini", "[_Main]\n[%COREPATH%\\db\\*.txt]\n");
        const mode_t mask = umask(022);
        umask(mask);
        const std::string place = c.prepare(inst);
        if (place.empty()) continue;
        const std::string logBefore = PathExists(inst.LogFile()) ? ReadTextFile(inst.LogFile()) : "";
        auto r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), "-q"});
        umask(mask); // a row may run the program under another umask
        if (c.refused == Case::Passes) {
            EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
            EXPECT_TRUE(PathExists(inst.Path("x.qkp")));
            continue;
        }
        std::string expected;
        if (c.refused == Case::Others)
            expected = "The " + std::string(c.what) + " " + place + " may be written by users other than its owner " +
                       me + " (";
        else
            expected = "The " + std::string(c.what) + " " + place + " belongs to the user " +
                       Platform().UserName(OtherUser()) + ", not to " + me + ", who runs orvndbm; nothing was done.";
        EXPECT_EQ(r.ExitCode, 255);
        EXPECT_TRUE(Contains(r.Stderr, "Safekeep Error: " + expected)) << r.Stderr;
        EXPECT_TRUE(c.refused == Case::Owner || Contains(r.Stderr, "chmod go-w " + place)) << r.Stderr;
        EXPECT_FALSE(PathExists(inst.Path("x.qkp")));
        EXPECT_FALSE(PathExists(inst.Core() + "/cache/dbm/orvndbm.lock"));
        // Nothing of the program's own is written where another may have put a link.
        const bool programPlace = std::string(c.what).find("program") != std::string::npos ||
                                  std::string(c.what).find("settings") != std::string::npos;
        if (programPlace) EXPECT_EQ(PathExists(inst.LogFile()) ? ReadTextFile(inst.LogFile()) : "", logBefore);
    }
}

// The program's own files are this user's alone, whatever the umask, and never reached
// through a link: a log that is a link to another file leaves that file as it was.
TEST(Startup, TheProgramsOwnFilesAreTheUsersAloneAndNoLinkIsFollowed) {
    TTestInstall inst;
    WriteTextFile(inst.Core() + "/db/a.txt", "a");
    WriteTextFile(inst.Core() + "/bin/s.ini", "[_Main]\n[%COREPATH%\\db\\*.txt]\n");
    const mode_t oldMask = umask(0);
    auto r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), "-auto", "-e"});
    umask(oldMask);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    for (const std::string& own : {inst.LogFile(), inst.Home() + "/qkpfiles.mt", inst.Core() + "/cache/dbm/orvndbm.lock",
                                   ExtractDir(inst.Registry()) + "/journal.key"}) {
        struct stat st {};
        ASSERT_EQ(stat(own.c_str(), &st), 0) << own;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << own;
    }
    struct stat work {};
    ASSERT_EQ(stat((inst.Core() + "/cache/dbm").c_str(), &work), 0);
    EXPECT_EQ(work.st_mode & 07777, 0700u);

    // The log a link to a file of many lines: the file is neither written nor cut.
    const std::string other = inst.Path("other.txt");
    std::string many;
    for (int i = 0; i < 9000; ++i) many += "line " + std::to_string(i) + "\n";
    WriteTextFile(other, many);
    std::filesystem::remove(inst.LogFile());
    std::filesystem::create_symlink(other, inst.LogFile());
    r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(Contains(r.Stderr, "The activity log " + inst.LogFile() + " cannot be written (")) << r.Stderr;
    EXPECT_EQ(ReadTextFile(other), many);
    EXPECT_TRUE(std::filesystem::is_symlink(inst.LogFile()));
}

TEST(Startup, AnUnusableLogDoesNotStopTheRun) {
    TTestInstall inst;
    Platform().ForceDirectories(inst.LogFile()); // a folder where the log should be
    auto r = inst.Run({"b", "", "-e"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    // ... but whoever started it learns that it has no log, and why.
    EXPECT_TRUE(Contains(r.Stderr, "The activity log " + inst.LogFile() + " cannot be written (")) << r.Stderr;
}

// A start that finds somebody else running: the product, another run of orvndbm with or
// without its window. Nothing runs and no log line is written; what the caller learns
// depends on whether somebody was there to see it.
TEST(Startup, AStartBesideAnotherRunEndsAtOnce) {
    // Who else is there: nobody listens (a batch run on the console, the product), the main
    // window listens, or a batch run that shows its progress window listens on its own socket.
    enum TListener { None, Window, BatchWindow };
    struct TCase {
        const char* Name;
        const char* Lock;      // the named lock some other process holds
        TListener Listens;
        std::vector<std::string> Args;
        int ExitCode;
        std::string Stderr;
    };
    const std::string productWarning = "Safekeep Warning: Orvane is running. Please close it and then continue\n";
    const std::string busy =
        "Another orvndbm run of this user is working; nothing was done: try again when it has finished\n";
    const std::vector<TCase> cases = {
        // Nobody can press OK without a terminal: the scheduled run did not happen.
        {"product running, batch", TInstanceGuard::ProductMutexName, None, {"b", "", "-e"}, 255,
         productWarning + "Orvane is running and nobody is there to close it; nothing was done\n"},
        // The window comes to the front; the batch run did nothing, and says so.
        {"window open, batch", TInstanceGuard::InstanceName, Window, {"b", "x", "-e"}, 255,
         "The main window of orvndbm is open and was brought to the front; nothing was done: close it and run "
         "again, or work in the window\n"},
        {"window open, second window", TInstanceGuard::InstanceName, Window, {}, 0, ""},
        // Two batch runs at once: the second did nothing, and says so.
        {"batch running, batch", TInstanceGuard::InstanceName, None, {"b", "x", "-e"}, 255, busy},
        {"batch running, window", TInstanceGuard::InstanceName, None, {}, 0, ""},
        // A batch run with its progress window on a desktop comes to the front; a second
        // batch run still did nothing and says so.
        {"batch with a window running, window", TInstanceGuard::InstanceName, BatchWindow, {}, 0, ""},
        {"batch with a window running, batch", TInstanceGuard::InstanceName, BatchWindow, {"b", "x", "-e"}, 255,
         busy},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestInstall inst;
        WriteTextFile(inst.LogFile(), "before\r\n");
        int lock = Platform().AcquireNamedLock(c.Lock);
        ASSERT_GE(lock, 0);
        int listener = -1;
        const std::string socketPath =
            c.Listens == BatchWindow ? TInstanceGuard::BatchSocketPath() : TInstanceGuard::SocketPath();
        if (c.Listens != None) {
            // Not blocking: a request that never came fails the case instead of hanging it.
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
            unlink(socketPath.c_str());
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(listener, 4), 0);
        }
        auto r = inst.Run(c.Args);
        Platform().ReleaseNamedLock(lock);
        EXPECT_EQ(r.ExitCode, c.ExitCode);
        EXPECT_EQ(r.Stderr, c.Stderr);
        EXPECT_EQ(ReadTextFile(inst.LogFile()), "before\r\n");
        if (listener >= 0) {
            int peer = accept(listener, nullptr, nullptr);
            ASSERT_GE(peer, 0) << "the running instance was not asked to come to the front";
            char buf[8] = {};
            EXPECT_EQ(read(peer, buf, sizeof buf - 1), 5);
            EXPECT_STREQ(buf, "show\n");
            close(peer);
            close(listener);
            unlink(socketPath.c_str());
        }
    }
}

TEST(Startup, InteractiveModeWithoutAWindowFailsClearly) {
    TTestInstall inst;
    // No display and no Qt platform named: the window cannot be shown.
    struct TNoDisplay {
        std::vector<std::pair<std::string, std::string>> Saved;
        TNoDisplay() {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                if (const char* v = getenv(name)) Saved.emplace_back(name, v);
                unsetenv(name);
            }
        }
        ~TNoDisplay() {
            for (auto& [name, value] : Saved) setenv(name.c_str(), value.c_str(), 1);
        }
    } noDisplay;
    auto r = inst.Run({"-e"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_TRUE(Contains(ReadLines(inst.LogFile()).back(), "The main window needs a display"))
        << ReadLines(inst.LogFile()).back();
}

TEST(Startup, RollsBackAnInterruptedOperationFirst) {
    TTestInstall inst;
    std::string work = inst.Core() + "/cache/dbm";
    WriteTextFile(inst.Core() + "/db/a.qdb", "before");
    {
        // What a restore killed half-way leaves: the file set aside, a new one in its place.
        Platform().ForceDirectories(work + "/corerest");
        TRollbackJournal j(work, "restore", work + "/corerest");
        MoveAsideForRollback(j, work + "/corerest", inst.Core() + "/db/a.qdb");
        AddCreatedFileEntry(j, inst.Core() + "/db/a.qdb");
        WriteTextFile(inst.Core() + "/db/a.qdb", "half-restored");
        j.RecordCreated();
    }
    auto r = inst.Run({"b", "", "-e"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(ReadTextFile(inst.Core() + "/db/a.qdb"), "before");
    EXPECT_FALSE(PathExists(work + "/restore-0.journal"));
    EXPECT_FALSE(PathExists(work + "/corerest"));
    std::string log = ReadTextFile(inst.LogFile());
    EXPECT_TRUE(Contains(log, "rolling back the interrupted restore")) << log;
    // The rollback comes before the batch run starts.
    EXPECT_LT(log.find("rolling back the interrupted restore"), log.find("orvndbm started with cmdline"));
}

// Without a runtime folder the locks lie in <TMPDIR>/orvane-<uid>. One that somebody else
// could have prepared stops every run clearly (exit code 255, the folder named, also with
// "e") instead of an exit 0 with no backup; made anew for the user alone, the run works.
TEST(Startup, AnUnsafeLockFolderStopsTheRunClearly) {
    TTestInstall inst;
    const std::string uid = std::to_string(getuid());
    if (std::filesystem::is_directory("/run/user/" + uid)) GTEST_SKIP() << "/run/user/" << uid << " is used instead";
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", inst.Path("tmp").c_str(), 1);
    const std::string folder = inst.Path("tmp") + "/orvane-" + uid;
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0777);
    WriteTextFile(inst.Core() + "/db/a.txt", "a");
    WriteTextFile(inst.Core() + "/bin/s.ini", "[_Main]\n[%COREPATH%\\db\\*.txt]\n");
    const std::string expected = "Safekeep Error: Cannot take the program's lock in the folder " + folder +
                                 ". The folder is a link, belongs to another user or can be written by other users.\n";
    for (const char* quiet : {"-q", "-e"}) {
        SCOPED_TRACE(quiet);
        auto r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), quiet});
        EXPECT_EQ(r.ExitCode, 255);
        EXPECT_EQ(r.Stderr, std::string(quiet) == "-e" ? expected.substr(16) : expected);
        EXPECT_FALSE(PathExists(inst.Path("x.qkp")));
    }
    std::filesystem::remove_all(folder);
    auto r = inst.Run({"b", inst.Core() + "/bin/s.ini", "-bfn", inst.Path("x.qkp"), "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(PathExists(inst.Path("x.qkp")));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    unsetenv("TMPDIR");
    if (oldRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

// "-auto" writes the date of the last automatic operation: only that line changes in the
// settings store, every other byte stays (comments, lines it does not know, the byte-order
// mark, CR LF, quotes around values).
TEST(Startup, AutoKeepsEveryOtherByteOfTheSettingsStore) {
    TTestInstall inst;
    const std::string head = "\xEF\xBB\xBF; written by the installer\r\n[Software\\Orvane\\Core]\r\nCorePath = " +
                             inst.Core() + "\r\nrevision=100\r\nGreeting=\"  Hello  \"\r\nsomething the program does not know\r\n";
    const std::string tail = "\r\n[Software\\Orvane\\Core\\Autobackup]\r\n; kept too\r\nLastOperation=19990101\r\n";
    WriteTextFile(inst.Registry(), head + tail);
    chmod(inst.Registry().c_str(), 0600);
    auto r = inst.Run({"b", "", "-auto", "-e"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::string now = ReadTextFile(inst.Registry());
    const std::string before = head + "\r\n[Software\\Orvane\\Core\\Autobackup]\r\n; kept too\r\nLastOperation=";
    EXPECT_EQ(now.substr(0, before.size()), before);
    EXPECT_EQ(now.size(), (head + tail).size());
    EXPECT_NE(now.substr(before.size(), 8), "19990101");
    EXPECT_EQ(now.substr(now.size() - 2), "\r\n");
    struct stat st {};
    ASSERT_EQ(stat(inst.Registry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The work folder is made beneath the installation, never through a link on its way that
// leads out of it: with "cache" a link to another folder of the user's, the start is refused
// naming the work folder, and nothing is made where the link leads.
TEST(Startup, TheWorkFolderIsNeverMadeThroughALinkOutOfTheInstallation) {
    TTestInstall inst;
    const std::string elsewhere = inst.Path("elsewhere");
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere, inst.Core() + "/cache");
    auto r = inst.Run({"b", "", "-e"});
    EXPECT_EQ(r.ExitCode, 255);
    const std::string log = ReadTextFile(inst.LogFile());
    EXPECT_TRUE(Contains(log, OrvFormat(msg::ErrorCreatingDir, inst.Core() + "/cache/dbm"))) << log;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}
