#include "archive/TArchiveReader.h"
#include "archive/TPackAhead.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TOVFileStream.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "scripts/TBackupRun.h"
#include "support/TArchiveContents.h"
#include "support/TFirebirdServer.h"
#include "support/TRecoveryWalk.h"
#include "support/TSampleInstall.h"
#include "support/TScriptedUI.h"
#include "support/TTestDatabases.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <iostream>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/ErrorOf.h"
#include "support/TestHelpers.h"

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

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}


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
        std::string expected; // "%s" stands for the archive's path
        std::function<void(TRunFixture&)> check = nullptr;
    };
    int added = 0;
    int held = -1;
    std::string out, victim;
    int victimWatch = -1;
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
        // A run of another installation writing to the same path holds the archive: this
        // run must not move it aside (the other would then report an archive it no longer
        // has whole).
        {"another run writes the archive",
         [&held](TRunFixture& f) {
             held = Platform().HoldFile(f.Out, false);
             ASSERT_GE(held, 0);
         },
         nullptr, msg::ArchiveHeldByAnotherRun},
        // Whoever may write the archive's folder moves the archive being written away and
        // puts a link to a file of someone else's in its place: no record may go there, and
        // that file is not even opened (nor locked) on the way.
        {"the archive swapped for a link between records",
         [&](TRunFixture& f) {
             out = f.Out;
             victim = f.Out + ".victim";
             WriteTextFile(victim, "someone else's file");
             added = 0;
             victimWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
             ASSERT_GE(::inotify_add_watch(victimWatch, victim.c_str(), IN_OPEN), 0);
         },
         [&](bool advance, bool&, const std::string&, bool) {
             if (!advance || ++added != 2) return;
             ASSERT_EQ(::rename(out.c_str(), (out + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
         },
         msg::ArchiveReplacedDuringBackup,
         [&](TRunFixture&) {
             alignas(inotify_event) char events[4096];
             EXPECT_LE(::read(victimWatch, events, sizeof events), 0) << "the file behind the link was opened";
             ::close(victimWatch);
             EXPECT_EQ(ReadTextFile(victim), "someone else's file");
         }},
    };
    for (auto& c : cases) {
        TRunFixture f;
        WriteTextFile(f.Out, PreviousArchive);
        c.prepare(f);
        const int threads = ThreadCount();
        const size_t at = c.expected.find("%s");
        const std::string expected =
            at == std::string::npos ? c.expected : c.expected.substr(0, at) + f.Out + c.expected.substr(at + 2);
        EXPECT_EQ(ErrorOf([&] { f.Run(c.onStatus); }), expected) << c.name;
        EXPECT_EQ(ReadTextFile(f.Out), PreviousArchive) << c.name;
        EXPECT_TRUE(f.WorkFolder().empty()) << c.name;
        // The files packed ahead of their turns (the fourth while the third waited) are
        // stopped with the run.
        EXPECT_EQ(ThreadCount(), threads) << c.name;
        if (c.check) c.check(f);
        if (held >= 0) {
            Platform().CloseFile(held);
            held = -1;
            EXPECT_EQ(f.Run(), f.Out) << c.name;
        }
    }
}

namespace {

// A folder of plain files of every size that matters to packing ahead: empty ones, small
// ones, one larger than an encoder block at "fast" (packed at its turn with every
// processor, nothing beside it), and a section at "normal" after it.
struct TAheadFixture {
    TTestInstall Inst;
    std::string Script, Out;
    std::vector<std::string> Files;
    TAheadFixture() {
        const std::string db = Inst.Core() + "/db/";
        const std::pair<const char*, std::string> files[] = {
            {"a.txt", "first"},
            {"b.txt", ""},
            {"c.txt", std::string(300000, 'c') + "end"},
            {"d.bin", RandomText(900 << 10, 1)},
            {"e.bin", RandomText(3 << 20, 2)},
            {"f.txt", "after the large one"},
            {"g.txt", std::string(70000, 'g')},
            {"h.txt", "last"},
        };
        for (const auto& [name, content] : files) {
            WriteTextFile(db + name, content);
            Files.push_back(db + name);
        }
        WriteTextFile(Inst.Core() + "/forms/one.frm", std::string(50000, '1'));
        WriteTextFile(Inst.Core() + "/forms/sub/two.frm", std::string(50000, '2'));
        WriteTextFile(Inst.Core() + "/forms/sub/three.frm", "three");
        Out = Inst.Path("out/backup.qkp");
        Script = Inst.Core() + "/bin/test.ini";
        WriteTextFile(Script, "[_Main]\noutfile=" + Out + "\ndefpacklevel=fast\n"
                              "[%COREPATH%\\db\\*.*]\n"
                              "[%COREPATH%\\forms\\*.*]\nscansubdirs=yes\ncleardir=yes\npacklevel=normal\n");
    }
    void PackAhead(bool on) { WriteTextFile(Inst.Home() + "/orvndbm.ini", on ? "" : "[main]\npackahead=0\n"); }
    // Runs the script; the log lines the run wrote, without their times.
    std::vector<std::string> Run(const TStatusEvent& onStatus = nullptr, const TPackProgressEvent& onPack = nullptr) {
        const size_t before = PathExists(Inst.LogFile()) ? ReadLines(Inst.LogFile()).size() : 0;
        RunBackupScript(Script, false, "", onStatus, onPack, nullptr, "", "", 0, false);
        auto lines = ReadLines(Inst.LogFile());
        std::vector<std::string> run;
        for (size_t i = before; i < lines.size(); ++i) {
            const size_t cut = lines[i].find(": ");
            run.push_back(cut == std::string::npos ? lines[i] : lines[i].substr(cut + 2));
        }
        return run;
    }
    // The archive's bytes after its header (which holds the time it was made and the
    // checksum over everything).
    std::vector<char> Records() const {
        std::string bytes = ReadTextFile(Out);
        TOVFileStream in(Out, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(in, info);
        return std::vector<char>(bytes.begin() + in.Position(), bytes.end());
    }
};

} // namespace

// With small files packed ahead of their turns, the run writes the same records in the same
// order, byte for byte, and the same log lines, as the run that packs each file at its turn
// ("packahead=0"); and it did pack ahead.
TEST(BackupRun, PackingAheadChangesNeitherTheArchiveNorTheLog) {
    if (UsableProcessors() < 2) GTEST_SKIP() << "one processor: nothing is packed ahead";
    TAheadFixture f;
    f.PackAhead(false);
    const int64_t takenBefore = TPackAhead::TakenCount();
    const auto logInTurn = f.Run();
    EXPECT_EQ(TPackAhead::TakenCount(), takenBefore);
    const auto inTurn = f.Records();
    Platform().DeleteFile(f.Out);

    f.PackAhead(true);
    const auto logAhead = f.Run();
    // Every small file but the first of each section and the one after the large file.
    EXPECT_GE(TPackAhead::TakenCount() - takenBefore, 6);
    EXPECT_TRUE(f.Records() == inTurn) << "the archives differ";
    EXPECT_EQ(logAhead, logInTurn);
    auto entries = ReadArchiveContents(f.Out);
    const TArchiveEntry* e = FindEntry(entries, "%COREPATH%\\db\\e.bin");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Content, RandomText(3 << 20, 2));
}

// A file packed ahead that changes, or goes, while the file before it is added is taken as
// it is at its own turn: the archive holds its new content, and a file that is gone fails
// the run with the error the run without packing ahead gives.
TEST(BackupRun, AFileChangedWhileTheOneBeforeIsAddedIsTakenAsItIsAtItsTurn) {
    std::string gone;
    for (bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "packing ahead" : "each at its turn");
        // "link": swapped for a link to a file outside the installation, which is neither
        // read nor stored; the run fails naming the file.
        for (const char* change : {"rewrite", "delete", "link"}) {
            SCOPED_TRACE(change);
            TAheadFixture f;
            f.PackAhead(ahead);
            const std::string next = f.Files[6]; // g.txt, packed ahead while f.txt is added
            const std::string bait = f.Inst.Path("bait.txt");
            WriteTextFile(bait, "not the installation's");
            const int baitWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(::inotify_add_watch(baitWatch, bait.c_str(), IN_OPEN | IN_ACCESS), 0);
            TStatusEvent onStatus = [&](bool advance, bool&, const std::string& text, bool) {
                if (!advance || text.find("f.txt") == std::string::npos) return;
                if (std::string(change) == "rewrite") {
                    WriteTextFile(next, "changed while f.txt was added");
                } else {
                    Platform().DeleteFile(next);
                    if (std::string(change) == "link") ASSERT_EQ(::symlink(bait.c_str(), next.c_str()), 0);
                }
            };
            const std::string error = ErrorOf([&] { f.Run(onStatus); });
            alignas(inotify_event) char events[4096];
            EXPECT_LE(::read(baitWatch, events, sizeof events), 0) << "the file behind the link was opened";
            ::close(baitWatch);
            if (std::string(change) == "link") {
                EXPECT_NE(error.find(next), std::string::npos) << error;
                EXPECT_FALSE(PathExists(f.Out));
                continue;
            }
            if (std::string(change) == "rewrite") {
                EXPECT_EQ(error, "");
                auto entries = ReadArchiveContents(f.Out);
                const TArchiveEntry* e = FindEntry(entries, "%COREPATH%\\db\\g.txt");
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->Content, "changed while f.txt was added");
            } else {
                EXPECT_NE(error.find(next), std::string::npos) << error;
                EXPECT_FALSE(PathExists(f.Out));
                // The same text but for the installation's own folder.
                const std::string mine = ReplaceAll(error, f.Inst.Root(), "<root>");
                if (ahead)
                    gone = mine;
                else
                    EXPECT_EQ(mine, gone);
            }
        }
    }
}

