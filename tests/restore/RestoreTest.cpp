#include "RestoreFixture.h"

#include "archive/TArchiveWriter.h"
#include "core/EOrvError.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "restore/TRestore.h"
#include "support/TRecoveryWalk.h"
#include "support/TScriptedUI.h"
#include "support/TTestDatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "support/ErrorOf.h"
#include "support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

std::string Restore(const TRestoreFixture& f, bool restoreMode = true) {
    return RestoreBackup(f.Archive, 0, nullptr, nullptr, nullptr, nullptr, restoreMode, true, -1, -1, true, true);
}


// Puts the data folders back to a snapshot (contents, dates, attributes).
void Apply(TRestoreFixture& f, const TRestoreFixture::TSnapshot& s) {
    Platform().SetAttributes(f.Inst.Core(), 0);
    for (const char* top : {"db", "forms"}) {
        Platform().SetAttributes(f.Core(top), 0);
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
        struct timespec t[2];
        t[0].tv_sec = t[1].tv_sec = time_t(st.TimeNs / 1000000000);
        t[0].tv_nsec = t[1].tv_nsec = long(st.TimeNs % 1000000000);
        utimensat(AT_FDCWD, f.Core(rel).c_str(), t, 0);
        Platform().SetAttributes(f.Core(rel), uint32_t(st.Attributes));
        if (st.Mode) ::chmod(f.Core(rel).c_str(), st.Mode);
    }
    // Folders last: a read-only one takes no files.
    for (const auto& [rel, st] : s)
        if (st.Content == "<dir>" && st.Mode) ::chmod(f.Core(rel).c_str(), st.Mode);
}

// A section that clears db\sub after the first section stored the files below it: the
// restore clears the folder before it writes them, and a rollback brings back what the
// clear moved aside. The walks restore with it, and with a file in that folder made after
// the backup (MadeAfter).
const char* const ClearAfterFiles = "[%COREPATH%\\db\\sub\\*.*]\nscansubdirs=yes\ncleardir=yes\n";
void MadeAfter(TRestoreFixture& f) { f.Write("db/sub/later.txt", "made after the backup"); }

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
    EXPECT_EQ(ErrorOf([&] { Restore(f); }), "Backup file is corrupted: " + f.Archive);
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
    // Moves: the journal into its name, main aside, main in, second aside, second in, the
    // folders db/sub and db/sub/deep in (made in the work folder, renamed into place; the
    // third file was extracted into the second and goes in with it), forms aside: the third
    // file is in, in folders the restore made, when the folder move fails.
    fault.FailAt(TFaultPlatform::Move, 8, EIO);
    TScriptedUI ui;
    std::string error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    EXPECT_TRUE(Contains(error, "Error renaming " + f.Core("forms"))) << error;
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    EXPECT_TRUE(Journals(f).empty());
}

// Between file systems a data file is set aside by a copy and a removal; when the removal
// fails (an unchangeable file), the file is still whole where it was: its copy goes, the
// restore rolls back without moving it at all, and nothing is left for a later start. The
// copy back would fail as the removal did, and is made to.
TEST(Restore, AFileThatCannotBeRemovedBetweenFileSystemsStaysWhole) {
    TRestoreFixture f;
    f.ChangeInstallation();
    auto before = f.Snapshot();
    // The operations of a whole restore between file systems: the first copy sets the
    // first data file aside, and the removal after it takes the file from its place.
    std::vector<TFaultPlatform::TKind> kinds;
    {
        TFaultPlatform probe(Platform());
        probe.SetCrossDevice(true);
        probe.OnOperation = [&](TFaultPlatform::TKind k, int) { kinds.push_back(k); };
        TPlatform* old = SetPlatform(&probe);
        ASSERT_EQ(ErrorOf([&] { Restore(f); }), "");
        SetPlatform(old);
    }
    int copies = 0, deletes = 0, removal = 0;
    for (auto k : kinds) {
        if (k == TFaultPlatform::Copy) ++copies;
        if (k == TFaultPlatform::Delete) ++deletes;
        if (k == TFaultPlatform::Delete && copies == 1) {
            removal = deletes;
            break;
        }
    }
    ASSERT_GT(removal, 0);
    Apply(f, before);
    TFaultPlatform fault(Platform());
    fault.SetCrossDevice(true);
    fault.FailAt(TFaultPlatform::Delete, removal, EPERM);
    fault.FailAt(TFaultPlatform::Copy, 2, EPERM);
    TPlatform* old = SetPlatform(&fault);
    std::string error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    EXPECT_EQ(error.rfind("Error renaming " + f.Core("db/main.txt") + " to ", 0), 0u) << error;
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    EXPECT_TRUE(Journals(f).empty());
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    auto r = f.Inst.Run({"b", "", "-e"}); // the next start has nothing to roll back
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(f.Snapshot(), before);
}

// A file the restore writes where none stood is removed by the rollback: a failed restore
// leaves no file of the archive behind, in a folder it made or in one that was there.
TEST(Restore, AFileWrittenWhereNoneWasGoesWithTheRollback) {
    TRestoreFixture f;
    f.ChangeInstallation();
    Platform().DeleteFile(f.Core("db/main.txt")); // db/ exists, main.txt does not
    auto before = f.Snapshot();
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    fault.FailAt(TFaultPlatform::Move, 4, EIO); // journal, main in, second aside, second in <- fails
    EXPECT_NE(ErrorOf([&] { Restore(f); }), "");
    SetPlatform(old);
    EXPECT_FALSE(PathExists(f.Core("db/main.txt")));
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    EXPECT_TRUE(Journals(f).empty());
}

// Something in the installation changes after a batch of the restore was planned and its
// journal entries announced, before its actions run: the restore fails, names the path and
// rolls back, and what the other party made stays.
namespace {

// The path of a file of that name in a folder the restore has staged in its work folder
// ("" when there is none).
std::string StagedFile(TRestoreFixture& f, const std::string& name) {
    for (const auto& item : std::filesystem::directory_iterator(f.WorkFolder() + "/corerest")) {
        const std::string at = item.path().string() + "/" + name;
        if (item.is_directory() && !item.is_symlink() && PathExists(at)) return at;
    }
    return std::string();
}

} // namespace

