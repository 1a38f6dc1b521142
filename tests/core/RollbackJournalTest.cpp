#include "core/EOrvError.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "support/ErrorOf.h"
#include "support/TRecoveryWalk.h"
#include "support/TestHelpers.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A time with nanoseconds and an odd second, which no DOS date-time can hold.
constexpr int64_t ExactSeconds = 1600000001, ExactNanoseconds = 123456789;

int64_t ModificationNs(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A small data folder: two files with known times and attributes, a subfolder, and a
// read-only subfolder with a file.
struct TDataSet {
    std::string Data, Work;
    explicit TDataSet(const TTestInstall& inst) : Data(inst.Core() + "/db"), Work(inst.Core() + "/cache/dbm") {
        Reset();
    }
    void Reset() const {
        Platform().SetAttributes(Data + "/b.qmt", 0);
        ::chmod((Data + "/ro").c_str(), 0700);
        Platform().DeleteTree(Data);
        Platform().DeleteTree(Work);
        Platform().ForceDirectories(Work + "/corerest");
        WriteTextFile(Data + "/a.qdb", "database a");
        WriteTextFile(Data + "/b.qmt", "table b");
        WriteTextFile(Data + "/forms/f1.txt", "form 1");
        WriteTextFile(Data + "/d.txt", "data d");
        struct timespec times[2] = {{ExactSeconds, ExactNanoseconds}, {ExactSeconds, ExactNanoseconds}};
        utimensat(AT_FDCWD, (Data + "/a.qdb").c_str(), times, 0);
        Platform().SetAttributes(Data + "/b.qmt", faReadOnly);
        WriteTextFile(Data + "/ro/r.txt", "in a read-only folder");
        ::chmod((Data + "/ro").c_str(), 0555);
    }
    // A file written through the platform, so that a kill can fall on it.
    static void MakeFile(const std::string& path, const std::string& text) {
        int h = Platform().OpenFile(path, fmCreate);
        Platform().WriteFile(h, text.data(), int64_t(text.size()));
        Platform().CloseFile(h);
    }
    static void Create(TRollbackJournal& j, const std::string& dir) {
        AddCreatedDirEntry(j, dir);
        Platform().ForceDirectories(dir);
        j.RecordCreated();
    }
    // A new file put where one was set aside, as the restore puts one: made beforehand in
    // the work folder, announced with its identity, renamed into place.
    static void WriteInPlace(TRollbackJournal& j, const std::string& path, const std::string& text) {
        const std::string made = ExtractFileDir(j.Path()) + "/corerest/new-" + ExtractFileName(path);
        MakeFile(made, text);
        const std::string id = Platform().FileIdentity(made);
        const size_t index = j.Announce({CreatedFileEntry(path)}, {id});
        Platform().RenameNoReplace(made, path);
        j.NoteCreated(index, id);
    }
    // What a restore does: replace both files, replace the folder, create a new folder and
    // a new file, each creation (also of a file where one was set aside) recorded as the
    // restore records it; in the middle a batch announced at once and then carried out in
    // its order (a file replaced, two folders and a file in them made, a file made in a
    // folder that stood); last a read-only folder set aside (made writable first: a rename
    // into another folder changes its "..").
    void Replace(TRollbackJournal& j) const {
        std::string aside = Work + "/corerest";
        MoveAsideForRollback(j, aside, Data + "/a.qdb");
        WriteInPlace(j, Data + "/a.qdb", "NEW a");
        MoveAsideForRollback(j, aside, Data + "/b.qmt");
        WriteInPlace(j, Data + "/b.qmt", "NEW b");
        MoveAsideForRollback(j, aside, Data + "/forms");
        Create(j, Data + "/forms");
        WriteInPlace(j, Data + "/forms/other.txt", "restored form");
        TTempFileNames names(aside);
        const std::string newD = aside + "/new-d.txt";
        MakeFile(newD, "NEW d");
        const std::string newDIdentity = Platform().FileIdentity(newD);
        const size_t first =
            j.Announce({AsideEntry(Data + "/d.txt", names.NextPath()), CreatedFileEntry(Data + "/d.txt"),
                        CreatedDirEntry(Data + "/batch"), CreatedDirEntry(Data + "/batch/sub"),
                        CreatedFileEntry(Data + "/batch/sub/e.txt"), CreatedFileEntry(Data + "/e.txt")},
                       {"", newDIdentity});
        MoveAnnouncedAside(HeldPlacesOf(j), j.Entries()[first]);
        Platform().RenameNoReplace(newD, Data + "/d.txt");
        j.NoteCreated(first + 1, newDIdentity);
        Platform().ForceDirectories(Data + "/batch");
        j.NoteCreated(first + 2);
        Platform().ForceDirectories(Data + "/batch/sub");
        j.NoteCreated(first + 3);
        MakeFile(Data + "/batch/sub/e.txt", "e");
        j.NoteCreated(first + 4);
        MakeFile(Data + "/e.txt", "e");
        j.NoteCreated(first + 5);
        Create(j, Data + "/newdir");
        WriteInPlace(j, Data + "/newdir/x.txt", "x");
        AddCreatedFileEntry(j, Data + "/c.txt");
        WriteTextFile(Data + "/c.txt", "c");
        j.RecordCreated();
        MoveAsideForRollback(j, aside, Data + "/ro");
    }
    void ExpectOriginal() const {
        EXPECT_EQ(ReadTextFile(Data + "/a.qdb"), "database a");
        EXPECT_EQ(ModificationNs(Data + "/a.qdb"), ExactSeconds * 1000000000 + ExactNanoseconds);
        EXPECT_EQ(ReadTextFile(Data + "/b.qmt"), "table b");
        EXPECT_EQ(Platform().GetAttributes(Data + "/b.qmt"), int32_t(faReadOnly | faArchive));
        EXPECT_EQ(ReadTextFile(Data + "/forms/f1.txt"), "form 1");
        EXPECT_FALSE(PathExists(Data + "/forms/other.txt"));
        EXPECT_FALSE(PathExists(Data + "/newdir"));
        EXPECT_FALSE(PathExists(Data + "/c.txt"));
        EXPECT_EQ(ReadTextFile(Data + "/d.txt"), "data d");
        EXPECT_FALSE(PathExists(Data + "/batch"));
        EXPECT_FALSE(PathExists(Data + "/e.txt"));
        EXPECT_EQ(ReadTextFile(Data + "/ro/r.txt"), "in a read-only folder");
        struct stat st {};
        EXPECT_EQ(::lstat((Data + "/ro").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0555u);
    }
    std::vector<std::string> WorkFolder() const {
        std::vector<std::string> left;
        Platform().ListDirectory(Work, left);
        return left;
    }
};

// Runs the replacement in a child process that dies at its nth counted file operation;
// true when it finished first.
bool ReplaceKilledAt(const TDataSet& d, int n) {
    pid_t pid = fork();
    if (pid == 0) {
        TFaultPlatform fault(Platform());
        fault.OnOperation = [&](TFaultPlatform::TKind, int) {
            if (fault.TotalCount() == n) _exit(9);
        };
        SetPlatform(&fault);
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        d.Replace(j);
        _exit(0); // finished without being killed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(RollbackJournal, RollbackPutsEverythingBack) {
    TTestInstall inst;
    TDataSet d(inst);
    TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
    d.Replace(j);
    // The read-only folder's mode, then its set-aside.
    ASSERT_EQ(j.Entries().size(), 18u);
    EXPECT_EQ(j.Entries()[16].Op, rbFolderMode);
    EXPECT_EQ(j.Entries()[16].Attr, 0555);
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
// A work folder that is the user's link to the user's folder elsewhere (moved to a bigger
// disk) is recovered through the link like a real one.
TEST(RollbackJournal, RecoveryAfterAKillAtEveryStep) {
    for (const bool linkedWork : {false, true}) {
        SCOPED_TRACE(linkedWork ? "the work folder a link" : "the work folder a folder");
        int points = 0;
        for (int killAt = 1;; ++killAt) {
            TTestInstall inst;
            TDataSet d(inst);
            if (linkedWork) {
                ASSERT_EQ(::rename(d.Work.c_str(), inst.Path("bigger-disk").c_str()), 0);
                ASSERT_EQ(::symlink(inst.Path("bigger-disk").c_str(), d.Work.c_str()), 0);
            }
            bool finished = ReplaceKilledAt(d, killAt);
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
}

// After the kill somebody puts a file where the replacement was working: at the place of
// an original it had set aside, into a folder it made, into a folder made again (by it or
// by the user) in place of one it had set aside, or there under a name the set-aside folder
// holds too. At every kill point where the place can take it, the recovery leaves the
// user's file as it is and deletes no folder that holds it. An original whose place it
// takes is not lost: it stays where it was set aside, with the journal, and the error names
// both paths; once the user's file is moved away, the next start puts it back.
TEST(RollbackJournal, ARecoveryAfterAKillNeverReplacesOrDeletesAFileItDidNotMake) {
    struct Row {
        const char* name;
        std::string file;   // the user's file, below the data folder
        std::string folder; // a folder the operation made that stays with it ("" for none)
        bool blocks;        // an original cannot go back while the user's file stands
    };
    const Row rows[] = {
        {"at a set-aside original's place", "a.qdb", "", true},
        {"at the place of a set-aside original of an announced batch", "d.txt", "", true},
        {"inside a made folder", "newdir/mine.txt", "newdir", false},
        {"inside a made folder of an announced batch", "batch/sub/mine.txt", "batch", false},
        {"inside a re-made folder whose original was set aside", "forms/mine.txt", "", false},
        {"inside a re-made folder whose original was set aside, under a name the original holds", "forms/f1.txt", "",
         true},
    };
    const std::string mine = "the user's own file";
    TTestInstall inst;
    TDataSet d(inst);
    const std::string moved = inst.Path("moved-away.txt");
    std::vector<int> applied(std::size(rows), 0);
    for (int killAt = 1;; ++killAt) {
        bool finished = false;
        for (size_t r = 0; r < std::size(rows); ++r) {
            const Row& row = rows[r];
            SCOPED_TRACE(std::string(row.name) + ", killed at operation " + std::to_string(killAt));
            d.Reset();
            Platform().DeleteFile(moved);
            finished = ReplaceKilledAt(d, killAt);
            if (finished) break;
            const std::string user = d.Data + "/" + row.file;
            const std::string parent = ExtractFileDir(user);
            // Only a free place, in a folder that stands, or (for the folder set aside) one
            // the user makes anew.
            const bool formsAside = !PathExists(d.Data + "/forms/f1.txt") && PathExists(d.Work + "/restore-0.journal");
            if (PathExists(user) || (row.file.rfind("forms/", 0) == 0 ? !formsAside : !Platform().DirectoryExists(parent)))
                continue;
            ++applied[r];
            WriteTextFile(user, mine);
            const std::string error = ErrorOf([&] { RecoverInterruptedOperations(d.Work); });
            EXPECT_EQ(ReadTextFile(user), mine);
            if (row.blocks) {
                EXPECT_TRUE(Contains(error, user + " was not put back")) << error;
                EXPECT_TRUE(Contains(error, "kept as " + d.Work + "/corerest/")) << error;
                EXPECT_TRUE(PathExists(d.Work + "/restore-0.journal"));
            } else {
                EXPECT_EQ(error, "");
            }
            if (!row.folder.empty()) EXPECT_TRUE(Platform().DirectoryExists(d.Data + "/" + row.folder));
            // The user moves the file away: the next start finishes what was left.
            ASSERT_EQ(::rename(user.c_str(), moved.c_str()), 0);
            EXPECT_EQ(ErrorOf([&] { RecoverInterruptedOperations(d.Work); }), "");
            if (!row.folder.empty()) Platform().DeleteTree(d.Data + "/" + row.folder);
            d.ExpectOriginal();
            EXPECT_FALSE(PathExists(d.Work + "/restore-0.journal"));
            EXPECT_EQ(ReadTextFile(moved), mine);
            if (HasFailure()) return;
        }
        if (finished) break;
    }
    for (size_t r = 0; r < std::size(rows); ++r) EXPECT_GT(applied[r], 0) << rows[r].name;
}

// The folder an original goes back into is swapped for a link to a folder outside, before
// the rollback or right as the original moves back (its first move), on one file system or
// between two: nothing goes outside, and the original is either back in the folder it was
// set aside from (wherever that was moved) or kept, with the journal, for the next start.
TEST(RollbackJournal, APutBackNeverGoesThroughAFolderSwappedForALink) {
    struct Row {
        const char* name;
        std::string original; // below the data folder
        bool duringTheMove;   // else before the rollback
        bool crossDevice;
    };
    const Row rows[] = {
        {"a file, its folder swapped before the rollback", "a.qdb", false, false},
        {"a file, its folder swapped as it moves back", "a.qdb", true, false},
        {"a file, its folder swapped as it is copied back", "a.qdb", true, true},
        {"a folder, its parent swapped as it moves back", "forms", true, false},
        {"a folder, its parent swapped as it is copied back", "forms", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TTestInstall inst;
        TDataSet d(inst);
        const std::string outside = inst.Path("outside"), moved = d.Data + ".moved";
        WriteTextFile(outside + "/keep.txt", "the user's file");
        ASSERT_EQ(::chmod(outside.c_str(), 0750), 0);
        const std::string outsideIdentity = Platform().FileIdentity(outside);
        auto swap = [&] {
            ASSERT_EQ(::rename(d.Data.c_str(), moved.c_str()), 0);
            ASSERT_EQ(::symlink(outside.c_str(), d.Data.c_str()), 0);
        };
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/" + row.original);
        if (!row.duringTheMove) swap();
        TFaultPlatform fault(Platform());
        fault.SetCrossDevice(row.crossDevice);
        bool swapped = !row.duringTheMove;
        fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
            if (swapped || kind != TFaultPlatform::Move) return;
            swapped = true;
            swap();
        };
        TPlatform* old = SetPlatform(&fault);
        const std::string error = ErrorOf([&] { RollbackRestore(j, nullptr); });
        SetPlatform(old);
        EXPECT_TRUE(swapped);
        std::vector<std::string> names;
        Platform().ListDirectory(outside, names);
        EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(Platform().FileIdentity(outside), outsideIdentity);
        EXPECT_EQ(Platform().GetPermissions(outside)->Mode, 0750u);
        EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "the user's file");
        const std::string back = moved + "/" + (row.original == "forms" ? "forms/f1.txt" : "a.qdb");
        if (row.duringTheMove) {
            // Into the folder it came from, held since the rollback began.
            EXPECT_EQ(error, "");
            EXPECT_EQ(ReadTextFile(back), row.original == "forms" ? "form 1" : "database a");
        } else {
            EXPECT_TRUE(Contains(error, d.Data + "/" + row.original + " is not put back")) << error;
            EXPECT_TRUE(PathExists(d.Work + "/restore-0.journal"));
        }
        ::unlink(d.Data.c_str());
    }
}

// The replacement is killed at operation N; the recovery at the next start is killed (or
// meets a failure) at its operation M; the start after that recovers again. For every
// (N, M): everything as before, nothing left in the work folder, and no journal.
TEST(RollbackJournal, ARecoveryInterruptedAnywhereIsFinishedByTheNextOne) {
    TTestInstall inst;
    TDataSet d(inst);
    int pairs = 0, kills = 0;
    for (int n = 1;; ++n) {
        d.Reset();
        bool finished = ReplaceKilledAt(d, n);
        if (finished) break;
        ++kills;
        for (bool kill : {true, false}) {
            pairs += RecoveryWalk::WalkRecovery(
                d.Work, kill,
                [&] {
                    d.Reset();
                    ReplaceKilledAt(d, n);
                },
                [&](int m, RecoveryWalk::TOutcome) {
                    SCOPED_TRACE("replacement killed at " + std::to_string(n) + ", recovery " +
                                 (kill ? "killed" : "failing") + " at " + std::to_string(m));
                    d.ExpectOriginal();
                    // Nothing but an empty set-aside folder (made before the journal).
                    auto left = d.WorkFolder();
                    if (left.size() == 1 && left[0] == "corerest") Platform().ListDirectory(d.Work + "/corerest", left);
                    EXPECT_TRUE(left.empty()) << left.front();
                });
            if (HasFailure()) break;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(kills, 10);
    std::cout << "compound walk of the journal: " << kills << " kill points, " << pairs << " (N, M) pairs"
              << std::endl;
    RecordProperty("pairs", pairs);
}

// A created entry without a recorded identity: the rollback deletes what stands at its path
// only when no later entry has an identity (the creation was the operation's last, or its
// batch was announced and then cut short); entries announced but never acted on roll back
// as nothing. An entry announced with the identity its object is to have (or, for a
// set-aside, has) acts on that object only, whatever the records after it say.
TEST(RollbackJournal, ACreatedEntryWithoutIdentityGoesOnlyWhenNothingLaterHasOne) {
    struct Case {
        const char* name;
        // Fills the journal (left unfinished, as by a killed process).
        std::function<void(TRollbackJournal&, const TDataSet&)> fill;
        std::vector<std::string> gone, kept; // below the data folder, after the recovery
    };
    auto makeFile = [](const std::string& path) { WriteTextFile(path, "made"); };
    const Case cases[] = {
        {"a file made, its identity never written; the rest of its batch never acted on",
         [&](TRollbackJournal& j, const TDataSet& d) {
             j.Announce({CreatedFileEntry(d.Data + "/new.txt"), AsideEntry(d.Data + "/a.qdb", d.Work + "/corerest/x.tmp"),
                         CreatedDirEntry(d.Data + "/nd"), CreatedFileEntry(d.Data + "/nd/f.txt"),
                         CreatedFileEntry(d.Data + "/other.txt")});
             makeFile(d.Data + "/new.txt");
         },
         {"new.txt"},
         {"a.qdb", "b.qmt"}},
        {"a folder made without its identity, before a batch never acted on",
         [&](TRollbackJournal& j, const TDataSet& d) {
             j.Announce({CreatedDirEntry(d.Data + "/nd"), CreatedDirEntry(d.Data + "/nd/deeper"),
                         AsideEntry(d.Data + "/b.qmt", d.Work + "/corerest/y.tmp")});
             Platform().ForceDirectories(d.Data + "/nd/deeper");
         },
         {"nd"},
         {"b.qmt"}},
        {"a file without identity before one with: not the operation's",
         [&](TRollbackJournal& j, const TDataSet& d) {
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/stranger.txt"), CreatedFileEntry(d.Data + "/new.txt")});
             makeFile(d.Data + "/stranger.txt");
             makeFile(d.Data + "/new.txt");
             j.NoteCreated(first + 1);
         },
         {"new.txt"},
         {"stranger.txt"}},
        {"a folder without identity before a file with one",
         [&](TRollbackJournal& j, const TDataSet& d) {
             Platform().ForceDirectories(d.Data + "/theirs");
             size_t first = j.Announce({CreatedDirEntry(d.Data + "/theirs"), CreatedFileEntry(d.Data + "/new.txt")});
             makeFile(d.Data + "/new.txt");
             j.NoteCreated(first + 1);
         },
         {"new.txt"},
         {"theirs"}},
        {"a folder stands where the operation was to make a file, never acted on",
         [&](TRollbackJournal& j, const TDataSet& d) {
             Platform().ForceDirectories(d.Data + "/theirs.txt");
             WriteTextFile(d.Data + "/theirs.txt/inside.txt", "theirs");
             j.Announce({CreatedFileEntry(d.Data + "/theirs.txt")});
         },
         {},
         {"theirs.txt/inside.txt"}},
        {"announced with the identity it is to have, never acted on: a stranger's file and folders at its paths "
         "stay",
         [&](TRollbackJournal& j, const TDataSet& d) {
             const std::string t = d.Work + "/corerest/t.tmp", s = d.Work + "/corerest/s.tmp";
             makeFile(t);
             Platform().ForceDirectories(s);
             j.Announce({CreatedFileEntry(d.Data + "/new.txt"), CreatedDirEntry(d.Data + "/nd")},
                        {Platform().FileIdentity(t), Platform().FileIdentity(s)});
             makeFile(d.Data + "/new.txt");
             Platform().ForceDirectories(d.Data + "/nd/deeper");
         },
         {},
         {"new.txt", "nd/deeper"}},
        {"renamed into place with the identity it was announced with, its own record lost: the operation's, "
         "though a later entry has one",
         [&](TRollbackJournal& j, const TDataSet& d) {
             const std::string t = d.Work + "/corerest/t.tmp";
             makeFile(t);
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/new.txt"), CreatedFileEntry(d.Data + "/later.txt")},
                                       {Platform().FileIdentity(t), ""});
             ASSERT_EQ(::rename(t.c_str(), (d.Data + "/new.txt").c_str()), 0);
             makeFile(d.Data + "/later.txt");
             j.NoteCreated(first + 1);
         },
         {"new.txt", "later.txt"},
         {}},
        {"renamed into place with the identity it was announced with, killed before the identity was written: "
         "the operation's",
         [&](TRollbackJournal& j, const TDataSet& d) {
             const std::string t = d.Work + "/corerest/t.tmp";
             makeFile(t);
             const std::string id = Platform().FileIdentity(t);
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/new.txt")}, {id});
             ASSERT_EQ(::rename(t.c_str(), (d.Data + "/new.txt").c_str()), 0);
             j.NoteCreated(first, id);
         },
         {"new.txt"},
         {}},
        {"a file gone right after it was made, a stranger's put there, then one renamed into place with its "
         "announced identity: that identity is on disk at once, and the stranger's stays",
         [&](TRollbackJournal& j, const TDataSet& d) {
             const std::string t = d.Work + "/corerest/t.tmp";
             makeFile(t);
             const std::string id = Platform().FileIdentity(t);
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/stranger.txt"), CreatedFileEntry(d.Data + "/new.txt")},
                                       {"", id});
             j.NoteCreated(first); // nothing there to tell
             makeFile(d.Data + "/stranger.txt");
             ASSERT_EQ(::rename(t.c_str(), (d.Data + "/new.txt").c_str()), 0);
             j.NoteCreated(first + 1, id);
         },
         {"new.txt"},
         {"stranger.txt"}},
        {"its identity withdrawn before a move between file systems: the rule for an entry without one",
         [&](TRollbackJournal& j, const TDataSet& d) {
             const std::string t = d.Work + "/corerest/t.tmp";
             makeFile(t);
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/new.txt")}, {Platform().FileIdentity(t)});
             j.Withdraw(first);
             makeFile(d.Data + "/new.txt"); // the copy, killed before its identity was written
         },
         {"new.txt"},
         {}},
        {"a set-aside announced with its file's identity, killed once the attributes were cleared: they go "
         "back onto that file",
         [&](TRollbackJournal& j, const TDataSet& d) {
             j.Announce({AsideEntry(d.Data + "/b.qmt", d.Work + "/corerest/y.tmp")},
                        {Platform().FileIdentity(d.Data + "/b.qmt")});
             Platform().SetAttributes(d.Data + "/b.qmt", 0);
         },
         {},
         {"b.qmt"}},
        // ext4 gives a file made right after a removal the inode number just freed: only
        // the birth time in the identity tells the stranger's file from the one made.
        {"a file made and told, then removed and a stranger's made at its name: the stranger's stays",
         [&](TRollbackJournal& j, const TDataSet& d) {
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/new.txt")});
             makeFile(d.Data + "/new.txt");
             j.NoteCreated(first);
             ASSERT_EQ(::unlink((d.Data + "/new.txt").c_str()), 0);
             makeFile(d.Data + "/new.txt");
         },
         {},
         {"new.txt"}},
        {"an identity told without a birth time, as an earlier program wrote it: the file made goes",
         [&](TRollbackJournal& j, const TDataSet& d) {
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/new.txt")});
             makeFile(d.Data + "/new.txt");
             const std::string id = Platform().FileIdentity(d.Data + "/new.txt");
             j.NoteCreated(first, id.substr(0, id.find(':', id.find(':') + 1)));
         },
         {"new.txt"},
         {}},
        {"an identity told without a birth time, then the file removed and a stranger's made at its name after "
         "the journal's last record: the stranger's stays",
         [&](TRollbackJournal& j, const TDataSet& d) {
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/new.txt")});
             makeFile(d.Data + "/new.txt");
             const std::string id = Platform().FileIdentity(d.Data + "/new.txt");
             j.NoteCreated(first, id.substr(0, id.find(':', id.find(':') + 1)));
             // The journal was last written a while before the stranger came.
             struct timespec before[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, j.Path().c_str(), before, 0), 0);
             ASSERT_EQ(::unlink((d.Data + "/new.txt").c_str()), 0);
             makeFile(d.Data + "/new.txt");
         },
         {},
         {"new.txt"}},
        {"a file found where the operation was to make one (disowned)",
         [&](TRollbackJournal& j, const TDataSet& d) {
             size_t first = j.Announce({CreatedFileEntry(d.Data + "/theirs.txt")});
             makeFile(d.Data + "/theirs.txt");
             j.Disown(first);
         },
         {},
         {"theirs.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestInstall inst;
        TDataSet d(inst);
        {
            TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
            c.fill(j, d);
        }
        RecoverInterruptedOperations(d.Work);
        for (const auto& rel : c.gone) EXPECT_FALSE(PathExists(d.Data + "/" + rel)) << rel;
        for (const auto& rel : c.kept) EXPECT_TRUE(PathExists(d.Data + "/" + rel)) << rel;
        EXPECT_EQ(ReadTextFile(d.Data + "/a.qdb"), "database a");
        EXPECT_EQ(Platform().GetAttributes(d.Data + "/b.qmt"), int32_t(faReadOnly | faArchive));
        EXPECT_FALSE(PathExists(d.Work + "/restore-0.journal"));
    }
}

// An identity recorded without a birth time (by an earlier program), a stranger's file made
// at its name after that journal's last write (taking the freed inode number), and a
// recovery that dies after it has written to the journal (its marks move the journal's
// time past the stranger's file): the next recovery still leaves the stranger's file.
TEST(RollbackJournal, AnEarlierJournalsTimeOutlivesAnInterruptedRecovery) {
    TTestInstall inst;
    TDataSet d(inst);
    const std::string made = d.Data + "/new.txt";
    std::string journal;
    {
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        journal = j.Path();
        const size_t first = j.Announce({CreatedFileEntry(made)});
        WriteTextFile(made, "made");
        const std::string id = Platform().FileIdentity(made);
        j.NoteCreated(first, id.substr(0, id.find(':', id.find(':') + 1)));
    }
    struct timespec before[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, journal.c_str(), before, 0), 0);
    ASSERT_EQ(::unlink(made.c_str()), 0);
    WriteTextFile(made, "the stranger's");
    // The first recovery loads the journal and dies after writing to it.
    TRollbackJournal::Load(journal).reset();
    ASSERT_EQ(utimensat(AT_FDCWD, journal.c_str(), nullptr, 0), 0);
    RecoverInterruptedOperations(d.Work);
    EXPECT_EQ(ReadTextFile(made), "the stranger's");
}

namespace {

// A disk that fills up during a write: the nth write puts down half of its bytes, then fails.
class THalfWrite : public TFaultPlatform {
public:
    using TFaultPlatform::TFaultPlatform;
    int FailWrite = 0;
    int64_t WriteFile(int handle, const void* buffer, int64_t count) override {
        if (--FailWrite != 0) return TFaultPlatform::WriteFile(handle, buffer, count);
        TFaultPlatform::WriteFile(handle, buffer, count / 2);
        SetLastError(ENOSPC);
        return -1;
    }
};

} // namespace

// The disk fills up while a batch's entries are written: the announcement fails with
// nothing of it recorded, and what the journal records after it (a rollback's marks, more
// entries) still loads, so that a recovery puts back what was set aside before.
TEST(RollbackJournal, AFullDiskDuringAnAnnouncementLeavesAJournalThatLoads) {
    TTestInstall inst;
    TDataSet d(inst);
    {
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/a.qdb");
        TDataSet::WriteInPlace(j, d.Data + "/a.qdb", "NEW a");
        THalfWrite full(Platform());
        full.FailWrite = 1;
        TPlatform* old = SetPlatform(&full);
        std::string error = ErrorOf([&] {
            j.Announce({CreatedFileEntry(d.Data + "/c.txt"), AsideEntry(d.Data + "/b.qmt", d.Work + "/corerest/x.tmp")});
        });
        SetPlatform(old);
        EXPECT_NE(error, "");
        EXPECT_EQ(j.Entries().size(), 2u);
        AddCreatedFileEntry(j, d.Data + "/c.txt"); // the disk has room again
    }
    auto loaded = TRollbackJournal::Load(d.Work + "/restore-0.journal");
    EXPECT_EQ(loaded->Entries().size(), 3u);
    loaded.reset();
    RecoverInterruptedOperations(d.Work);
    d.ExpectOriginal();
    EXPECT_FALSE(PathExists(d.Work + "/restore-0.journal"));
}

// The disk fills up once the replacement is done: the room the journal kept as it went
// lets the rollback record every step it takes, so it puts everything back at once and the
// journal goes; so does the recovery of a run killed before its rollback, at a start that
// finds the disk still full.
TEST(RollbackJournal, AFullDiskStillLetsTheRollbackRecordEveryStep) {
    const struct {
        const char* Name;
        bool Killed;
    } rows[] = {
        {"the rollback of the run", false},
        {"the recovery at the next start after a kill", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TTestInstall inst;
        TDataSet d(inst);
        const std::string journal = d.Work + "/restore-0.journal";
        TFaultPlatform disk(Platform());
        TPlatform* old = SetPlatform(&disk);
        std::string error;
        {
            TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
            d.Replace(j);
            disk.SetDiskFull(true);
            // Killed: the journal is left as it is, unfinished.
            if (!row.Killed) {
                error = ErrorOf([&] { RollbackRestore(j, nullptr); });
                // Each step is recorded as undone (a mark that cannot be written stops it).
                for (size_t i = 0; i < j.Entries().size(); ++i) EXPECT_TRUE(j.Undone(i)) << i;
                j.Finish();
            }
        }
        if (row.Killed) error = ErrorOf([&] { RecoverInterruptedOperations(d.Work); });
        SetPlatform(old);
        EXPECT_EQ(error, "");
        d.ExpectOriginal();
        EXPECT_FALSE(PathExists(journal));
    }
}

// Where no room can be reserved for the records to come, nothing is recorded that could not
// be followed by them: a journal cannot begin (and leaves no file), an entry is refused
// before its action, with the journal's path and the reason.
TEST(RollbackJournal, WithoutRoomForWhatFollowsNothingIsRecorded) {
    struct TNoRoom : TFaultPlatform {
        using TFaultPlatform::TFaultPlatform;
        bool Refuse = true;
        bool ReserveFileSpace(int handle, int64_t end) override {
            if (!Refuse) return TFaultPlatform::ReserveFileSpace(handle, end);
            SetLastError(ENOSPC);
            return false;
        }
    };
    TTestInstall inst;
    TDataSet d(inst);
    const std::string journal = d.Work + "/restore-0.journal";
    TNoRoom disk(Platform());
    TPlatform* old = SetPlatform(&disk);
    std::string error = ErrorOf([&] { TRollbackJournal j(d.Work, "restore", d.Work + "/corerest"); });
    EXPECT_TRUE(Contains(error, journal) && Contains(error, "No space left on device")) << error;
    EXPECT_FALSE(PathExists(journal));
    EXPECT_FALSE(PathExists(journal + ".new"));
    {
        disk.Refuse = false;
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/a.qdb");
        // The room taken so far holds some hundred entries; a batch larger than that asks
        // for more.
        disk.Refuse = true;
        std::vector<TRestoreFileRecord> many(4000, CreatedFileEntry(d.Data + "/new.txt"));
        error = ErrorOf([&] { j.Announce(many); });
        EXPECT_TRUE(Contains(error, journal) && Contains(error, "No space left on device")) << error;
        EXPECT_EQ(j.Entries().size(), 1u);
    }
    SetPlatform(old);
    // What was recorded before still loads and goes back.
    RecoverInterruptedOperations(d.Work);
    d.ExpectOriginal();
    EXPECT_FALSE(PathExists(journal));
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
    // The torn bytes are cut off on loading: what a rollback adds then follows the last
    // whole record, and the journal still loads after that rollback is interrupted.
    j->MarkUndone(0);
    j.reset();
    j = TRollbackJournal::Load(path);
    ASSERT_EQ(j->Entries().size(), 1u);
    EXPECT_TRUE(j->Undone(0));
    j.reset();
    EXPECT_EQ(ReadTextFile(path).find("40:1 0 0 5:/x/y"), std::string::npos);
    EXPECT_TRUE(FolderNeededByJournal(d.Work, d.Work + "/corerest"));
    EXPECT_FALSE(FolderNeededByJournal(d.Work, d.Data));

    // A journal whose header is torn was never written by this program: it does not load,
    // and the recovery sets it aside without replaying or deleting it.
    WriteTextFile(path, "H 0000");
    EXPECT_NE(ErrorOf([&] { TRollbackJournal::Load(path); }), "");
    RecoverInterruptedOperations(d.Work);
    EXPECT_FALSE(PathExists(path));
    EXPECT_EQ(ReadTextFile(path + ".untrusted"), "H 0000");
}

// Journals the program did not write, or that name places outside the installation, are
// set aside (renamed, never deleted) with nothing replayed.
TEST(RollbackJournal, OnlyItsOwnJournalsAreReplayedAndOnlyInsideTheInstallation) {
    struct Case {
        const char* name;
        // Leaves a journal (or what looks like one) in the work folder; returns its path.
        std::function<std::string(const TTestInstall&, const TDataSet&, const std::string& outside)> plant;
        bool setAside; // false: the journal is left as it is
    };
    auto genuine = [](const TDataSet& d, const std::function<void(TRollbackJournal&)>& fill) {
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        fill(j);
        return j.Path(); // left unfinished, as by a killed process
    };
    Case cases[] = {
        {"planted without the key",
         [](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             std::string path = d.Work + "/zz-plant.journal";
             WriteTextFile(path, "H 00000000 14:1 7:restore 0:\nE 00000000 " +
                                     std::to_string(12 + outside.size()) + ":2 0 0 " +
                                     std::to_string(outside.size()) + ":" + outside + " 0:\n");
             return path;
         },
         true},
        {"does not parse",
         [](const TTestInstall&, const TDataSet& d, const std::string&) {
             WriteTextFile(d.Work + "/2024.journal", "a user's notes\nsecond line\n");
             return d.Work + "/2024.journal";
         },
         true},
        {"written under another key",
         [&](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             std::string path = genuine(d, [&](TRollbackJournal& j) { AddCreatedDirEntry(j, outside); });
             std::string key = ExtractFileDir(Platform().RegistryFile()) + "/journal.key";
             ::unlink(key.c_str());
             std::string other;
             EXPECT_TRUE(Platform().ReadOrCreateKeyFile(key, 32, other)); // a fresh key
             return path;
         },
         true},
        {"names a folder outside the installation",
         [&](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             return genuine(d, [&](TRollbackJournal& j) {
                 AddCreatedDirEntry(j, outside);
                 j.RecordCreated();
             });
         },
         true},
        {"names a folder through a link in the core",
         [&](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             ::symlink(ExtractFileDir(outside).c_str(), (d.Data + "/link").c_str());
             return genuine(d, [&](TRollbackJournal& j) {
                 AddCreatedDirEntry(j, d.Data + "/link/" + ExtractFileName(outside));
                 j.RecordCreated();
             });
         },
         true},
        {"sets aside into a place outside the work folder",
         [&](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             return genuine(d, [&](TRollbackJournal& j) {
                 TRestoreFileRecord e;
                 e.Op = rbMovedAside;
                 e.RealName = d.Data + "/a.qdb";
                 e.TempName = outside + "/keep.txt";
                 e.Attr = faArchive;
                 j.Append(e);
             });
         },
         true},
        {"a record changed afterwards",
         [&](const TTestInstall&, const TDataSet& d, const std::string&) {
             std::string path = genuine(d, [&](TRollbackJournal& j) {
                 AddCreatedDirEntry(j, d.Data + "/forms");
                 AddCreatedFileEntry(j, d.Data + "/a.qdb");
             });
             std::string text = ReadTextFile(path);
             size_t at = text.find("/forms");
             text.replace(at, 6, "/formz");
             WriteTextFile(path, text);
             return path;
         },
         true},
        {"copied under another journal's name",
         [&](const TTestInstall&, const TDataSet& d, const std::string&) {
             std::string path = genuine(d, [&](TRollbackJournal& j) { AddCreatedDirEntry(j, d.Data + "/forms"); });
             std::string other = d.Work + "/restore-7.journal";
             ::rename(path.c_str(), other.c_str());
             return other;
         },
         true},
        {"a link to a user's file",
         [](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             ::symlink((outside + "/keep.txt").c_str(), (d.Work + "/link.journal").c_str());
             return d.Work + "/link.journal";
         },
         true},
        // The user's own link is the user's work folder: what is in it is judged as in one.
        {"the work folder is a link to a user's folder",
         [](const TTestInstall&, const TDataSet& d, const std::string& outside) {
             Platform().DeleteTree(d.Work);
             ::symlink(outside.c_str(), d.Work.c_str());
             WriteTextFile(outside + "/2024.journal", "a user's notes");
             return d.Work + "/2024.journal";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestInstall inst;
        TDataSet d(inst);
        const std::string outside = inst.Path("user/files");
        WriteTextFile(outside + "/keep.txt", "the user's file");
        std::string path = c.plant(inst, d, outside);
        const std::string content = ReadTextFile(path);
        // What a killed restore set aside in its work folder: with its journal not replayed,
        // these may be the only copies of the user's files.
        const std::string setAsideCopy = d.Work + "/corerest/f0.tmp";
        if (c.setAside) WriteTextFile(setAsideCopy, "the only copy of a user's file");
        OpenLogFile();
        RecoverInterruptedOperations(d.Work);
        CloseLogFile();
        // ...and a later start cleans up no more than this one.
        RecoverInterruptedOperations(d.Work);
        EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "the user's file");
        d.ExpectOriginal();
        if (c.setAside) {
            EXPECT_EQ(ReadTextFile(setAsideCopy), "the only copy of a user's file");
            EXPECT_FALSE(PathExists(path));
            EXPECT_EQ(ReadTextFile(path + ".untrusted"), content);
            std::string log = ReadTextFile(inst.LogFile());
            EXPECT_NE(log.find("nothing of it was replayed, it is kept as " + path + ".untrusted"), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(ReadTextFile(path), content);
        }
    }

    // A key that others may read is no key: no journal is written with it.
    TTestInstall inst;
    TDataSet d(inst);
    std::string key = ExtractFileDir(Platform().RegistryFile()) + "/journal.key";
    { TRollbackJournal first(d.Work, "restore", ""); first.Finish(); }
    ::chmod(key.c_str(), 0644);
    EXPECT_EQ(ErrorOf([&] { TRollbackJournal j(d.Work, "restore", ""); }),
              "Cannot use the journal key " + key + ". Operation not permitted");
}

// The journal's own file is made, renamed and written only through the folder it holds, and
// the recovery reaches the work folder only through the one it opened: a name or folder
// swapped for a link to elsewhere on the way leads nothing there, and what a journal may still
// need is never deleted when a step on it fails.
TEST(RollbackJournal, TheJournalAndItsRecoveryStayInTheHeldWorkFolder) {
    struct Row {
        const char* name;
        // The change comes at the first operation of this kind: of the journal's making, else
        // of the recovery's.
        TFaultPlatform::TKind at;
        bool ofTheMaking;
        // Leaves what the recovery finds (the journal of a killed restore, or a file that
        // does not parse), or does nothing for a row of the making.
        std::function<void(const TDataSet&)> plant;
        // What comes at that operation.
        std::function<void(const TDataSet&, const std::string& outside, TFaultPlatform&)> change;
        const char* raises; // in the recovery's error; "" for none
    };
    auto killedRestore = [](const TDataSet& d) {
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/a.qdb");
        // Left unfinished, as by a killed process.
    };
    auto swapFor = [](const std::string& path, const std::string& target) {
        ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    };
    const Row rows[] = {
        {"the new journal swapped for a link to an outside file before its rename", TFaultPlatform::Move, true,
         [](const TDataSet&) {},
         [&](const TDataSet& d, const std::string& outside, TFaultPlatform&) {
             swapFor(d.Work + "/restore-0.journal.new", outside + "/keep.txt");
         },
         ""},
        {"the work folder swapped for a link to an outside folder as the recovery reads the journal",
         TFaultPlatform::Read, false, killedRestore,
         [&](const TDataSet& d, const std::string& outside, TFaultPlatform&) { swapFor(d.Work, outside); }, ""},
        {"an untrusted journal that cannot be set aside", TFaultPlatform::Read, false,
         [](const TDataSet& d) {
             WriteTextFile(d.Work + "/2024.journal", "a user's notes\n");
             WriteTextFile(d.Work + "/corerest/f0.tmp", "the only copy of a user's file");
         },
         [](const TDataSet&, const std::string&, TFaultPlatform& fault) { fault.FailAt(TFaultPlatform::Move, 1); },
         "could not be renamed to"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TTestInstall inst;
        TDataSet d(inst);
        const std::string outside = inst.Path("user/files");
        WriteTextFile(outside + "/keep.txt", "the user's file");
        auto namesIn = [](const std::string& folder) {
            std::vector<std::string> names;
            Platform().ListDirectory(folder, names);
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto outsideBefore = namesIn(outside);
        row.plant(d);
        const std::string restoredBefore = ReadTextFile(d.Work + "/corerest/f0.tmp");
        TFaultPlatform fault(Platform());
        bool changed = false;
        fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
            if (changed || kind != row.at) return;
            changed = true;
            row.change(d, outside, fault);
        };
        OpenLogFile();
        TPlatform* old = SetPlatform(&fault);
        std::string error;
        if (row.ofTheMaking) {
            error = ErrorOf([&] {
                TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
                MoveAsideForRollback(j, d.Work + "/corerest", d.Data + "/a.qdb");
                // The file written is the one made, the user's alone.
                struct stat st {};
                EXPECT_EQ(::lstat((d.Work + "/restore-0.journal.new.moved").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_GT(st.st_size, 0);
                RollbackRestore(j, nullptr);
                j.Finish();
            });
        } else {
            error = ErrorOf([&] { RecoverInterruptedOperations(d.Work); });
        }
        SetPlatform(old);
        CloseLogFile();
        EXPECT_TRUE(changed);
        EXPECT_EQ(namesIn(outside), outsideBefore);
        EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "the user's file");
        // The swap undone, the installation is judged.
        if (::unlink(d.Work.c_str()) == 0) ::rename((d.Work + ".moved").c_str(), d.Work.c_str());
        if (*row.raises) {
            EXPECT_TRUE(Contains(error, row.raises)) << error;
            EXPECT_EQ(ReadTextFile(d.Work + "/corerest/f0.tmp"), restoredBefore);
            EXPECT_TRUE(PathExists(d.Work + "/2024.journal"));
        } else {
            EXPECT_EQ(error, "") << ReadTextFile(inst.LogFile());
            EXPECT_EQ(ReadTextFile(d.Data + "/a.qdb"), "database a");
            EXPECT_FALSE(PathExists(d.Work + "/restore-0.journal"));
        }
    }
}

// What the rollback deletes or changes in place (a created file or folder, attributes put
// back) is reached beneath the held places: with the data folder swapped for a link to an
// outside folder that holds the same names, nothing there is deleted or changed.
TEST(RollbackJournal, ARollbackChangesNothingThroughAFolderSwappedForALink) {
    struct Row {
        const char* name;
        std::function<void(TRollbackJournal&, const TDataSet&)> record;
        const char* outsideName; // what the outside folder holds under the entry's name
        bool folder;
    };
    const Row rows[] = {
        {"a created file never made (no identity after it)",
         [](TRollbackJournal& j, const TDataSet& d) { AddCreatedFileEntry(j, d.Data + "/made.txt"); }, "made.txt",
         false},
        {"a created folder never made",
         [](TRollbackJournal& j, const TDataSet& d) { AddCreatedDirEntry(j, d.Data + "/newdir"); }, "newdir", true},
        {"the attributes of a read-only file",
         [](TRollbackJournal& j, const TDataSet& d) { AddAttributesEntry(j, d.Data + "/b.qmt"); }, "b.qmt", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TTestInstall inst;
        TDataSet d(inst);
        const std::string outside = inst.Path("user/files"), there = outside + "/" + row.outsideName;
        if (row.folder) ASSERT_TRUE(Platform().ForceDirectories(there));
        else WriteTextFile(there, "the user's file");
        const int32_t attributes = Platform().GetAttributes(there);
        TRollbackJournal j(d.Work, "restore", d.Work + "/corerest");
        row.record(j, d);
        ASSERT_EQ(::rename(d.Data.c_str(), (d.Data + ".moved").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), d.Data.c_str()), 0);
        OpenLogFile();
        const std::string error = ErrorOf([&] { RollbackRestore(j, nullptr); });
        CloseLogFile();
        EXPECT_EQ(error, "");
        EXPECT_TRUE(PathExists(there));
        EXPECT_EQ(Platform().GetAttributes(there), attributes);
        if (!row.folder) {
            EXPECT_EQ(ReadTextFile(there), "the user's file");
        }
        ::unlink(d.Data.c_str());
    }
}