TEST(BackupRun, AnAbortAmongDatabasesLeavesThePreviousArchiveAndNoTemporaries) {
    // The sample installation: two databases, then the tables, then the forms. The abort
    // comes at the third file added, after both databases went through their backup and
    // trial restore in the work folder. (Failures of the program on this installation:
    // tests/e2e/SampleInstallTest.cpp.)
    TTestInstall inst;
    TSampleInstall s(inst, 50);
    WriteTextFile(s.Archive, PreviousArchive);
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
    EXPECT_EQ(ReadTextFile(s.Archive), PreviousArchive);
    EXPECT_TRUE(s.WorkFolderEntries().empty());
}

// The database server dies (or its host goes away) at one database step of the run after
// the other: at every step of the backup script that names a database, and of the check
// script, in turn; a server request follows each of them. A backup fails and keeps the
// previous archive; a check reports the database and leaves it in place, as it was or
// rebuilt, with its rows. No temporary or journal stays in the work folder, and no text
// shows the password.
TEST(BackupRun, AServerThatDiesAtAnyDatabaseStepLeavesNothingHalfDone) {
    TEngineUnderTest engine(TEngineKind::Server);
    TFirebirdServer& server = *engine.Server();
    for (bool check : {false, true}) {
        for (int killAt = 1;; ++killAt) {
            SCOPED_TRACE((check ? "check, server killed at database step " : "backup, server killed at database step ") +
                         std::to_string(killAt));
            server.Start();
            TScriptedUI ui;
            TTestInstall inst;
            TSampleInstall s(inst, 30);
            engine.UseIn(inst);
            const auto rows = TTestDatabases::PeopleRows(s.MainDb);
            WriteTextFile(s.Archive, PreviousArchive);
            int steps = 0;
            bool killed = false;
            std::vector<std::string> reported;
            TStatusEvent onStatus = [&](bool advance, bool&, const std::string& text, bool error) {
                if (error) reported.push_back(text);
                if (!advance && !error && text.find(".qdb") != std::string::npos && ++steps == killAt) {
                    server.Kill();
                    killed = true;
                }
            };
            const std::string error = ErrorOf([&] {
                RunBackupScript(check ? s.CheckScript : s.BackupScript, false, "", onStatus, nullptr, nullptr,
                                "", "", 0, false);
            });
            if (!killed) break; // every database step has been walked
            EXPECT_TRUE(s.WorkFolderEntries().empty());
            EXPECT_EQ(error.find(engine.Password()), std::string::npos) << error;
            for (const auto& text : reported)
                EXPECT_EQ(text.find(engine.Password()), std::string::npos) << text;
            for (const auto& box : ui.Boxes)
                EXPECT_EQ(box.Text.find(engine.Password()), std::string::npos) << box.Text;
            if (check) {
                EXPECT_EQ(error, "");
                EXPECT_FALSE(reported.empty());
            } else {
                EXPECT_NE(error, "");
                EXPECT_EQ(ReadTextFile(s.Archive), PreviousArchive);
            }
            for (const auto& db : s.Databases)
                EXPECT_TRUE(PathExists(db)) << db;
            EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb), rows);
        }
    }
}