TEST(Restore, AChangeBetweenPlanAndActionFailsTheRestoreAndKeepsWhatOthersMade) {
    struct Case {
        const char* name;
        std::function<void(TRestoreFixture&)> prepare; // before the restore
        std::function<void(TRestoreFixture&)> change;  // right after the first announcement
        const char* named;                              // the path the error names
        std::function<void(TRestoreFixture&)> check;
        // The change comes at the nth operation of this kind after the announcement
        // (KindCount: right at it).
        TFaultPlatform::TKind at = TFaultPlatform::KindCount;
        int nth = 1;
        // The rollback cannot finish: the journal and what was set aside stay, and the error
        // says why.
        bool journalKept = false;
        const char* keptBecause = "outside the installation";
        // More files for the archive, made before the backup.
        std::function<void(TRestoreFixture&)> backedUp = nullptr;
        // Every move takes the way between file systems.
        bool crossDevice = false;
    };
    const std::string theirs = "someone else's";
    const std::string main2 = "main data v2 -- changed after the backup";
    // The work folder moved aside and a link to the folder "outside" put at its name; then
    // both taken away again.
    const auto swapWorkForLink = [](TRestoreFixture& f) {
        const std::string work = f.WorkFolder() + "/corerest";
        ASSERT_EQ(::rename(work.c_str(), (work + ".moved").c_str()), 0);
        ASSERT_EQ(::symlink(f.Inst.Path("outside").c_str(), work.c_str()), 0);
    };
    const auto dropSwappedWork = [](TRestoreFixture& f) {
        ::unlink((f.WorkFolder() + "/corerest").c_str());
        std::filesystem::remove_all(f.WorkFolder() + "/corerest.moved");
    };
    int64_t victimTime = 0;
    // Every extracted file in the work folder replaced by someone else's, one way or another.
    // The folder the extraction made for the third file (in a folder that is not there) moved
    // out of the work folder, and a link to it put at its name.
    const auto swapMadeFolderForLink = [](TRestoreFixture& f) {
        const std::string folder = ExtractFileDir(StagedFile(f, "third.txt"));
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(::rename(folder.c_str(), f.Inst.Path("moved").c_str()), 0);
        ASSERT_EQ(::symlink(f.Inst.Path("moved").c_str(), folder.c_str()), 0);
    };
    // Every extracted file, or (inOwnFolder) those the extraction made in a folder of their own.
    const auto replaceExtracted = [](TRestoreFixture& f, const std::function<void(const std::string&)>& replace,
                                     bool inOwnFolder = false) {
        std::vector<std::string> temps;
        for (const auto& item : std::filesystem::recursive_directory_iterator(f.WorkFolder() + "/corerest"))
            if (item.is_regular_file() && !item.is_symlink() && (!inOwnFolder || item.path().parent_path() != f.WorkFolder() + "/corerest"))
                temps.push_back(item.path().string());
        ASSERT_FALSE(temps.empty());
        for (const auto& temp : temps) replace(temp);
    };
    // A second file in forms/sub, read-only: with forms/sub gone before the restore, both are
    // extracted into a folder of their own and move from it into the folder made for them
    // one by one (its record comes before theirs), the second with a mode to set.
    const auto secondFormInSub = [](TRestoreFixture& f) {
        f.Write("forms/sub/c.frm", "form c v1");
        Platform().SetAttributes(f.Core("forms/sub/c.frm"), faReadOnly);
    };
    // Files of someone else's outside, at the names of those two, and how they stand.
    std::map<std::string, std::string> outsideFiles;
    const auto standing = [](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
        return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " + ReadTextFile(path);
    };
    const auto formsSubGoneAndTheirsOutside = [&](TRestoreFixture& f) {
        std::filesystem::remove_all(f.Core("forms/sub"));
        outsideFiles.clear();
        for (const char* name : {"b.frm", "c.frm"}) {
            const std::string path = f.Inst.Path("outside/" + std::string(name));
            WriteTextFile(path, theirs);
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
            outsideFiles[path] = standing(path);
        }
    };
    // The folder the extraction made for those two swapped for a link to that folder outside.
    const auto swapFormsFolderForLink = [](TRestoreFixture& f) {
        const std::string folder = ExtractFileDir(StagedFile(f, "c.frm"));
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(::rename(folder.c_str(), f.Inst.Path("moved").c_str()), 0);
        ASSERT_EQ(::symlink(f.Inst.Path("outside").c_str(), folder.c_str()), 0);
    };
    const auto nothingDoneToTheirs = [&](TRestoreFixture& f) {
        for (const auto& [path, before] : outsideFiles) EXPECT_EQ(standing(path), before) << path;
        EXPECT_FALSE(PathExists(f.Core("forms/sub")));
        EXPECT_EQ(ReadTextFile(f.Core("forms/a.frm")), "form a v2");
        EXPECT_EQ(ReadTextFile(f.Core("forms/new.frm")), "a form made after the backup");
        EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
        std::filesystem::remove_all(f.Inst.Path("moved"));
    };
    // A folder outside with a file of someone else's at the name of the restore's main.txt,
    // and how both stand: the folder's identity and mode, the file's too.
    std::string outsideBefore;
    const auto outsideNow = [&](TRestoreFixture& f) {
        const std::string outside = f.Inst.Path("outside");
        std::vector<std::string> names;
        Platform().ListDirectory(outside, names);
        std::string now = Platform().FileIdentity(outside) + " " + standing(outside + "/main.txt") + " " +
                          Platform().FileIdentity(outside + "/main.txt");
        for (const auto& n : names) now += " " + n;
        struct stat st {};
        if (::lstat(outside.c_str(), &st) == 0) now += " " + std::to_string(st.st_mode);
        return now;
    };
    const auto theirsOutside = [&](TRestoreFixture& f) {
        const std::string outside = f.Inst.Path("outside");
        WriteTextFile(outside + "/main.txt", theirs);
        ASSERT_EQ(::chmod((outside + "/main.txt").c_str(), 0400), 0);
        ASSERT_EQ(::chmod(outside.c_str(), 0750), 0);
        outsideBefore = outsideNow(f);
    };
    const auto outsideAsItWas = [&](TRestoreFixture& f) {
        EXPECT_EQ(outsideNow(f), outsideBefore);
        ::chmod((f.Inst.Path("outside") + "/main.txt").c_str(), 0600);
    };
    // The restore took none of them: the files stand as before it.
    const auto nothingTaken = [&](TRestoreFixture& f) {
        EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
        EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), "second data v2");
        EXPECT_FALSE(PathExists(f.Core("db/sub")));
    };
    const Case cases[] = {
        {"a file put where the restore writes a new one",
         [](TRestoreFixture& f) { Platform().DeleteFile(f.Core("db/main.txt")); },
         [&](TRestoreFixture& f) { WriteTextFile(f.Core("db/main.txt"), theirs); }, "db/main.txt",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), theirs);
             EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), "second data v2");
         }},
        {"files put where the restore writes two new ones: the later one, never reached, stays too",
         [](TRestoreFixture& f) {
             Platform().DeleteFile(f.Core("db/main.txt"));
             Platform().DeleteFile(f.Core("db/second.txt"));
         },
         [&](TRestoreFixture& f) {
             WriteTextFile(f.Core("db/main.txt"), theirs);
             WriteTextFile(f.Core("db/second.txt"), theirs);
         },
         "db/main.txt",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), theirs);
             EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), theirs);
         }},
        {"a folder made where the restore makes one", nullptr,
         [&](TRestoreFixture& f) { WriteTextFile(f.Core("db/sub/mine.txt"), theirs); }, "db/sub",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/sub/mine.txt")), theirs);
             EXPECT_FALSE(PathExists(f.Core("db/sub/deep")));
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), "second data v2");
         }},
        {"a folder replaced by a link", nullptr,
         [](TRestoreFixture& f) {
             ASSERT_EQ(::rename(f.Core("db").c_str(), f.Core("db.moved").c_str()), 0);
             ASSERT_EQ(::symlink("db.moved", f.Core("db").c_str()), 0);
         },
         "db",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db.moved/main.txt")), main2);
             EXPECT_EQ(ReadTextFile(f.Core("db.moved/second.txt")), "second data v2");
             EXPECT_FALSE(PathExists(f.Core("db.moved/sub")));
         }},
        // The work folder belongs to the installation: whoever may write it swaps every
        // extracted file for a link to a file of someone else's. Nothing may be done to that
        // file through the link (owner, mode, date), and no link may be moved in as if it
        // were the archive's data.
        {"the extracted files swapped for links to a file outside", nullptr,
         [&](TRestoreFixture& f) {
             WriteTextFile(f.Inst.Path("victim.txt"), theirs);
             ASSERT_EQ(::chmod(f.Inst.Path("victim.txt").c_str(), 0600), 0);
             victimTime = Platform().GetTimes(f.Inst.Path("victim.txt"))->ModifyNs;
             for (const auto& item : std::filesystem::directory_iterator(f.WorkFolder() + "/corerest")) {
                 const std::string temp = item.path().string();
                 if (!Platform().FileExists(temp) || Platform().IsSymbolicLink(temp)) continue;
                 ASSERT_EQ(::unlink(temp.c_str()), 0);
                 ASSERT_EQ(::symlink(f.Inst.Path("victim.txt").c_str(), temp.c_str()), 0);
             }
         },
         "cache/dbm/corerest/",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Inst.Path("victim.txt")), theirs);
             struct stat st {};
             ASSERT_EQ(::stat(f.Inst.Path("victim.txt").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
             EXPECT_EQ(Platform().GetTimes(f.Inst.Path("victim.txt"))->ModifyNs, victimTime);
             EXPECT_FALSE(Platform().IsSymbolicLink(f.Core("db/main.txt")));
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
         }},
        // The work folder swapped for a link to a folder outside once the moves have begun:
        // no original is set aside there, nothing is taken from there, and the files come
        // back as they were.
        {"the work folder swapped for a link to a folder outside",
         [](TRestoreFixture& f) { ASSERT_TRUE(Platform().ForceDirectories(f.Inst.Path("outside"))); },
         swapWorkForLink,
         "cache/dbm/corerest",
         [&](TRestoreFixture& f) {
             EXPECT_TRUE(std::filesystem::is_empty(f.Inst.Path("outside")));
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), "second data v2");
             dropSwappedWork(f);
         }},
        // The work folder swapped, once everything is extracted and before the moves, for a
        // link to a folder outside that holds files at the temporaries' names: none of them
        // is taken for the archive's, and the extracted ones stay where they are.
        {"the work folder swapped for a link before the moves",
         [](TRestoreFixture& f) {
             for (int i = 0; i < 40; ++i) WriteTextFile(f.Inst.Path("outside/f" + std::to_string(i) + ".tmp"), "theirs");
         },
         swapWorkForLink,
         "cache/dbm/corerest",
         [&](TRestoreFixture& f) {
             for (int i = 0; i < 40; ++i)
                 EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/f" + std::to_string(i) + ".tmp")), "theirs") << i;
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             EXPECT_EQ(ReadTextFile(f.Core("db/second.txt")), "second data v2");
             dropSwappedWork(f);
         },
         // The first move: the journal's own, into its name.
         TFaultPlatform::Move, 1},
        // The extracted files replaced, once everything is extracted and before the moves,
        // by regular files of someone else's at the same names: none of them is taken for
        // the archive's, whether it would replace a file or go into a folder the restore
        // makes.
        {"the extracted files replaced by other files before the moves", nullptr,
         [&](TRestoreFixture& f) {
             replaceExtracted(f, [&](const std::string& temp) {
                 // Renamed over it.
                 WriteTextFile(temp + ".theirs", theirs);
                 ASSERT_EQ(::rename((temp + ".theirs").c_str(), temp.c_str()), 0);
             });
         },
         "cache/dbm/corerest/", nothingTaken,
         // The first move: the journal's own, into its name.
         TFaultPlatform::Move, 1},
        // The same with each extracted file removed and another made at its name: on ext4
        // the new file takes the inode number just freed, so device and inode alone would
        // take it for the one extracted.
        {"the extracted files removed and other files made at their names before the moves", nullptr,
         [&](TRestoreFixture& f) {
             replaceExtracted(f, [&](const std::string& temp) {
                 ASSERT_EQ(::unlink(temp.c_str()), 0);
                 WriteTextFile(temp, theirs);
             });
         },
         "cache/dbm/corerest/", nothingTaken, TFaultPlatform::Move, 1},
        // The files of a folder the restore makes are extracted into a folder of their own
        // that goes into place with them: one of them swapped there is never taken either.
        {"the files extracted into a folder of their own replaced by other files before the moves", nullptr,
         [&](TRestoreFixture& f) {
             replaceExtracted(
                 f,
                 [&](const std::string& temp) {
                     ASSERT_EQ(::unlink(temp.c_str()), 0);
                     WriteTextFile(temp, theirs);
                 },
                 true);
         },
         "cache/dbm/corerest/", nothingTaken, TFaultPlatform::Move, 1},
        // A folder the restore makes takes its new files while it is still in the work
        // folder, then goes into place with them. As it goes, the extracted file in it is
        // swapped for a link to a file outside: the restore fails, and nothing is done to
        // that file.
        {"a file in a folder the restore makes swapped for a link as the folder goes into place", nullptr,
         [&](TRestoreFixture& f) {
             WriteTextFile(f.Inst.Path("victim.txt"), theirs);
             ASSERT_EQ(::chmod(f.Inst.Path("victim.txt").c_str(), 0600), 0);
             victimTime = Platform().GetTimes(f.Inst.Path("victim.txt"))->ModifyNs;
             const std::string third = StagedFile(f, "third.txt");
             ASSERT_FALSE(third.empty());
             ASSERT_EQ(::unlink(third.c_str()), 0);
             ASSERT_EQ(::symlink(f.Inst.Path("victim.txt").c_str(), third.c_str()), 0);
         },
         "db/sub/deep/third.txt",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Inst.Path("victim.txt")), theirs);
             EXPECT_EQ(Platform().GetPermissions(f.Inst.Path("victim.txt"))->Mode, 0600u);
             EXPECT_EQ(Platform().GetTimes(f.Inst.Path("victim.txt"))->ModifyNs, victimTime);
             // The link is somebody else's, though it may have the freed inode number of the
             // extracted file: it stays.
             EXPECT_TRUE(Platform().IsSymbolicLink(f.Core("db/sub/deep/third.txt")));
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             std::filesystem::remove_all(f.Core("db/sub"));
         },
         // The seventh move: the journal's own, main aside and in, second aside and in, db/sub
         // in; then the folder third was extracted into goes into place with it.
         TFaultPlatform::Move, 7},
        // The folder the extraction made for the files of a folder that is not there, which
        // goes into place as that folder, moved out of the work folder after the announcement
        // and a link to it put at its name: no link goes into the installation in its stead,
        // and the folder stays where it was moved, with the file in it.
        {"the folder made for a new folder's files swapped for a link to it", nullptr,
         swapMadeFolderForLink,
         "cache/dbm/corerest/",
         [&](TRestoreFixture& f) {
             EXPECT_FALSE(std::filesystem::is_symlink(f.Core("db/sub/deep")));
             EXPECT_FALSE(PathExists(f.Core("db/sub")));
             EXPECT_EQ(ReadTextFile(f.Inst.Path("moved/third.txt")), "third v1");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             std::filesystem::remove_all(f.Inst.Path("moved"));
         }},
        // The same before the moves: the folder is made anew, and the file goes nowhere from
        // a folder that is not the one extracted into any more (said as such).
        {"the folder made for a new folder's files swapped for a link to it before the moves", nullptr,
         swapMadeFolderForLink,
         "cache/dbm/corerest/",
         [&](TRestoreFixture& f) {
             EXPECT_FALSE(PathExists(f.Core("db/sub")));
             EXPECT_EQ(ReadTextFile(f.Inst.Path("moved/third.txt")), "third v1");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             std::filesystem::remove_all(f.Inst.Path("moved"));
         },
         // The first move: the journal's own.
         TFaultPlatform::Move, 1},
        // A folder the restore has made moved away and another made at its name before the
        // restore's next folder goes in below it: that one goes nowhere, theirs keeps what
        // they put in it.
        {"a folder the restore made swapped for another before its sub-folder goes in", nullptr,
         [&](TRestoreFixture& f) {
             ASSERT_EQ(::rename(f.Core("db/sub").c_str(), f.Core("db/sub.moved").c_str()), 0);
             WriteTextFile(f.Core("db/sub/theirs.txt"), theirs);
         },
         "db/sub",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/sub/theirs.txt")), theirs);
             EXPECT_FALSE(PathExists(f.Core("db/sub/deep")));
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             std::filesystem::remove_all(f.Core("db/sub"));
             std::filesystem::remove_all(f.Core("db/sub.moved"));
         },
         // The seventh move: db/sub/deep with third in it, once db/sub is in.
         TFaultPlatform::Move, 7},
        // The folder made for them swapped, in the work folder, for another one of the same
        // name: what goes into place is not the restore's, and stays as somebody else's.
        {"a folder the restore makes swapped for another in the work folder", nullptr,
         [&](TRestoreFixture& f) {
             const std::string stage = ExtractFileDir(StagedFile(f, "third.txt"));
             ASSERT_FALSE(stage.empty());
             ASSERT_EQ(::rename(stage.c_str(), (f.Inst.Path("elsewhere")).c_str()), 0);
             WriteTextFile(stage + "/third.txt", theirs);
         },
         "db/sub/deep",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/sub/deep/third.txt")), theirs);
             std::filesystem::remove_all(f.Core("db/sub"));
         },
         TFaultPlatform::Move, 7},
        // A file put into the folder made for them right as it goes into place, after the
        // restore's last look into it: the restore fails, and the file stays as somebody
        // else's with the folder that holds it.
        {"a file put into a folder the restore makes as it goes into place", nullptr,
         [&](TRestoreFixture& f) {
             const std::string stage = ExtractFileDir(StagedFile(f, "third.txt"));
             ASSERT_FALSE(stage.empty());
             WriteTextFile(stage + "/planted.txt", theirs);
         },
         "db/sub/deep",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/sub/deep/planted.txt")), theirs);
             EXPECT_FALSE(PathExists(f.Core("db/sub/deep/third.txt")));
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             std::filesystem::remove_all(f.Core("db/sub"));
         },
         TFaultPlatform::Move, 7},
        // The folder of the file being written is swapped for a link to a folder outside
        // after the step looked at it (its file set aside, its date and mode being set):
        // neither the archive's file nor the one set aside may go there.
        {"a file's folder swapped for a link after its check",
         [](TRestoreFixture& f) { ASSERT_TRUE(Platform().ForceDirectories(f.Inst.Path("outside"))); },
         [](TRestoreFixture& f) {
             ASSERT_EQ(::rename(f.Core("db").c_str(), f.Core("db.moved").c_str()), 0);
             ASSERT_EQ(::symlink(f.Inst.Path("outside").c_str(), f.Core("db").c_str()), 0);
         },
         "db",
         [&](TRestoreFixture& f) {
             EXPECT_TRUE(std::filesystem::is_empty(f.Inst.Path("outside")));
             // A file set aside cannot go back where the folder leads now: it is kept in the
             // work folder; the others stay in the moved folder.
             for (const auto& [name, content] : {std::pair<std::string, std::string>{"main.txt", main2},
                                                  {"second.txt", "second data v2"}}) {
                 bool kept = PathExists(f.Core("db.moved/" + name)) && ReadTextFile(f.Core("db.moved/" + name)) == content;
                 for (const auto& item : std::filesystem::recursive_directory_iterator(f.WorkFolder()))
                     kept = kept || (item.is_regular_file() && ReadTextFile(item.path().string()) == content);
                 EXPECT_TRUE(kept) << name;
             }
         },
         // The second: the first clears the attributes of the file set aside, the second
         // sets the mode of the extracted one.
         TFaultPlatform::SetAttr, 2, true},
        // A folder the archive clears swapped, after the check, for a link to a folder outside:
        // a link is cleared where it leads, but this one now leads out of the installation.
        // The restore fails naming it, and the folder outside is the one it was, with its
        // files and mode.
        {"a folder to clear swapped for a link to a folder outside after the check", theirsOutside,
         [](TRestoreFixture& f) {
             ASSERT_EQ(::rename(f.Core("forms").c_str(), f.Core("forms.moved").c_str()), 0);
             ASSERT_EQ(::symlink(f.Inst.Path("outside").c_str(), f.Core("forms").c_str()), 0);
         },
         "forms",
         [&](TRestoreFixture& f) {
             outsideAsItWas(f);
             EXPECT_EQ(ReadTextFile(f.Core("forms.moved/a.frm")), "form a v2");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
         }},
        // The folder of a file the restore replaces swapped for a link to a folder outside that
        // holds a file of someone else's at its name, right as the file is set aside (after
        // every look at it): that file is neither changed nor moved, and the original is kept.
        {"a file's folder swapped for a link to a folder outside as its file is set aside", theirsOutside,
         [](TRestoreFixture& f) {
             ASSERT_EQ(::rename(f.Core("db").c_str(), f.Core("db.moved").c_str()), 0);
             ASSERT_EQ(::symlink(f.Inst.Path("outside").c_str(), f.Core("db").c_str()), 0);
         },
         "db",
         [&](TRestoreFixture& f) {
             outsideAsItWas(f);
             bool kept = PathExists(f.Core("db.moved/main.txt")) && ReadTextFile(f.Core("db.moved/main.txt")) == main2;
             for (const auto& item : std::filesystem::recursive_directory_iterator(f.WorkFolder()))
                 kept = kept || (item.is_regular_file() && ReadTextFile(item.path().string()) == main2);
             EXPECT_TRUE(kept);
         },
         // The first: the set-aside clears the attributes of the file it moves.
         TFaultPlatform::SetAttr, 1, true},
        // A file put at the place of one the restore has just set aside, before the restored
        // one moves in: the rollback never replaces it, the original stays set aside (named
        // in the error) and goes back once the file is moved away.
        {"a file put where the restore set one aside", nullptr,
         [&](TRestoreFixture& f) {
             ASSERT_FALSE(PathExists(f.Core("db/main.txt")));
             WriteTextFile(f.Core("db/main.txt"), theirs);
         },
         "db/main.txt",
         [&](TRestoreFixture& f) {
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), theirs);
             ASSERT_EQ(::rename(f.Core("db/main.txt").c_str(), f.Inst.Path("theirs.txt").c_str()), 0);
             RecoverInterruptedOperations(f.WorkFolder());
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), main2);
             EXPECT_EQ(ReadTextFile(f.Inst.Path("theirs.txt")), theirs);
             EXPECT_TRUE(Journals(f).empty());
         },
         // The third move: the journal's own, the file set aside, then the one moving in.
         TFaultPlatform::Move, 3, true, "was not put back"},
        // Files the extraction made in a folder of their own move from it one by one through
        // the folder held open for them; that folder swapped for a link to a folder outside
        // once the first of them is on its way: nothing is done through the link to the file
        // there at the second one's name (owner, mode, date), nor is it taken.
        {"a folder the extraction made for files swapped for a link while they move in", formsSubGoneAndTheirsOutside,
         swapFormsFolderForLink, "cache/dbm/corerest/", nothingDoneToTheirs,
         // The twelfth move: b.frm's, after the journal's, main and second aside and in, db/sub,
         // db/sub/deep with third, forms aside, forms, forms/sub and a.frm.
         TFaultPlatform::Move, 12, false, "", secondFormInSub},
        // The same where every move takes the way between file systems: the files are copied
        // by their paths, and none is copied from the folder outside and removed there.
        {"a folder the extraction made for files swapped for a link while they are copied in",
         formsSubGoneAndTheirsOutside, swapFormsFolderForLink, "cache/dbm/corerest/", nothingDoneToTheirs,
         // The seventeenth move: b.frm's rename, which meets another file system (some of the
         // moves before it take more than one here).
         TFaultPlatform::Move, 17, false, "", secondFormInSub, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRestoreFixture f("", c.backedUp);
        f.ChangeInstallation();
        if (c.prepare) c.prepare(f);
        // The announcement is the first sync right after a write once the journal has its
        // name (its header's rename is the first move).
        TFaultPlatform fault(Platform());
        fault.SetCrossDevice(c.crossDevice);
        bool named = false, changed = false;
        int seen = 0;
        TFaultPlatform::TKind previous = TFaultPlatform::KindCount;
        fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
            if (kind == TFaultPlatform::Move) named = true;
            if (named && !changed && c.at == TFaultPlatform::KindCount && kind == TFaultPlatform::Sync &&
                previous == TFaultPlatform::Write) {
                changed = true;
                c.change(f);
            }
            if (named && !changed && c.at != TFaultPlatform::KindCount && kind == c.at && ++seen == c.nth) {
                changed = true;
                c.change(f);
            }
            previous = kind;
        };
        TPlatform* old = SetPlatform(&fault);
        std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        EXPECT_TRUE(changed);
        // A name ending in "/": some file of that folder.
        const std::string namedPath = f.Core(c.named);
        if (c.journalKept)
            // The rollback could not finish: its own failure is the one reported.
            EXPECT_TRUE(Contains(error, namedPath) && Contains(error, c.keptBecause)) << error;
        else if (namedPath.back() == '/')
            EXPECT_TRUE(Contains(error, namedPath) && Contains(error, " was changed by someone else")) << error;
        else
            EXPECT_TRUE(Contains(error, namedPath + " was changed by someone else")) << error;
        EXPECT_EQ(Journals(f).empty(), !c.journalKept);
        c.check(f);
        EXPECT_FALSE(PathExists(f.Core("db/sub/deep/third.txt")));
        if (!c.journalKept) EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    }
}

