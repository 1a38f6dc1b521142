// The backup list: records, its file, refresh, removal, sorting, the rename's move and
// the start-up pass.
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "list/ListTestSupport.h"
#include "list/TBackupFileList.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

namespace {

// Runs a real TBackupFileList against archives made on disk in a test installation, with a
// recording UI that collects message boxes and progress texts. The tests add archives, change or
// delete the files behind the list's back, and then refresh, save or load to see what the records
// become. Persistence is checked by loading the list file into a second list object. The
// installation is declared before the list, so it is set up first and taken down last.
struct ListFixture : ::testing::Test {
    TTestInstall Inst;
    TRecordingUI Ui;
    std::string Backup; // the backup folder
    TBackupFileList List;

    // Backup is declared ahead of List, so it can't be initialized from it; it is filled here,
    // once all members exist.
    void SetUp() override { Backup = List.BackupFolder(); }
    std::string InBackup(const std::string& name) const { return Backup + "/" + name; }
    std::string Comment(size_t r) const { return List.Table().AsString(r, "Comments"); }
};

} // namespace

TEST_F(ListFixture, BackupFolderIsTheDefaultOneInTheDocuments) {
    EXPECT_EQ(Backup, Inst.UserHome() + "/Documents/My Orvane Projects/Backup");
}

TEST_F(ListFixture, AddFileReadsTheHeaderAndFindsTheSameFileAgain) {
    std::string a = MakeArchive(InBackup("a.qkp"), "first", 3 * 1048576);
    List.AddFile(a, false);
    ASSERT_EQ(List.Count(), 1u);
    EXPECT_EQ(List.Current(), 0);
    EXPECT_EQ(List.FileName(0), a);
    EXPECT_FALSE(List.HasError(0));
    EXPECT_FALSE(List.IsParked(0));
    EXPECT_EQ(Comment(0), "first");
    EXPECT_FALSE(List.Table().IsNull(0, "Date"));
    // The field holds megabytes of 1,048,576 bytes, as a fraction: a file of 3,145,728 bytes would
    // give 3.0. Hence the comparison with a tolerance.
    EXPECT_NEAR(List.Table().AsFloat(0, "filesize"), double(Platform().FileSize(a)) / 1048576.0,
                1e-9);
    // The stamp is the file's date cut to 32 bits, so the expected value gets the same cast.
    EXPECT_EQ(List.Table().AsInteger(0, "timestamp"), int32_t(Platform().GetFileDate(a)));

    // The same file again, also by its bare name in the backup folder: no second record,
    // and the record keeps its own keep mark.
    List.AddFile(a, true);
    // A bare name is looked up in the backup folder, so this is the record already listed under
    // its full path.
    List.AddFile("a.qkp", true);
    EXPECT_EQ(List.Count(), 1u);
    EXPECT_FALSE(List.IsParked(0));

    // A missing file raises an exception, unlike the unstorable names further down, for which
    // AddFile returns false.
    try {
        List.AddFile(InBackup("missing.qkp"), true);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "File " + InBackup("missing.qkp") + " does not exist");
    }
    EXPECT_EQ(List.Count(), 1u);

    // A backup written under a name the list cannot keep stays off the list, which can
    // still be saved: a backslash (read back as a folder separator) or a path longer than
    // a stored name.
    std::string longFolder = InBackup("long");
    while (longFolder.size() < 1100) longFolder += "/" + std::string(100, 'l');
    // The folder grows by 101 characters a pass until it has at least 1100, so its path is too
    // long even before the file name. The length is traced because the name itself would swamp the
    // output.
    for (const std::string& odd : {MakeArchive(InBackup("x\\y.qkp"), "backslash", 10),
                                   MakeArchive(longFolder + "/long.qkp", "long", 10)}) {
        SCOPED_TRACE(odd.size());
        EXPECT_FALSE(List.AddFile(odd, true));
        EXPECT_EQ(List.Count(), 1u);
        // A refused file must not move the current record either.
        EXPECT_EQ(List.Current(), 0);
    }
    ASSERT_NO_THROW(List.SaveFileList());
}