TEST(BackupRun, TheOldArchiveIsKeptWhenItCannotBePutBack) {
    TRunFixture f;
    WriteTextFile(f.Out, PreviousArchive);
    WriteTextFile(f.Script, ReadTextFile(f.Script) + "[%COREPATH%\\none\\*.dat]\nfailnofile=yes\n");
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    fault.FailAt(TFaultPlatform::Move, 3, EIO); // the journal into its name, aside, back <- fails
    EXPECT_EQ(ErrorOf([&] { f.Run(); }), "No such files found: %COREPATH%\\none\\*.dat");
    SetPlatform(old);
    // The previous archive waits in the work folder, and its journal puts it back at the
    // next start.
    auto left = f.WorkFolder();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(PathExists(f.Out));
    EXPECT_EQ(ReadTextFile(f.Inst.Core() + "/cache/dbm/f0.tmp"), PreviousArchive);

    // The previous archive lies on another file system than the work folder and cannot be
    // removed from its folder (made unchangeable): the move aside is a copy that stops at
    // the removal. The archive stays where it is, whole, and its copy goes, run after run.
    RecoverInterruptedOperations(f.Inst.Core() + "/cache/dbm");
    ASSERT_EQ(ReadTextFile(f.Out), PreviousArchive);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fault.Reset();
        fault.SetCrossDevice(true);
        // The first removal is the previous archive's (the journal is renamed in its folder).
        fault.FailAt(TFaultPlatform::Delete, 1, EPERM);
        old = SetPlatform(&fault);
        std::string error = ErrorOf([&] { f.Run(); });
        SetPlatform(old);
        EXPECT_EQ(error.rfind("Error renaming file " + f.Out + " to ", 0), 0u) << error;
        EXPECT_EQ(ReadTextFile(f.Out), PreviousArchive);
        EXPECT_EQ(f.WorkFolder(), std::vector<std::string>{}) << "a copy or a journal stayed";
    }
}