// The installations the walks below restore: the fixture with a folder cleared after the
// files below it (ClearAfterFiles), with folders the user may write, and with forms and
// forms/sub read-only (the clear of forms moves a read-only folder aside, and the archive
// makes both read-only again once their files are in), also with every move taking the way
// between file systems.
struct TWalkRow {
    const char* Case;
    std::function<void(TRestoreFixture&)> Prepare;
    bool CrossDevice = false;
    // Changes the installation further before the restore, and what of it the restore keeps
    // (in the snapshot of the backup).
    std::function<void(TRestoreFixture&)> Change = nullptr;
    std::function<void(TRestoreFixture::TSnapshot&)> Kept = nullptr;
};
const TWalkRow WalkRows[] = {
    {"folders the user may write", nullptr},
    {"read-only folders", TRestoreFixture::ReadOnlyForms},
    {"read-only folders, moves between file systems", TRestoreFixture::ReadOnlyForms, true},
    // db and the core read-only (neither in the archive): the files of db replaced, db/sub
    // cleared out of it and made again in it, forms cleared out of the core and made again.
    {"read-only folders that stand", nullptr, false,
     [](TRestoreFixture& f) {
         ASSERT_EQ(::chmod(f.Core("db").c_str(), 0555), 0);
         ASSERT_EQ(::chmod(f.Inst.Core().c_str(), 0555), 0);
     },
     [](TRestoreFixture::TSnapshot& s) {
         for (const char* kept : {"db", "."}) {
             s[kept].Mode = 0555;
             s[kept].Attributes |= faReadOnly;
         }
     }},
};