TEST_F(ListFixture, RefreshMarksMissingAndDamagedArchivesInvalid) {
    std::string gone = MakeArchive(InBackup("gone.qkp"), "gone");
    std::string bad = MakeArchive(InBackup("bad.qkp"), "bad");
    List.AddFile(gone, true);
    List.AddFile(bad, true);
    // Record 0 loses its file and record 1 keeps a file with unusable content; the two kinds of
    // failure leave different fields filled.
    std::filesystem::remove(gone);
    WriteTextFile(bad, "not an archive at all, but long enough to be read as one maybe");
    List.RefreshAllFiles();
    EXPECT_TRUE(List.HasError(0));
    EXPECT_TRUE(List.Table().IsNull(0, "Date"));
    EXPECT_TRUE(List.Table().IsNull(0, "filesize"));
    EXPECT_EQ(Comment(0), "Backup file does not exist");
    // With no file to take a date from, the stamp becomes -1, while Date and filesize become null.
    EXPECT_EQ(List.Table().AsInteger(0, "timestamp"), -1);
    // A damaged archive keeps its size; the message names no path.
    EXPECT_TRUE(List.HasError(1));
    EXPECT_FALSE(List.Table().IsNull(1, "filesize"));
    EXPECT_EQ(Comment(1), "Not valid Orvane backup file");
    // One progress text covers the whole refresh, however many records it has, and the two AddFile
    // calls add none.
    EXPECT_EQ(Ui.Progress, std::vector<std::string>{"Refreshing file information..."});
}

TEST_F(ListFixture, TotalSizeText) {
    struct Case {
        double Total;
        const char* Text;
    } cases[] = {
        {0.0, ""}, {1.5 + 2.25, "3.750 Mb"}, {0.0004, "0.000 Mb"}, {1234.56789, "1234.568 Mb"}};
    // Only a total of zero gives an empty text: 0.0004 rounds to "0.000 Mb" but is still shown,
    // and 1234.56789 is rounded up to 1234.568.
    for (const auto& c : cases)
        EXPECT_EQ(TBackupFileList::TotalSizeText(c.Total), c.Text) << c.Total;

    // A text the list would not produce, so that a callback that never ran is noticed.
    std::string footer = "unset";
    List.OnTotalSizeChanged = [&](const std::string& t) { footer = t; };
    List.AddFile(MakeArchive(InBackup("a.qkp"), "a"), true);
    EXPECT_EQ(footer, TBackupFileList::TotalSizeText(List.TotalSize()));
    EXPECT_NE(footer, "");
    List.Clear();
    // Clear reports the new total as well; without that the footer would go on showing the size of
    // removed records.
    EXPECT_EQ(footer, "");
}

TEST_F(ListFixture, RemoveInvalidAndClearSaveTheList) {
    for (const char* n : {"a.qkp", "b.qkp", "c.qkp"})
        List.AddFile(MakeArchive(InBackup(n), n), true);
    std::filesystem::remove(InBackup("b.qkp"));
    std::filesystem::remove(InBackup("c.qkp")); // the last record is invalid too
    // The refresh marks b and c as invalid. They are neighbours at the end of the list, which
    // catches a removal loop that skips the record after a deleted one or runs past the end.
    List.RefreshAllFiles();
    List.RemoveInvalid();
    ASSERT_EQ(List.Count(), 1u);
    EXPECT_EQ(List.FileName(0), InBackup("a.qkp"));
    // Nothing here calls SaveFileList, so a second list finding one record shows that
    // RemoveInvalid saved by itself.
    TBackupFileList again;
    again.LoadFileList(TBackupFileList::ListFilePath());
    EXPECT_EQ(again.Count(), 1u);

    // Only invalid records: the list ends empty.
    std::filesystem::remove(InBackup("a.qkp"));
    List.RefreshAllFiles();
    List.RemoveInvalid();
    EXPECT_EQ(List.Count(), 0u);

    List.AddFile(MakeArchive(InBackup("d.qkp"), "d"), true);
    List.AddFile(MakeArchive(InBackup("e.qkp"), "e"), true);
    List.SetCurrent(0);
    List.RemoveCurrent();
    EXPECT_EQ(List.Count(), 1u);
    EXPECT_TRUE(Platform().FileExists(InBackup("d.qkp"))); // the archive stays on disk
    List.Clear();
    // The same object is loaded again: loading replaces its earlier record instead of adding to
    // it.
    again.LoadFileList(TBackupFileList::ListFilePath());
    EXPECT_EQ(again.Count(), 0u);
}

TEST_F(ListFixture, ListFileRoundTrip) {
    List.AddFile(MakeArchive(InBackup("a.qkp"), "with comment"), true);
    // The second record differs from the first in folder, comment and keep mark, so a field that
    // was lost or taken from the wrong record shows up.
    List.AddFile(MakeArchive(Inst.Path("elsewhere/b.qkp"), ""), false);
    List.SaveFileList();
    TBackupFileList loaded;
    loaded.LoadFileList(TBackupFileList::ListFilePath());
    ASSERT_EQ(loaded.Count(), 2u);
    // Goes through RecordFields, so a field added to the record later is compared without a change
    // here.
    for (size_t r = 0; r < 2; ++r)
        for (const auto& f : TBackupFileList::RecordFields())
            EXPECT_EQ(loaded.Table().Value(r, f.Name), List.Table().Value(r, f.Name)) << f.Name;
}