// On a file system without locks (an NFS mount without its lock daemon) the archive cannot
// be held against other runs: the run goes on without the hold and logs it, and a run that
// fails there removes the archive it made and puts the previous one back.
TEST(BackupRun, AFileSystemWithoutLocksIsWrittenWithoutAHold) {
    struct Row {
        const char* What;
        int Error;
        bool Previous;
        bool Fails;
    } rows[] = {
        {"no locks, a new archive", ENOLCK, false, false},
        {"no locks, over the previous archive", ENOLCK, true, false},
        {"locks not supported, over the previous archive", EOPNOTSUPP, true, false},
        {"no locks, a failing run leaves no archive", ENOLCK, false, true},
        {"no locks, a failing run puts the previous archive back", ENOLCK, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TRunFixture f;
        if (row.Previous) WriteTextFile(f.Out, PreviousArchive);
        if (row.Fails) WriteTextFile(f.Script, ReadTextFile(f.Script) + "[%COREPATH%\\none\\*.dat]\nfailnofile=yes\n");
        CloseLogFile();
        OpenLogFile();
        TFaultPlatform fault(Platform());
        fault.RefuseHolds(row.Error);
        TPlatform* old = SetPlatform(&fault);
        const std::string error = ErrorOf([&] { f.Run(); });
        SetPlatform(old);
        CloseLogFile();
        const std::string log = ReadTextFile(f.Inst.LogFile());
        EXPECT_NE(log.find(OrvFormat(msg::LogNoHoldOnFileSystem, f.Out, SystemErrorText(row.Error))), std::string::npos)
            << log;
        if (row.Fails) {
            EXPECT_EQ(error, "No such files found: %COREPATH%\\none\\*.dat");
            if (row.Previous) EXPECT_EQ(ReadTextFile(f.Out), PreviousArchive);
            else EXPECT_FALSE(PathExists(f.Out));
        } else {
            EXPECT_EQ(error, "");
            const TArchiveEntry* e = FindEntry(ReadArchiveContents(f.Out), "%COREPATH%\\db\\file3.txt");
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Content, "content 3");
        }
        EXPECT_TRUE(f.WorkFolder().empty());
    }
}