// A failure moved through every file operation of a restore in turn: after the rollback
// (and, where the rollback itself failed, the recovery of the next start) every data file
// is as it was before the restore.
TEST(Restore, AFailureAtEveryOperationLeavesTheDataAsBefore) {
    for (const auto& row : WalkRows) {
        SCOPED_TRACE(row.Case);
        TRestoreFixture f(ClearAfterFiles, row.Prepare);
        auto backedUp = f.Snapshot();
        f.ChangeInstallation();
        MadeAfter(f);
        if (row.Change) row.Change(f);
        if (row.Kept) row.Kept(backedUp);
        auto before = f.Snapshot();
        int points = 0;
        for (int n = 1; n < 5000; ++n) {
            Apply(f, before);
            TFaultPlatform fault(Platform());
            fault.SetCrossDevice(row.CrossDevice);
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
        std::cout << row.Case << ": failure points covered: " << points << std::endl;
        if (HasFailure()) break;
    }
}

// The same with the process killed at every operation; the next start of orvndbm rolls the
// restore back.
namespace {

// Runs the restore in a child process that dies at its nth counted file operation; 0 when
// it finished first, 9 when killed, 2 when it failed on its own, -1 when it died otherwise.
int RestoreKilledAt(const TRestoreFixture& f, int n, bool crossDevice = RecoveryWalk::CrossDevice()) {
    pid_t pid = fork();
    if (pid == 0) {
        TFaultPlatform fault(Platform());
        fault.SetCrossDevice(crossDevice);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(Restore, AKillAtEveryOperationIsRolledBackAtTheNextStart) {
    for (const auto& row : WalkRows) {
        SCOPED_TRACE(row.Case);
        TRestoreFixture f(ClearAfterFiles, row.Prepare);
        auto backedUp = f.Snapshot();
        f.ChangeInstallation();
        MadeAfter(f);
        if (row.Change) row.Change(f);
        if (row.Kept) row.Kept(backedUp);
        auto before = f.Snapshot();
        int points = 0, committed = 0;
        for (int n = 1; n < 5000; ++n) {
            Apply(f, before);
            const int code = RestoreKilledAt(f, n, row.CrossDevice);
            ASSERT_NE(code, -1) << "the restore died otherwise at " << n;
            ASSERT_NE(code, 2) << "the restore failed without a kill at " << n;
            auto r = f.Inst.Run({"b", "", "-e"}); // the next start
            ASSERT_EQ(r.ExitCode, 0) << "killed at " << n << ": " << r.Stderr << ReadTextFile(f.Inst.LogFile());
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
        std::cout << row.Case << ": crash points covered: " << points << ", the restore complete from point "
                  << committed << std::endl;
        if (HasFailure()) break;
    }
}

namespace {

void ResetRegistry() {
    Platform().RegWriteInteger(CoreKey, "dbrevision", 10);
    Platform().RegWriteString(CoreKey, "revision_name", "installed revision");
    Platform().RegWriteString(CoreKey, "nextupdatecheck", "20990101");
}

} // namespace

// The restore is killed at operation N; the recovery at the next start is killed, or meets
// a failure, at its operation M; the start after that recovers again. For every kind of
// operation a restore makes (moving aside, creating a folder, moving a file in, the
// settings store, the journal's own records) a kill point N of that kind is walked with
// every M. Afterwards the installation is as before the restore, or (killed after the
// commit) as restored, never a mix; the settings match the files; no journal is left.
// crossDevice: every move takes the way between file systems (a copy, then the removals one
// by one), and each copy and removal is a kill point too.
void WalkRestoreRecovery(bool crossDevice) {
    RecoveryWalk::SetCrossDevice(crossDevice);
    struct TReset {
        ~TReset() { RecoveryWalk::SetCrossDevice(false); }
    } reset;
    TRestoreFixture f;
    auto backedUp = f.Snapshot();
    f.ChangeInstallation();
    auto before = f.Snapshot();
    ResetRegistry();

    // The kinds of operation of a whole restore, in order.
    std::vector<TFaultPlatform::TKind> kinds;
    {
        TFaultPlatform fault(Platform());
        fault.SetCrossDevice(crossDevice);
        fault.OnOperation = [&](TFaultPlatform::TKind kind, int) { kinds.push_back(kind); };
        TPlatform* old = SetPlatform(&fault);
        Restore(f);
        SetPlatform(old);
    }
    ASSERT_EQ(f.Snapshot(), backedUp);
    // Representative kill points: the first and the last operation of each kind, and each
    // move and folder creation (the steps that change what stands where).
    std::set<int> points;
    std::map<TFaultPlatform::TKind, int> first, last;
    for (size_t i = 0; i < kinds.size(); ++i) {
        int n = int(i) + 1;
        if (!first.count(kinds[i])) first[kinds[i]] = n;
        last[kinds[i]] = n;
        if (!crossDevice && (kinds[i] == TFaultPlatform::Move || kinds[i] == TFaultPlatform::CreateDir)) points.insert(n);
    }
    // Between file systems a move is a copy and removals one by one, several times the
    // operations: the moves, copies and removals are sampled evenly (with the first and last
    // of each kind above), which still kills a move half-way through its removals.
    if (crossDevice) {
        std::vector<int> moves;
        for (size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i] == TFaultPlatform::Move || kinds[i] == TFaultPlatform::CreateDir ||
                kinds[i] == TFaultPlatform::Copy || kinds[i] == TFaultPlatform::Delete)
                moves.push_back(int(i) + 1);
        const size_t samples = 16;
        for (size_t j = 0; j < samples && !moves.empty(); ++j) points.insert(moves[j * moves.size() / samples]);
    }
    for (auto& [k, n] : first) points.insert(n);
    for (auto& [k, n] : last) points.insert(n);
    // Right after each sync: after a batch's announcement, before its first action.
    for (size_t i = 0; i + 1 < kinds.size(); ++i)
        if (kinds[i] == TFaultPlatform::Sync) points.insert(int(i) + 2);

    auto setUp = [&](int n) {
        Apply(f, before);
        ResetRegistry();
        int code = RestoreKilledAt(f, n);
        ASSERT_EQ(code, 9) << "the restore was not killed at " << n;
    };
    auto state = [&] {
        return std::make_pair(f.Snapshot(), Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0));
    };
    int pairs = 0, committedPoints = 0;
    for (int n : points) {
        // Where a plain recovery of this kill point ends: before, or restored.
        setUp(n);
        RecoverInterruptedOperations(f.WorkFolder());
        auto [plain, plainRevision] = state();
        bool restored = plain == backedUp && plainRevision == 7;
        ASSERT_TRUE(restored || (plain == before && plainRevision == 10))
            << "killed at " << n << "\n" << Describe(before, plain);
        committedPoints += restored;
        for (bool kill : {true, false}) {
            pairs += RecoveryWalk::WalkRecovery(
                f.WorkFolder(), kill, [&] { setUp(n); },
                [&](int m, RecoveryWalk::TOutcome) {
                    auto [after, revision] = state();
                    const auto& expected = restored ? backedUp : before;
                    EXPECT_EQ(after, expected) << "restore killed at " << n << ", recovery "
                                               << (kill ? "killed" : "failing") << " at " << m << "\n"
                                               << Describe(expected, after);
                    EXPECT_EQ(revision, restored ? 7 : 10) << n << "/" << m;
                    EXPECT_EQ(Platform().RegReadString(CoreKey, "revision_name").value_or(""),
                              restored ? "backup revision" : "installed revision")
                        << n << "/" << m;
                    EXPECT_TRUE(Journals(f).empty()) << n << "/" << m;
                    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest")) << n << "/" << m;
                });
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(committedPoints, 0);
    EXPECT_LT(committedPoints, int(points.size()));
    std::cout << "restore" << (crossDevice ? " between file systems" : "") << ": " << kinds.size()
              << " operations, " << points.size() << " kill points walked (" << committedPoints
              << " after the commit), " << pairs << " (N, M) pairs" << std::endl;
    ::testing::Test::RecordProperty("pairs", pairs);
}

TEST(Restore, ARecoveryInterruptedAnywhereIsFinishedByTheNextStart) { WalkRestoreRecovery(false); }

TEST(Restore, ARecoveryInterruptedAnywhereIsFinishedByTheNextStartBetweenFileSystems) {
    WalkRestoreRecovery(true);
}

// A settings store that takes no write at all (read-only, immutable): the restore fails at
// its first registry write, and the rollback, which finds every value as it was, puts the
// files back without writing to the store; no journal is left to refuse the next start.
TEST(Restore, AStoreThatTakesNoWriteStillGetsItsFilesBack) {
    const struct {
        const char* Name;
        int FirstRefused; // the settings store's first write refused, and every one after it
    } rows[] = {
        // Nothing of the store changed: nothing of it to put back.
        {"no write taken", 1},
        // One value written, then the disk full: the rollback cannot write it back, yet
        // every file goes back in the same run; the value waits for the next start.
        {"a value written, then none", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRestoreFixture f;
        f.ChangeInstallation();
        auto before = f.Snapshot();
        ResetRegistry();
        TFaultPlatform fault(Platform());
        TPlatform* old = SetPlatform(&fault);
        fault.FailAt(TFaultPlatform::RegWrite, row.FirstRefused, ENOSPC, true);
        std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        EXPECT_NE(error, "");
        auto after = f.Snapshot();
        EXPECT_EQ(after, before) << error << "\n" << Describe(before, after);
        if (row.FirstRefused > 1) {
            EXPECT_TRUE(Contains(error, Platform().RegistryFile())) << error;
            EXPECT_FALSE(Journals(f).empty());
            // The next start, with a store that takes writes again, finishes it.
            f.Inst.Run({"b", "", "-e"});
            EXPECT_EQ(f.Snapshot(), before);
        }
        EXPECT_TRUE(Journals(f).empty()) << error;
        EXPECT_EQ(Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0), 10);
    }
}

// A failure of the settings store at the end of a restore (its registry write, or the
// journal record before it) rolls the restore back in the same run, with a message that
// names the store; nothing is left for a later start to roll back.
TEST(Restore, AFailedRegistryWriteRollsBackInTheSameRun) {
    for (TFaultPlatform::TKind kind : {TFaultPlatform::RegWrite, TFaultPlatform::Sync}) {
        TRestoreFixture f;
        f.ChangeInstallation();
        auto before = f.Snapshot();
        ResetRegistry();
        // The operation number of the first registry write of a whole restore.
        int at = 0;
        {
            std::vector<TFaultPlatform::TKind> kinds;
            TFaultPlatform probe(Platform());
            probe.OnOperation = [&](TFaultPlatform::TKind k, int) { kinds.push_back(k); };
            TPlatform* old = SetPlatform(&probe);
            Restore(f);
            SetPlatform(old);
            for (size_t i = 0; i < kinds.size() && !at; ++i)
                if (kinds[i] == TFaultPlatform::RegWrite) at = int(i) + 1;
            // For the journal: the sync of its record just before.
            if (kind == TFaultPlatform::Sync)
                while (at > 1 && kinds[size_t(at) - 1] != TFaultPlatform::Sync) --at;
        }
        ASSERT_GT(at, 0);
        Apply(f, before);
        ResetRegistry();
        TFaultPlatform fault(Platform());
        TPlatform* old = SetPlatform(&fault);
        fault.FailAtAny(at, EISDIR);
        std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        SCOPED_TRACE(kind == TFaultPlatform::RegWrite ? "registry write" : "journal record");
        const std::string named = "Error writing the restored revision to the settings store " +
                                  Platform().RegistryFile() + ". ";
        EXPECT_EQ(error.substr(0, named.size()), named) << error;
        if (kind == TFaultPlatform::RegWrite) {
            EXPECT_EQ(error, named + SystemErrorText(EISDIR));
        }
        auto after = f.Snapshot();
        EXPECT_EQ(after, before) << Describe(before, after);
        EXPECT_EQ(Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0), 10);
        EXPECT_TRUE(Journals(f).empty());
        // The next start has nothing to roll back.
        auto r = f.Inst.Run({"b", "", "-e"});
        EXPECT_EQ(f.Snapshot(), before);
    }
}

TEST(Restore, StoredNamesThatLeaveTheirPlaceAreRefused) {
    struct Case {
        std::string stored;
        std::string shown; // as the message prints it
    } cases[] = {
        {"%COREPATH%\\db\\..\\..\\evil.txt", ""},
        {"..\\evil.txt", ""},
        {"db\\relative.txt", ""},
        {"C:\\Windows\\x.txt", ""},
        {"\\\\x\\share\\f.txt", ""}, // restored to /x/share/f.txt before
        {std::string("%COREPATH%\\db\\main.txt\0.evil", 28), "%COREPATH%\\db\\main.txt\\x00.evil"},
        {"%COREPATH%\\db\\\x1b]0;owned\x07.txt", "%COREPATH%\\db\\\\x1b]0;owned\\x07.txt"},
        {"%COREPATH%\\db\\line\nbreak.txt", "%COREPATH%\\db\\line\\x0abreak.txt"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.shown.empty() ? c.stored : c.shown;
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
        EXPECT_EQ(error, std::string("The backup file holds the name ") + shown +
                             ", which does not give a usable path here; nothing was restored");
        EXPECT_EQ(f.Snapshot(), before) << c.stored;
        EXPECT_FALSE(PathExists(f.Inst.Path("evil.txt")));
        EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
    }
}

namespace {

// A fixture whose archive also holds db/live.qdb, a real database of 20 PEOPLE rows;
// prepare runs on the database before the backup.
std::unique_ptr<TRestoreFixture> WithDatabase(const std::function<void(const std::string&)>& prepare = nullptr) {
    const std::string section = std::string("[%COREPATH%\\db\\*.qdb]\ntype=qdb\nusername=") + TTestDatabases::User +
                                "\npassword=" + TTestDatabases::Password + "\nrestusername=" + TTestDatabases::User +
                                "\nrestpassword=" + TTestDatabases::Password + "\n";
    return std::make_unique<TRestoreFixture>(section, [&](TRestoreFixture& f) {
        TTestDatabases::CreateSample(f.Core("db/live.qdb"), 20);
        if (prepare) prepare(f.Core("db/live.qdb"));
    });
}

} // namespace

// An application has the database open while the restore runs: replacing the file would
// leave that application writing to a file that is deleted afterwards, so the restore
// refuses, names the file and rolls back; what the application commits stays.
TEST(RestoreDatabases, ADatabaseAnotherProcessHasOpenIsNotReplaced) {
    auto f = WithDatabase();
    const std::string db = f->Core("db/live.qdb");
    f->ChangeInstallation();
    const std::string changed = ReadTextFile(f->Core("db/main.txt"));
    {
        TDatabaseHolder application(db);
        TScriptedUI ui;
        std::string error = ErrorOf([&] { Restore(*f); });
        EXPECT_TRUE(Contains(error, "being used by another process")) << error;
        EXPECT_TRUE(Contains(error, db)) << error;
        EXPECT_EQ(application.Execute("insert into PEOPLE values (1000, 'later', 'committed after the restore', 1)"),
                  "done");
        EXPECT_EQ(application.Finish(), 0);
    }
    auto rows = TTestDatabases::PeopleRows(db);
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows.back(), "1000|later|committed after the restore|1");
    // Rolled back: the files restored before the database are the changed ones again.
    EXPECT_EQ(ReadTextFile(f->Core("db/main.txt")), changed);
    EXPECT_TRUE(PathExists(f->Core("forms/new.frm")));
    EXPECT_FALSE(PathExists(f->WorkFolder() + "/corerest"));
    EXPECT_TRUE(Journals(*f).empty());
}

// A database that asks the engine to keep it open for a while after the last detach (as the
// engine's own security database does) is restored like any other: the program's own
// attachments do not keep it in use.
TEST(RestoreDatabases, ADatabaseWithLingerIsRestored) {
    auto f = WithDatabase([](const std::string& db) { TTestDatabases::Execute(db, "alter database set linger to 60"); });
    const std::string db = f->Core("db/live.qdb");
    const auto rows = TTestDatabases::PeopleRows(db);
    TTestDatabases::Execute(db, "delete from PEOPLE where ID > 5");
    TScriptedUI ui;
    EXPECT_EQ(ErrorOf([&] { Restore(*f); }), "");
    EXPECT_EQ(TTestDatabases::PeopleRows(db), rows);
    EXPECT_EQ(TTestDatabases::QueryOne(db, "select cast(rdb$linger as varchar(12)) from rdb$database"), "60");
    EXPECT_FALSE(PathExists(f->WorkFolder() + "/corerest"));
    EXPECT_TRUE(Journals(*f).empty());
    // And again over the restored one, which the restore itself attached to.
    EXPECT_EQ(ErrorOf([&] { Restore(*f); }), "");
    EXPECT_EQ(TTestDatabases::PeopleRows(db), rows);
}

// The trial backup of a database record has a fixed name in the work folder; whatever
// stands under that name (planted there, or left by an older version) is never written
// through: a link's target, or another name of the same file, keeps its content.
TEST(RestoreDatabases, TheTrialBackupNeverWritesThroughWhatStandsUnderItsName) {
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        auto f = WithDatabase();
        const std::string db = f->Core("db/live.qdb");
        const auto rows = TTestDatabases::PeopleRows(db);
        TTestDatabases::Execute(db, "delete from PEOPLE where ID > 5");
        const std::string victim = f->Inst.Path("outside/victim.txt"), planted = f->WorkFolder() + "/qdbbkp.tmp";
        WriteTextFile(victim, "the user's own file");
        fs::create_directories(f->WorkFolder());
        if (hard) ASSERT_EQ(::link(victim.c_str(), planted.c_str()), 0);
        else ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
        TScriptedUI ui;
        EXPECT_EQ(ErrorOf([&] { Restore(*f); }), "");
        EXPECT_EQ(ReadTextFile(victim), "the user's own file");
        EXPECT_EQ(fs::symlink_status(planted).type(), fs::file_type::not_found);
        EXPECT_EQ(TTestDatabases::PeopleRows(db), rows);
        EXPECT_TRUE(Journals(*f).empty());
    }
}

namespace {

// Counts the presence checks (file or folder) made through it; the next move to FailMoveTo
// fails (once).
class TPresenceCounter : public TFaultPlatform {
public:
    using TFaultPlatform::TFaultPlatform;
    mutable int64_t Checks = 0;
    std::string FailMoveTo;
    bool MoveFile(const std::string& source, const std::string& target) override {
        if (!FailMoveTo.empty() && target == FailMoveTo) {
            FailMoveTo.clear();
            SetLastError(EIO);
            return false;
        }
        return TFaultPlatform::MoveFile(source, target);
    }
    bool RenameIntoFolder(const std::string& source, const std::string& folderPath, const std::string& name,
                          const std::string& folderIdentity, bool replace) override {
        if (!FailMoveTo.empty() && ResolveLinks(ExtractFileDir(FailMoveTo)) == folderPath &&
            ExtractFileName(FailMoveTo) == name) {
            FailMoveTo.clear();
            SetLastError(EIO);
            return false;
        }
        return TFaultPlatform::RenameIntoFolder(source, folderPath, name, folderIdentity, replace);
    }
    bool RenameIntoFolderFrom(int sourceFolder, const std::string& sourceName, const std::string& folderPath,
                              const std::string& name, const std::string& folderIdentity, bool replace) override {
        if (!FailMoveTo.empty() && ResolveLinks(ExtractFileDir(FailMoveTo)) == folderPath &&
            ExtractFileName(FailMoveTo) == name) {
            FailMoveTo.clear();
            SetLastError(EIO);
            return false;
        }
        return TFaultPlatform::RenameIntoFolderFrom(sourceFolder, sourceName, folderPath, name, folderIdentity, replace);
    }
    bool FileExists(const std::string& path) const override {
        ++Checks;
        return TFaultPlatform::FileExists(path);
    }
    bool DirectoryExists(const std::string& path) const override {
        ++Checks;
        return TFaultPlatform::DirectoryExists(path);
    }
    // Every look at a file, folder or link by any of the calls that give what stands at a
    // name (each a system call or more).
    mutable int64_t Looks = 0;
    std::optional<TLook> Look(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::Look(path);
    }
    std::optional<TLook> LookIn(int folder, const std::string& name) const override {
        ++Looks;
        return TFaultPlatform::LookIn(folder, name);
    }
    std::string FileIdentity(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::FileIdentity(path);
    }
    std::string FolderIdentity(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::FolderIdentity(path);
    }
    bool IsSymbolicLink(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::IsSymbolicLink(path);
    }
    std::string ResolveLinks(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::ResolveLinks(path);
    }
    int32_t GetAttributes(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::GetAttributes(path);
    }
    uint32_t GetFileDate(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::GetFileDate(path);
    }
    std::optional<TPermissions> GetPermissions(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::GetPermissions(path);
    }
    std::optional<TTimes> GetTimes(const std::string& path) const override {
        ++Looks;
        return TFaultPlatform::GetTimes(path);
    }
};

} // namespace

// Hundreds of files, each replacing one that exists: every file is extracted and every
// current one moved aside under a name of its own in the one work folder, so the restore
// brings back each file and a rollback at the last of them puts back each original. The
// names cost a bounded number of presence checks per file, not one per file already there.
TEST(Restore, ManyFilesEachGetTheirOwnTemporaryNames) {
    const int count = 300;
    TRestoreFixture f("", [&](TRestoreFixture& fx) {
        for (int i = 0; i < count; ++i)
            fx.Write("db/many/d" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".txt",
                     "file " + std::to_string(i) + " v1");
    });
    auto backedUp = f.Snapshot();
    for (int i = 0; i < count; ++i)
        f.Write("db/many/d" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".txt",
                "file " + std::to_string(i) + " v2, changed after the backup", 1710000000);
    f.ChangeInstallation();
    auto before = f.Snapshot();
    const int64_t files = int64_t(backedUp.size());

    TPresenceCounter counter(Platform());
    TPlatform* old = SetPlatform(&counter);
    std::string error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    ASSERT_EQ(error, "");
    auto after = f.Snapshot();
    EXPECT_EQ(after, backedUp) << Describe(backedUp, after);
    // Probing every name from f0 took some (2 * count)^2 / 2 checks here.
    EXPECT_LT(counter.Checks, 40 * files) << counter.Checks << " presence checks for " << files << " entries";
    // The journal's entries are made durable for many files at once: with a sync before
    // each move and after each creation it took two per file.
    EXPECT_LT(counter.Count(TFaultPlatform::Sync), files / 10)
        << counter.Count(TFaultPlatform::Sync) << " syncs for " << files << " entries";

    // The move of the last of these files into its place fails: everything goes back.
    Apply(f, before);
    TPresenceCounter fault(Platform());
    fault.FailMoveTo = f.Core("db/many/d2/n299.txt");
    old = SetPlatform(&fault);
    error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    EXPECT_TRUE(Contains(error, "Error renaming")) << error;
    after = f.Snapshot();
    EXPECT_EQ(after, before) << error << "\n" << Describe(before, after);
    EXPECT_TRUE(Journals(f).empty());
    EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
}

// Each file is looked at a few times on its way (by name, each look a system call that
// walks the path): the destination checks, what stands at its name, the extracted file
// before its date and permissions go on, and what moved in. A file that replaces another
// takes a few more: the one it replaces before its set-aside. Folders are resolved once.
TEST(Restore, EachFileIsLookedAtAFewTimes) {
    const int count = 300;
    TRestoreFixture f("", [&](TRestoreFixture& fx) {
        for (int i = 0; i < count; ++i)
            fx.Write("db/many/d" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".txt",
                     "file " + std::to_string(i));
    });
    auto backedUp = f.Snapshot();
    const struct {
        const char* Case;
        bool Present;
        int64_t MostPerFile;
    } cases[] = {
        {"none present", false, 8},
        {"every one present", true, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        if (!c.Present) std::filesystem::remove_all(f.Core("db/many"));
        TPresenceCounter counter(Platform());
        TPlatform* old = SetPlatform(&counter);
        std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        ASSERT_EQ(error, "");
        auto after = f.Snapshot();
        EXPECT_EQ(after, backedUp) << Describe(backedUp, after);
        EXPECT_LE(counter.Looks, c.MostPerFile * count) << counter.Looks << " looks for " << count << " files";
    }
}

// A folder the restore makes goes into place holding all of its files, also where they
// are more than one batch of the journal takes; only a folder of more than twice that many
// gets the rest of its files one by one after it.
TEST(Restore, AFolderTheRestoreMakesGoesInWithItsFiles) {
    const struct {
        const char* Case;
        std::vector<int> Folders; // files per folder, in the archive's order
        int Whole;                // folders that must appear whole (the first ones)
        // The moves the restore makes besides those of the fixture's own files: the files of
        // a new folder are extracted into folders of their own of up to 256, the first of
        // which goes into place as the folder, and the others' files move into it first,
        // within one batch.
        int Moves;
    } cases[] = {
        // db/new, d0, and the files of d0's second extraction folder.
        {"one folder of 300 files", {300}, 1, 2 + 44},
        {"two folders of 200 files: the second crosses the batch's size", {200, 200}, 2, 3},
        // d0 goes in with the files of its first two extraction folders (512 steps), the
        // rest moves in one by one.
        {"a folder of 600 files, more than a batch may grow to", {600}, 0, 2 + 256 + 88},
    };
    // The moves of the fixture's own files (the journal's, each file set aside and moved in).
    int fixtureMoves = 0;
    {
        TRestoreFixture f;
        TFaultPlatform watch(Platform());
        TPlatform* old = SetPlatform(&watch);
        const std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        ASSERT_EQ(error, "");
        fixtureMoves = watch.Count(TFaultPlatform::Move);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        TRestoreFixture f("", [&](TRestoreFixture& fx) {
            for (size_t d = 0; d < c.Folders.size(); ++d)
                for (int i = 0; i < c.Folders[d]; ++i)
                    fx.Write("db/new/d" + std::to_string(d) + "/n" + std::to_string(i) + ".txt",
                             "file " + std::to_string(d) + "/" + std::to_string(i));
        });
        const auto backedUp = f.Snapshot();
        std::filesystem::remove_all(f.Core("db/new"));
        // At each operation: the files each folder holds when it is first seen in place.
        std::vector<int> firstSeen(c.Folders.size(), -1);
        TFaultPlatform watch(Platform());
        watch.OnOperation = [&](TFaultPlatform::TKind, int) {
            for (size_t d = 0; d < c.Folders.size(); ++d) {
                const std::string dir = f.Core("db/new/d" + std::to_string(d));
                if (firstSeen[d] >= 0 || !std::filesystem::is_directory(dir)) continue;
                firstSeen[d] = int(std::distance(std::filesystem::directory_iterator(dir),
                                                 std::filesystem::directory_iterator()));
            }
        };
        TPlatform* old = SetPlatform(&watch);
        const std::string error = ErrorOf([&] { Restore(f); });
        SetPlatform(old);
        ASSERT_EQ(error, "");
        const auto after = f.Snapshot();
        EXPECT_EQ(after, backedUp) << Describe(backedUp, after);
        for (int d = 0; d < c.Whole; ++d) EXPECT_EQ(firstSeen[d], c.Folders[d]) << "folder d" << d;
        EXPECT_EQ(watch.Count(TFaultPlatform::Move) - fixtureMoves, c.Moves);
    }
}

// The threads that unpack beside the extraction never take a stop signal: it must reach the
// thread that runs the restore (or wait for it while a database worker runs), never a
// handler the engine has in place for a moment while only a helper would take it.
TEST(Restore, TheUnpackingThreadsLeaveStopSignalsToTheRestore) {
    if (UsableProcessors() < 2) GTEST_SKIP() << "one processor: nothing is unpacked beside";
    TRestoreFixture f("", [](TRestoreFixture& fx) {
        for (int i = 0; i < 40; ++i) fx.Write("db/small/n" + std::to_string(i) + ".txt", "small file " + std::to_string(i));
    });
    const auto before = ThreadsTakingSignal(SIGTERM);
    const int threadsBefore = ThreadCount();
    std::vector<std::string> during;
    bool seen = false;
    TFaultPlatform watch(Platform());
    watch.OnOperation = [&](TFaultPlatform::TKind kind, int) {
        // At a file the extraction writes while its helpers run.
        if (kind != TFaultPlatform::Write || seen || ThreadCount() <= threadsBefore) return;
        seen = true;
        during = ThreadsTakingSignal(SIGTERM);
    };
    TPlatform* old = SetPlatform(&watch);
    const std::string error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(seen) << "no helper thread was running while the files were written";
    for (const auto& tid : during)
        EXPECT_NE(std::find(before.begin(), before.end(), tid), before.end()) << "thread " << tid << " takes SIGTERM";
}

// The extracted files' mode and date changed (a setuid bit, every write bit, another date)
// after the extraction, and so the mode of the folder the extraction made for the files of a
// folder that is not there (a set-group-ID bit, every write bit): whether a file replaces one
// or goes into a folder the restore makes, it goes in with the mode and date it has to have,
// and a folder the restore makes has the mode a folder made now gets.
TEST(Restore, AModeOrDateChangedAfterTheExtractionIsPutRight) {
    TRestoreFixture f;
    const auto backedUp = f.Snapshot();
    f.ChangeInstallation();
    const uint32_t newMode = Platform().NewFileMode() & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const uint32_t newFolderMode = 0777 & ~uint32_t(mask);
    TFaultPlatform fault(Platform());
    bool changed = false;
    fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
        // At the first move, the journal's own: everything is extracted, nothing moved yet.
        if (kind != TFaultPlatform::Move || changed) return;
        changed = true;
        for (const auto& item : std::filesystem::recursive_directory_iterator(f.WorkFolder() + "/corerest")) {
            if (item.is_symlink()) continue;
            const std::string temp = item.path().string();
            if (item.is_directory()) {
                ASSERT_EQ(::chmod(temp.c_str(), 02777), 0);
                continue;
            }
            if (!item.is_regular_file()) continue;
            ASSERT_EQ(::chmod(temp.c_str(), 04777), 0);
            struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), old, 0), 0);
        }
    };
    TPlatform* old = SetPlatform(&fault);
    const std::string error = ErrorOf([&] { Restore(f); });
    SetPlatform(old);
    ASSERT_TRUE(changed);
    ASSERT_EQ(error, "");
    const auto after = f.Snapshot();
    EXPECT_EQ(after, backedUp) << Describe(backedUp, after);
    for (const char* name : {"db/sub/deep/third.txt", "db/main.txt"}) {
        SCOPED_TRACE(name);
        const auto look = Platform().Look(f.Core(name));
        ASSERT_TRUE(look.has_value());
        EXPECT_EQ(look->Permissions.Mode & 07022, newMode & 07022);
        EXPECT_NE(look->Times.ModifyNs, int64_t(978307200) * 1000000000);
    }
    for (const char* name : {"db/sub", "db/sub/deep"}) {
        SCOPED_TRACE(name);
        const auto look = Platform().Look(f.Core(name));
        ASSERT_TRUE(look.has_value());
        EXPECT_EQ(look->Permissions.Mode & 07777, newFolderMode);
    }
}