TEST_F(ListFixture, OlderListWithoutKeepMarkLoadsWithEveryRecordKept) {
    std::string a = MakeArchive(InBackup("a.qkp"), "a");
    std::string b = MakeArchive(InBackup("b.qkp"), "b");
    // An older list: no "park", another field order, and a field this version lacks.
    TMemTable old({{"FileName", TFieldType::String, 260},
                   {"Comments", TFieldType::Memo, 0},
                   {"Obsolete", TFieldType::Integer, 0},
                   {"Error", TFieldType::Boolean, 0},
                   {"timestamp", TFieldType::Integer, 0}});
    // Each record carries a comment that differs from its archive's, so the comments checked below
    // can only come from reading the archives again.
    for (const auto& name : {a, b}) {
        size_t r = old.Append();
        old.SetValue(r, "FileName", name);
        old.SetValue(r, "Comments", "stale");
        old.SetValue(r, "Obsolete", 7);
        old.SetValue(r, "Error", false);
        old.SetValue(r, "timestamp", 12345); // differs from the file: refreshed at start
    }
    old.SaveToFile(TBackupFileList::ListFilePath());

    List.LoadAtStartup();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(Ui.Boxes.empty()) << Ui.Boxes.front();
    ASSERT_EQ(List.Count(), 2u);
    for (size_t r = 0; r < 2; ++r) {
        // A record without the "park" field counts as kept; reading the absent field as false
        // would drop the mark from each record of an older list.
        EXPECT_TRUE(List.IsParked(r));
        EXPECT_FALSE(List.HasError(r));
    }
    EXPECT_EQ(Comment(0), "a");
    EXPECT_EQ(Comment(1), "b");
    EXPECT_EQ(List.Current(), 0);
}

TEST_F(ListFixture, StartupPassReadsOnlyChangedArchives) {
    List.AddFile(MakeArchive(InBackup("a.qkp"), "a"), false);
    List.SaveFileList();
    // Unchanged stamp: the stored comment is trusted, not re-read.
    TMemTable stored;
    // Changes the comment in the list file only. The archive still says "a" and its stamp still
    // matches, so "cached" survives only if the start-up pass leaves the archive unread.
    stored.LoadFromFile(TBackupFileList::ListFilePath());
    stored.SetValue(0, "Comments", "cached");
    stored.SaveToFile(TBackupFileList::ListFilePath());
    TBackupFileList l2;
    l2.LoadAtStartup();
    EXPECT_EQ(l2.Table().AsString(0, "Comments"), "cached");
    // A stored false stays false; the default of true is for lists that lack the field.
    EXPECT_FALSE(l2.IsParked(0));
}

TEST_F(ListFixture, DamagedListFileIsReportedKeptAsideAndTheListStartsEmpty) {
    const std::string listFile = TBackupFileList::ListFilePath();
    WriteTextFile(listFile, "TPF0 this is not a table");
    // Opened before loading, because the messages checked at the end are written during the
    // start-up pass.
    OpenLogFile();
    List.LoadAtStartup();
    ASSERT_EQ(Ui.Boxes.size(), 1u);
    // rfind with start position 0 tests for a prefix; the rest of the message, the cause, is left
    // open.
    EXPECT_EQ(Ui.Boxes[0].rfind("Safekeep Error: Error loading file list: ", 0), 0u) << Ui.Boxes[0];
    EXPECT_EQ(List.Count(), 0u);
    // The program goes on: the list works, and saving it does not destroy the damaged one.
    List.AddFile(MakeArchive(InBackup("a.qkp"), "a"), false);
    EXPECT_EQ(List.Count(), 1u);
    // This save writes to the path where the damaged file was, so the old content survives only
    // because it was set aside first.
    List.SaveAtExit();
    EXPECT_EQ(ReadTextFile(listFile + ".damaged"), "TPF0 this is not a table");

    // Damaged again: the first kept copy stays, the second gets a name of its own.
    WriteTextFile(listFile, "second damage");
    // Stands for the next program start, with the name ".damaged" already taken. Reusing that name
    // would destroy the first copy.
    TBackupFileList again;
    again.LoadAtStartup();
    again.SaveAtExit();
    CloseLogFile();
    EXPECT_EQ(ReadTextFile(listFile + ".damaged"), "TPF0 this is not a table");
    EXPECT_EQ(ReadTextFile(listFile + ".damaged-2"), "second damage");
    const std::string log = ReadTextFile(Inst.LogFile());
    EXPECT_TRUE(Contains(log, "Error loading file list: "));
    EXPECT_TRUE(Contains(log, "The unreadable list " + listFile + " was kept as " + listFile + ".damaged-2")) << log;
}