// What stands at the output path is replaced only when it is an earlier archive or empty;
// any other file (the script itself after a slip of the name) is refused before anything
// is touched. An output inside a folder the run backs up is left out of the archive.
TEST(BackupRun, AnExistingOutputIsReplacedOnlyWhenItIsAnArchive) {
    struct Row {
        std::string What;
        std::function<std::string(TRunFixture&)> Make; // the output path to give
        std::string Error;                              // "%s": the output path; empty: the run works
        // The place the error names second (default: the work folder).
        std::function<std::string(TRunFixture&)> Second = nullptr;
    };
    const std::vector<Row> rows = {
        {"an empty file", [](TRunFixture& f) { WriteTextFile(f.Out, ""); return f.Out; }, ""},
        {"an earlier archive", [](TRunFixture& f) { WriteTextFile(f.Out, PreviousArchive); return f.Out; }, ""},
        {"a text file", [](TRunFixture& f) { WriteTextFile(f.Out, "notes, no archive"); return f.Out; },
         msg::OutputNotArchive},
        {"a file shorter than the signature", [](TRunFixture& f) { WriteTextFile(f.Out, "OVS"); return f.Out; },
         msg::OutputNotArchive},
        {"a data file the run backs up", [](TRunFixture& f) { return f.Inst.Core() + "/db/file2.txt"; },
         msg::OutputNotArchive},
        {"the script being run", [](TRunFixture& f) { return f.Script; }, msg::OutputIsTheScript},
        {"a link to the script",
         [](TRunFixture& f) {
             Platform().ForceDirectories(f.Inst.Path("out"));
             EXPECT_EQ(symlink(f.Script.c_str(), f.Out.c_str()), 0);
             return f.Out;
         },
         msg::OutputIsTheScript},
        {"a hard link to the script",
         [](TRunFixture& f) {
             Platform().ForceDirectories(f.Inst.Path("out"));
             EXPECT_EQ(link(f.Script.c_str(), f.Out.c_str()), 0);
             return f.Out;
         },
         msg::OutputIsTheScript},
        {"a new file inside a folder the run backs up",
         [](TRunFixture& f) { return f.Inst.Core() + "/forms/sub/self.qkp"; }, ""},
        // The work folder holds the lock and the journals, and a restore refuses its names.
        // The work folder holds the lock, the journals and the restore's folders: an archive
        // of its own may go there (a check run's), never over or into one of them.
        {"the installation's lock file (empty)",
         [](TRunFixture& f) {
             WriteTextFile(f.Inst.Core() + "/cache/dbm/orvndbm.lock", "");
             return f.Inst.Core() + "/cache/dbm/orvndbm.lock";
         },
         msg::OutputInWorkFolder},
        {"the backup list in the program home, not there yet",
         [](TRunFixture& f) { return f.Inst.Home() + "/qkpfiles.mt"; }, msg::OutputIsProgramFile,
         [](TRunFixture& f) { return f.Inst.Home() + "/qkpfiles.mt"; }},
        {"a link to the settings store",
         [](TRunFixture& f) {
             Platform().ForceDirectories(f.Inst.Path("out"));
             EXPECT_EQ(symlink(f.Inst.Registry().c_str(), f.Out.c_str()), 0);
             return f.Out;
         },
         msg::OutputIsProgramFile, [](TRunFixture& f) { return f.Inst.Registry(); }},
        {"a file in the restore's folder in the work folder, named through a link",
         [](TRunFixture& f) {
             Platform().ForceDirectories(f.Inst.Core() + "/cache/dbm/corerest");
             EXPECT_EQ(symlink((f.Inst.Core() + "/cache").c_str(), f.Inst.Path("cache-link").c_str()), 0);
             return f.Inst.Path("cache-link/dbm/corerest/f0.tmp");
         },
         msg::OutputInWorkFolder},
        // A new name there that is not an archive's may be the program's own: under the name
        // of this run's journal, the archive would be set aside as an earlier one and then
        // deleted with the journal, the run reporting success.
        {"a new file in the work folder under the name of the run's journal",
         [](TRunFixture& f) {
             Platform().ForceDirectories(f.Inst.Core() + "/cache/dbm");
             return f.Inst.Core() + "/cache/dbm/backup-0.journal";
         },
         msg::OutputInWorkFolder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TRunFixture f;
        const std::string out = row.Make(f);
        const std::string before = PathExists(out) ? ReadTextFile(out) : "";
        const std::string script = ReadTextFile(f.Script);
        const auto work = f.WorkFolder();
        CloseLogFile();
        OpenLogFile();
        const std::string error = ErrorOf([&] { f.Run(nullptr, out); });
        CloseLogFile();
        EXPECT_EQ(ReadTextFile(f.Script), script);
        EXPECT_EQ(f.WorkFolder(), work);
        if (!row.Error.empty()) {
            EXPECT_EQ(error, OrvFormat(row.Error, out, row.Second ? row.Second(f) : f.Inst.Core() + "/cache/dbm"));
            EXPECT_EQ(PathExists(out) ? ReadTextFile(out) : "", before);
            continue;
        }
        EXPECT_EQ(error, "");
        auto entries = ReadArchiveContents(out);
        const TArchiveEntry* e = FindEntry(entries, "%COREPATH%\\forms\\sub\\deep.frm");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Content, "deep form");
        for (const auto& entry : entries) EXPECT_EQ(entry.Name.find("self.qkp"), std::string::npos) << entry.Name;
        if (out != f.Out)
            EXPECT_NE(ReadTextFile(f.Inst.LogFile()).find("leaving out " + out + ": it is the backup file this run writes"),
                      std::string::npos);
    }
}