TEST_F(ListFixture, FirstStartScansTheBackupFolderWithSubfolders) {
    MakeArchive(InBackup("top.qkp"), "top");
    MakeArchive(InBackup("2024/jan/deep.qkp"), "deep");
    WriteTextFile(InBackup("2024/notes.txt"), "not an archive");
    // No list file has been saved in this installation, which is what makes the start-up pass scan
    // the folder.
    List.LoadAtStartup();
    ASSERT_EQ(List.Count(), 2u);
    std::vector<std::string> names = {List.FileName(0), List.FileName(1)};
    // The order in which a scan meets folders is not fixed, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{InBackup("2024/jan/deep.qkp"), InBackup("top.qkp")}));
    EXPECT_TRUE(List.IsParked(0));
    EXPECT_TRUE(List.IsParked(1));
}

TEST_F(ListFixture, SortExpressionAndSorting) {
    // Keys are joined by semicolons in the order given, the first being the main one; ":D" marks a
    // descending key and an ascending key gets no suffix.
    EXPECT_EQ(TBackupFileList::SortExpression({{"Date", true}, {"FileName", false}}),
              "Date:D;FileName");
    EXPECT_EQ(TBackupFileList::SortExpression({{"FileName", false}, {"Date", true}}),
              "FileName;Date:D");
    EXPECT_EQ(TBackupFileList::SortExpression({}), "");

    for (const char* n : {"b.qkp", "c.qkp", "a.qkp"})
        List.AddFile(MakeArchive(InBackup(n), n), true);
    List.SetCurrent(1); // c.qkp
    List.SortBy("FileName:D");
    EXPECT_EQ(List.FileName(0), InBackup("c.qkp"));
    EXPECT_EQ(List.FileName(2), InBackup("a.qkp"));
    // The current record is followed by its content, not its position: c.qkp was at index 1 and is
    // at index 0 after the descending sort c, b, a.
    EXPECT_EQ(List.FileName(static_cast<size_t>(List.Current())), InBackup("c.qkp"));
    // Each comment equals the bare file name, so sorting by comment puts a.qkp first.
    List.SortBy("Comments;FileName");
    EXPECT_EQ(List.FileName(0), InBackup("a.qkp"));
}

TEST_F(ListFixture, MoveOfTheRename) {
    std::string a = MakeArchive(Inst.Path("outside/a.qkp"), "a");
    List.AddFile(a, true);
    // Same path: nothing changes.
    EXPECT_FALSE(List.MoveCurrentFileTo(a));
    EXPECT_TRUE(Platform().FileExists(a));
    // Into the backup folder: the bare name is stored.
    EXPECT_TRUE(List.MoveCurrentFileTo(InBackup("renamed.qkp")));
    EXPECT_EQ(List.FileName(0), "renamed.qkp");
    EXPECT_TRUE(Platform().FileExists(InBackup("renamed.qkp")));
    EXPECT_FALSE(Platform().FileExists(a));
    // The record now holds a bare name, and the refresh must find the file in the backup folder;
    // otherwise it would be marked invalid.
    List.RefreshCurrentFile();
    EXPECT_FALSE(List.HasError(0));
    // Elsewhere: the full path.
    std::string other = Inst.Path("other/x.qkp");
    // The target folder is created by the test beforehand; the archive is then moved into it.
    std::filesystem::create_directories(Inst.Path("other"));
    EXPECT_TRUE(List.MoveCurrentFileTo(other));
    EXPECT_EQ(List.FileName(0), other);

    // A failing move leaves the record and the file alone and raises the system's text.
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    fault.FailAt(TFaultPlatform::Move, 1, 13 /* EACCES */);
    std::string error;
    // The exception is caught here and checked later. If it left the test, the global platform
    // would keep pointing at the local fault object.
    try {
        List.MoveCurrentFileTo(InBackup("y.qkp"));
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A move the system reports as cancelled ends silently.
    fault.FailAt(TFaultPlatform::Move, 1, ErrorCancelled);
    bool moved = List.MoveCurrentFileTo(InBackup("z.qkp"));
    // The real platform is put back before the checks, so the file test below asks the disk
    // directly.
    SetPlatform(old);
    EXPECT_EQ(error, "Permission denied");
    EXPECT_FALSE(moved);
    EXPECT_EQ(List.FileName(0), other);
    EXPECT_TRUE(Platform().FileExists(other));
}

TEST_F(ListFixture, MissingInstallationFailsTheOperations) {
    List.AddFile(MakeArchive(InBackup("a.qkp"), "a"), true);
    // Keeps the section but leaves it without values, after the archive was listed normally. The
    // refresh must therefore look the installation up again and fail, not go on with what it knew
    // when the file was added.
    WriteTextFile(Inst.Registry(), "[Software\\Orvane\\Core]\n");
    try {
        List.RefreshCurrentFile();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Required Orvane registry value not found");
    }
}