// An output path that is a symbolic link is written through to the file it leads to, as
// data files are; the link stays, and a failed run puts the file it leads to back.
TEST(BackupRun, AnOutputThatIsALinkIsWrittenThrough) {
    struct Row {
        const char* What;
        bool Fails;
    } rows[] = {{"a run that works", false}, {"a run that fails", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TRunFixture f;
        const std::string target = f.Inst.Path("elsewhere/real.qkp");
        WriteTextFile(target, PreviousArchive);
        Platform().ForceDirectories(f.Inst.Path("out"));
        ASSERT_EQ(symlink(target.c_str(), f.Out.c_str()), 0);
        if (row.Fails)
            WriteTextFile(f.Script, ReadTextFile(f.Script) + "[%COREPATH%\\none\\*.dat]\nfailnofile=yes\n");
        std::string error = ErrorOf([&] { EXPECT_EQ(f.Run(), f.Out); });
        EXPECT_TRUE(Platform().IsSymbolicLink(f.Out));
        EXPECT_EQ(Platform().ResolveLinks(f.Out), Platform().ResolveLinks(target));
        if (row.Fails) {
            EXPECT_EQ(error, "No such files found: %COREPATH%\\none\\*.dat");
            EXPECT_EQ(ReadTextFile(target), PreviousArchive);
        } else {
            EXPECT_EQ(error, "");
            const TArchiveEntry* e = FindEntry(ReadArchiveContents(target), "%COREPATH%\\db\\file3.txt");
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Content, "content 3");
        }
        EXPECT_TRUE(f.WorkFolder().empty());
    }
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

// The run over an existing archive is killed at operation N; the recovery at the next start
// is killed, or meets a failure, at its operation M; the start after that recovers again.
// Every kind of operation of the run is a kill point (its first and last, and each move,
// creation and deletion) walked with every M. Afterwards the previous archive is back,
// or (killed after the commit) the new one is whole; nothing is left in the work folder.
TEST(BackupRun, ARecoveryInterruptedAnywhereIsFinishedByTheNextStart) {
    TRunFixture f;
    const std::string previous = PreviousArchive;
    auto runKilledAt = [&](int n) {
        pid_t pid = fork();
        if (pid == 0) {
            TFaultPlatform fault(Platform());
            fault.OnOperation = [&](TFaultPlatform::TKind, int) {
                if (fault.TotalCount() == n) _exit(9);
            };
            SetPlatform(&fault);
            try {
                f.Run();
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::vector<TFaultPlatform::TKind> kinds;
    f.Run(); // the first run makes the folders; the walk starts from the second
    {
        WriteTextFile(f.Out, previous);
        TFaultPlatform fault(Platform());
        fault.OnOperation = [&](TFaultPlatform::TKind kind, int) { kinds.push_back(kind); };
        TPlatform* old = SetPlatform(&fault);
        f.Run();
        SetPlatform(old);
    }
    std::set<int> points;
    std::map<TFaultPlatform::TKind, int> first, last;
    for (size_t i = 0; i < kinds.size(); ++i) {
        int n = int(i) + 1;
        if (!first.count(kinds[i])) first[kinds[i]] = n;
        last[kinds[i]] = n;
        if (kinds[i] == TFaultPlatform::Move || kinds[i] == TFaultPlatform::Delete ||
            kinds[i] == TFaultPlatform::CreateDir)
            points.insert(n);
    }
    for (auto& [k, n] : first) points.insert(n);
    for (auto& [k, n] : last) points.insert(n);

    auto setUp = [&](int n) {
        Platform().DeleteFile(f.Out);
        WriteTextFile(f.Out, previous);
        ASSERT_EQ(runKilledAt(n), 9) << "the run was not killed at " << n;
    };
    // "previous", "new" (a whole archive of the files) or a description of what is there.
    auto outcome = [&]() -> std::string {
        if (!PathExists(f.Out)) return "no archive";
        if (ReadTextFile(f.Out) == previous) return "previous";
        try {
            auto entries = ReadArchiveContents(f.Out);
            const TArchiveEntry* e = FindEntry(entries, "%COREPATH%\\forms\\sub\\deep.frm");
            return e && e->Content == "deep form" ? "new" : "an incomplete archive";
        } catch (const std::exception& e) {
            return std::string("a damaged archive: ") + e.what();
        }
    };
    int pairs = 0, committedPoints = 0;
    for (int n : points) {
        setUp(n);
        RecoverInterruptedOperations(f.Inst.Core() + "/cache/dbm");
        std::string plain = outcome();
        ASSERT_TRUE(plain == "previous" || plain == "new") << "killed at " << n << ": " << plain;
        committedPoints += plain == "new";
        for (bool kill : {true, false}) {
            pairs += RecoveryWalk::WalkRecovery(
                f.Inst.Core() + "/cache/dbm", kill, [&] { setUp(n); },
                [&](int m, RecoveryWalk::TOutcome) {
                    EXPECT_EQ(outcome(), plain)
                        << "run killed at " << n << ", recovery " << (kill ? "killed" : "failing") << " at " << m;
                    auto left = f.WorkFolder();
                    EXPECT_TRUE(left.empty()) << n << "/" << m << ": " << left.front();
                });
            if (HasFailure()) break;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(committedPoints, 0);
    EXPECT_LT(committedPoints, int(points.size()));
    std::cout << "backup run: " << kinds.size() << " operations, " << points.size() << " kill points walked ("
              << committedPoints << " after the commit), " << pairs << " (N, M) pairs" << std::endl;
    RecordProperty("pairs", pairs);
}
