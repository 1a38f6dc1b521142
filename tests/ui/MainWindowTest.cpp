// The main window driven as a user drives it, on the real engine and the sample
// installation; dialogs are answered through the dialog hook.
#include "UiTestSupport.h"

#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "list/TBackupFileList.h"
#include "platform/TPlatform.h"
#include "restore/ArchiveExtraction.h"
#include "scripts/TBackupRun.h"
#include "support/TSampleInstall.h"
#include "support/TArchiveContents.h"
#include "support/TTestInstall.h"
#include "ui/TBackupListModel.h"
#include "ui/TProgressWindow.h"
#include "ui/TQtUI.h"
#include "ui/TfrmDBMMainForm.h"
#include "ui/TfrmMakeBackup.h"
#include "ui/TfrmPasswordRequest.h"
#include "support/TestHelpers.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>

namespace {

// Derives the folder from the core path with the program's own functions, so the paths expected by
// the tests follow the same rule as the window's.
std::string BackupFolderOf(const TTestInstall& inst) {
    return GetDefaultBackupDir(GetPathRelativeTo(inst.Core(), "db"));
}

// Goes through the display role, so it returns the formatted text the grid shows rather than the
// stored value.
std::string Cell(TfrmDBMMainForm& w, int row, int column) {
    return w.Model()->data(w.Model()->index(row, column), Qt::DisplayRole).toString().toStdString();
}

// Relies on the log growing at its end. A progress line that is replaced in place is also the last
// block.
std::string LastLogLine(TfrmDBMMainForm& w) { return w.mLog->document()->lastBlock().text().toStdString(); }

// A step for the make-backup dialog: the name, comment and password typed, then OK.
TDialogScript::TStep FillMakeBackup(const std::string& name, const std::string& comment, const std::string& password) {
    // The texts are captured by value because the step runs later, when the arguments of this call
    // may be gone. A dialog of the wrong type is recorded as a failure and dismissed, so that the
    // modal loop ends and the test can go on.
    return [=](QDialog* d) {
        auto* dlg = qobject_cast<TfrmMakeBackup*>(d);
        if (!dlg) {
            ADD_FAILURE() << "expected the make-backup dialog, got " << Describe(d);
            return d->done(QDialog::Rejected);
        }
        dlg->edFileName->setText(QString::fromStdString(name));
        dlg->mComments->setPlainText(QString::fromStdString(comment));
        // An empty password leaves the box unticked, which makes an unprotected archive without
        // the warning about an empty password.
        dlg->cbUsePassword->setChecked(!password.empty());
        dlg->edPassword->setText(QString::fromStdString(password));
        dlg->edPassword2->setText(QString::fromStdString(password));
        dlg->btnOk->click();
    };
}

// Works like FillMakeBackup for the password request. It answers one request only; a test that
// expects to be asked again queues one step per attempt.
TDialogScript::TStep TypePassword(const std::string& password) {
    return [=](QDialog* d) {
        auto* dlg = qobject_cast<TfrmPasswordRequest*>(d);
        if (!dlg) {
            ADD_FAILURE() << "expected the password request, got " << Describe(d);
            return d->done(QDialog::Rejected);
        }
        dlg->edPassword->setText(QString::fromStdString(password));
        dlg->btnOk->click();
    };
}

// Writes a stored list of records (name, OLE date) whose archives do not exist, so the
// start-up pass leaves them as they are.
void WriteList(const std::vector<std::pair<std::string, double>>& records) {
    // Has to run before the window is created, because the window takes up the stored list while
    // it is being constructed. The comment is built from the name, so each record can be told
    // apart.
    TMemTable t(TBackupFileList::RecordFields());
    for (const auto& [name, date] : records) {
        size_t r = t.Append();
        t.SetValue(r, "FileName", name);
        t.SetValue(r, "Date", date);
        t.SetValue(r, "Comments", "comment of " + name);
        t.SetValue(r, "Error", false);
        t.SetValue(r, "timestamp", int64_t(-1));
        t.SetValue(r, "filesize", 1.5);
        t.SetValue(r, "park", true);
    }
    t.SaveToFile(TBackupFileList::ListFilePath());
}

// GoogleTest makes a new fixture for each test, and so a new installation. A window created in a
// test body is destroyed before ui, which is given a pointer to it as owner, and before inst,
// which keeps the environment redirected until both are gone.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() { TestApp(); }
    TTestInstall inst;
    TQtUI ui;
};

} // namespace

TEST_F(MainWindowTest, BackupThroughTheDialogWithAPasswordIsListed) {
    TSampleInstall s(inst, 20);
    TDialogScript script;
    TfrmDBMMainForm w;
    ui.SetOwner(&w);
    w.show();
    std::string done;
    // The answers are queued before the action starts, since trigger() does not return until the
    // dialogs are answered and the backup has ended. The checks after it therefore need no
    // waiting.
    script.Then(FillMakeBackup("monthly.qkp", "Before the upgrade\nsecond line", "s3cret"))
        .ThenBox(QMessageBox::Ok, &done);
    w.aBackup->trigger();

    const std::string archive = BackupFolderOf(inst) + "/monthly.qkp";
    EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front();
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(done, "Backup file " + archive + " successfully created");
    // Stops the test here when the count is wrong, because the checks below read row 0.
    ASSERT_EQ(w.List().Count(), 1u);
    EXPECT_EQ(Cell(w, 0, TBackupListModel::colFileName), "monthly.qkp");
    // Stored with CR LF like every comment; the grid shows it on one line.
    EXPECT_EQ(w.List().Table().AsString(0, "Comments"), "Before the upgrade\r\nsecond line");
    EXPECT_EQ(Cell(w, 0, TBackupListModel::colComments), "Before the upgrade second line");
    EXPECT_TRUE(Contains(Cell(w, 0, TBackupListModel::colFileSize), " Mb"));
    EXPECT_FALSE(Cell(w, 0, TBackupListModel::colDate).empty());
    // The park column is a check box, so its state comes from the check state role. A newly made
    // archive is expected to be ticked.
    EXPECT_EQ(w.Model()->data(w.Model()->index(0, TBackupListModel::colPark), Qt::CheckStateRole).toInt(),
              int(Qt::Checked));
    EXPECT_FALSE(w.TotalText().isEmpty());
    EXPECT_TRUE(IsBackupCrypted(archive));
    EXPECT_TRUE(Contains(w.mLog->toPlainText().toStdString(), ": Backup started"));
    // The window must be usable again once the final box is closed: not busy, and with restoring
    // possible for the new archive.
    EXPECT_FALSE(w.Busy());
    EXPECT_TRUE(w.aRestore->isEnabled());
}

TEST_F(MainWindowTest, RestoreAsksForThePasswordUntilItIsRight) {
    TSampleInstall s(inst, 20);
    const std::string archive = BackupFolderOf(inst) + "/protected.qkp";
    {
        // The archive is made directly by the backup script and not through the window, so the
        // window has never seen its password and has to ask for it.
        TOperationHost host;
        RunBackupScript(s.BackupScript, true, "protected", host.StatusEvent(), host.PackProgressEvent(),
                        host.FileProgressEvent(), "right", archive, 0, true);
    }
    const std::string original = ReadTextFile(s.PlainFiles.at(0));
    // Makes the restore visible. If the file still had its original text, the comparison at the
    // end would pass even when nothing had been restored.
    WriteTextFile(s.PlainFiles.at(0), "changed after the backup");

    TDialogScript script;
    TfrmDBMMainForm w;
    ui.SetOwner(&w);
    // The list is changed behind the model's back, so the model is told before and after;
    // otherwise the grid could work with outdated rows.
    w.Model()->BeginChange();
    w.List().AddFile(archive, true);
    w.Model()->EndChange();
    std::string confirm, refused, done;
    // The expected course is the question, a wrong password, its refusal, a second request and the
    // final message. The refusal must lead back to the password request and not end the restore,
    // or the last two steps would be left over.
    script.ThenBox(QMessageBox::Yes, &confirm)
        .Then(TypePassword("wrong"))
        .ThenBox(QMessageBox::Ok, &refused)
        .Then(TypePassword("right"))
        .ThenBox(QMessageBox::Ok, &done);
    w.aRestore->trigger();

    EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front();
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(Contains(confirm, "You are about to restore from backup file " + archive)) << confirm;
    EXPECT_TRUE(Contains(confirm, "(protected)\n\nAll your current files will be replaced. Proceed?")) << confirm;
    EXPECT_EQ(refused, "Backup file is corrupted or incorrect password used");
    EXPECT_EQ(done, "Restore process completed");
    EXPECT_EQ(ReadTextFile(s.PlainFiles.at(0)), original);
    // The password that worked must not stay in the window after the restore has ended.
    EXPECT_TRUE(w.FCachedPassword.empty());
}

TEST_F(MainWindowTest, CancelDuringABackupKeepsThePreviousArchive) {
    TSampleInstall s(inst, 20);
    const std::string archive = BackupFolderOf(inst) + "/keep.qkp";
    // The file at the target name gets a known content, which is compared in full after the
    // cancelled backup.
    WriteTextFile(archive, PreviousArchive);
    TDialogScript script;
    TfrmDBMMainForm w;
    ui.SetOwner(&w);
    w.show();
    int cancels = 0;
    // Looks for a progress window with a Cancel button and, while there is none, posts itself
    // again with a zero timer, so it tries anew each time events are processed. It is a
    // std::function because it has to refer to itself. After the click it posts nothing more, so
    // nothing refers to these local variables once the test has returned.
    std::function<void()> pressCancel = [&] {
        TProgressWindow* p = ui.CurrentProgressWindow();
        if (p && p->CancelButton()) {
            ++cancels;
            p->CancelButton()->click();
        } else {
            QTimer::singleShot(0, pressCancel);
        }
    };
    std::string replace;
    // The replace question needs a step of its own: the timer must be armed before Yes is clicked,
    // because that click lets the backup start and the test body gets control back only when it is
    // over.
    script.Then(FillMakeBackup("keep.qkp", "", "")).Then([&](QDialog* d) {
        replace = BoxText(d);
        // Cancel is pressed as soon as the operation lets events through.
        QTimer::singleShot(0, pressCancel);
        qobject_cast<QMessageBox*>(d)->button(QMessageBox::Yes)->click();
    });
    w.aBackup->trigger();

    EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front(); // no error box
    EXPECT_EQ(replace, "File " + archive + " already exists. Replace it?");
    // One click proves that the operation was interrupted while its progress window was up. With
    // none, the backup could have ended before Cancel was reached.
    EXPECT_EQ(cancels, 1);
    // The old archive must survive byte for byte although replacing it was agreed to: a cancelled
    // backup may not touch the existing file.
    EXPECT_EQ(ReadTextFile(archive), PreviousArchive);
    EXPECT_TRUE(Contains(LastLogLine(w), ": Aborted by user")) << LastLogLine(w);
    // The window opens the log pane after an abort, so the user sees why there is no new archive;
    // no message box is expected.
    EXPECT_TRUE(w.LogShown());
    EXPECT_FALSE(w.Busy());
    EXPECT_EQ(ui.CurrentProgressWindow(), nullptr);
}

TEST_F(MainWindowTest, ActionsFollowTheListAndTheSelection) {
    const std::string folder = BackupFolderOf(inst);
    // The trace prints these as numbers in this order, so a failure under 1 belongs to Missing.
    enum TCase { Empty, Missing, Valid, Busy };
    // Which actions are on: restore-side, list-side, always.
    struct TExpect {
        bool Restore, ListSide, Other;
    };
    const std::map<TCase, TExpect> cases = {{Empty, {false, false, true}},
                                            {Missing, {false, true, true}},
                                            {Valid, {true, true, true}},
                                            {Busy, {false, false, false}}};
    for (const auto& [which, expect] : cases) {
        SCOPED_TRACE(int(which));
        // All cases share one installation. A list or archive left by the case before would put
        // records into the new window and change which actions are on.
        Platform().DeleteFile(TBackupFileList::ListFilePath());
        Platform().DeleteFile(folder + "/gone.qkp");
        Platform().DeleteFile(folder + "/valid.qkp");
        // The record is made and saved while the archive exists, and only then is the archive
        // deleted. The window created below so finds a stored record without its file and marks it
        // as an error. The inner block ends the temporary list before the window opens the same
        // file.
        if (which == Missing) {
            CopySampleArchive(folder + "/gone.qkp");
            {
                TBackupFileList list;
                list.AddFile(folder + "/gone.qkp", true);
                list.SaveFileList();
            }
            Platform().DeleteFile(folder + "/gone.qkp");
        }
        // No list is stored here: the window picks up the archive by itself at start-up, and the
        // restore actions are on because of it.
        if (which == Valid || which == Busy) CopySampleArchive(folder + "/valid.qkp");
        TDialogScript script;
        TfrmDBMMainForm w;
        // Stands in for a running operation. Busy has the same archive as Valid, so the difference
        // in the actions comes from this call alone.
        if (which == Busy) w.SetActionsEnabled(false);
        if (which == Missing) {
            ASSERT_EQ(w.List().Count(), 1u);
            EXPECT_TRUE(w.List().HasError(0));
            EXPECT_EQ(w.List().Table().AsString(0, "Comments"), "Backup file does not exist");
        }
        for (QAction* a : {w.aRestore, w.aCheckBackup, w.aShowContents})
            EXPECT_EQ(a->isEnabled(), expect.Restore) << a->objectName().toStdString();
        for (QAction* a : {w.aRefreshFile, w.aRefreshAll, w.aRemoveFile, w.aRemoveInvalid, w.aClear})
            EXPECT_EQ(a->isEnabled(), expect.ListSide) << a->objectName().toStdString();
        for (QAction* a : {w.aBackup, w.aValidate, w.aRestoreEmpty, w.aScanForFiles})
            EXPECT_EQ(a->isEnabled(), expect.Other) << a->objectName().toStdString();
        EXPECT_EQ(w.btnFile->isEnabled(), expect.Other);
        EXPECT_EQ(w.dbgGrid->isEnabled(), which != Busy);
        EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front();
        if (which == Missing) {
            // Removing the invalid records lets events through; meanwhile nothing else runs.
            bool offMeanwhile = false;
            // The zero timer fires only if aRemoveInvalidExecute processes events, so the flag
            // also proves that it does. Passing the window as context cancels the timer should the
            // window go first.
            QTimer::singleShot(0, &w, [&] { offMeanwhile = !w.aClear->isEnabled() && !w.dbgGrid->isEnabled(); });
            w.aRemoveInvalidExecute();
            EXPECT_TRUE(offMeanwhile);
            EXPECT_EQ(w.List().Count(), 0u);
            EXPECT_FALSE(w.aRemoveInvalid->isEnabled());
        }
        // Closing is refused while an operation runs.
        w.show();
        // close() returns false when the window refuses the close event, which is expected for
        // Busy alone.
        EXPECT_EQ(w.close(), which != Busy);
    }
}

TEST_F(MainWindowTest, SortsByTwoColumns) {
    // OLE dates count days, with the time as the fraction: .25 is 06:00 and .5 is 12:00. Two
    // records share day1, so their order depends on the second sort column.
    const double day1 = 46000.25, day2 = 46001.5;
    WriteList({{"b.qkp", day1}, {"c.qkp", day2}, {"a.qkp", day1}});
    TfrmDBMMainForm w;
    // Row 2 is a.qkp because the window keeps the stored order until a column is clicked.
    w.SelectRecord(2); // a.qkp
    TBackupListModel& m = *w.Model();
    // The comment column does not sort.
    EXPECT_FALSE(m.SortClick(TBackupListModel::colComments, false));
    EXPECT_TRUE(m.SortClick(TBackupListModel::colDate, false));
    EXPECT_TRUE(m.SortClick(TBackupListModel::colDate, false)); // again: the other way
    // The last argument adds the column behind the existing sort column instead of replacing it.
    // With false, a click on the current column turns its direction round, as the second click on
    // the date does.
    EXPECT_TRUE(m.SortClick(TBackupListModel::colFileName, true));
    EXPECT_EQ(TBackupFileList::SortExpression(m.SortMarkers()), "Date:D;FileName");
    std::vector<std::string> order;
    for (int r = 0; r < m.rowCount(); ++r) order.push_back(Cell(w, r, TBackupListModel::colFileName));
    // The date runs downwards, so c.qkp with the later day2 comes first. The other two tie on day1
    // and are put in order by name, upwards: a.qkp, then b.qkp.
    EXPECT_EQ(order, (std::vector<std::string>{"c.qkp", "a.qkp", "b.qkp"}));
    // The header shows the direction as a triangle followed by the column's rank in the sort. The
    // escape takes exactly four hex digits, so the 1 after it is a character of its own.
    EXPECT_EQ(m.headerData(TBackupListModel::colDate, Qt::Horizontal, Qt::DisplayRole).toString(),
              QString::fromUtf8("Created \u25BC1"));
    EXPECT_EQ(m.headerData(TBackupListModel::colFileName, Qt::Horizontal, Qt::DisplayRole).toString(),
              QString::fromUtf8("File name \u25B22"));
    // The selected archive stays selected.
    EXPECT_EQ(w.List().FileName(size_t(w.List().Current())), "a.qkp");
    // The selection goes with the record and not with the row: a.qkp has moved from row 2 to row
    // 1, and the list and the grid must agree on that.
    EXPECT_EQ(w.dbgGrid->currentIndex().row(), w.List().Current());
}

TEST_F(MainWindowTest, RenameInPlaceRefusesAnExistingName) {
    const std::string folder = BackupFolderOf(inst);
    CopySampleArchive(folder + "/a.qkp");
    CopySampleArchive(folder + "/b.qkp");
    const std::string emptyData = inst.Core() + "/db/backup/ovemptydb.qkp";
    Platform().ForceDirectories(inst.Core() + "/db/backup");
    CopySampleArchive(emptyData);
    TDialogScript script;
    TfrmDBMMainForm w;
    w.Model()->BeginChange();
    w.List().AddFile(folder + "/a.qkp", true);
    w.List().AddFile(folder + "/b.qkp", true);
    w.Model()->EndChange();
    // The row is looked up by full path, although the list keeps bare names for this folder. The
    // check below matters because the row is later converted to size_t, where -1 would become a
    // huge index.
    const int rowA = w.List().FindExact(folder + "/a.qkp");
    ASSERT_GE(rowA, 0);
    struct TCase {
        std::string Typed;
        bool Renamed;
        std::string Box; // the error box, "" for none
    };
    // The cases share one window and one file, so their order counts: the first four must leave
    // a.qkp in place, and the rename that succeeds comes last. Blanks and the unchanged name are
    // turned down without a box.
    const std::vector<TCase> cases = {
        {"b.qkp", false, "File " + folder + "/b.qkp already exists"},
        {emptyData, false, "Saving backup file under current filename is not allowed"},
        {"   ", false, ""},
        {"a.qkp", false, ""},
        {"renamed.qkp", true, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Typed);
        std::string box;
        // A box is queued only where one is expected, so that an extra one ends up in Unexpected.
        // The box opens and closes inside setData, which is why a pointer to a local text is
        // enough.
        if (!c.Box.empty()) script.ThenBox(QMessageBox::Ok, &box);
        // An edit in the grid reaches the model through this same call with the edit role; false
        // means that the name was not taken.
        EXPECT_EQ(w.Model()->setData(w.Model()->index(rowA, TBackupListModel::colFileName),
                                     QString::fromStdString(c.Typed), Qt::EditRole),
                  c.Renamed);
        EXPECT_EQ(box, c.Box);
        EXPECT_TRUE(script.Finished());
    }
    EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front();
    EXPECT_TRUE(PathExists(folder + "/b.qkp"));
    EXPECT_TRUE(PathExists(folder + "/renamed.qkp"));
    EXPECT_FALSE(PathExists(folder + "/a.qkp"));
    // In the backup folder the list keeps the bare name.
    EXPECT_EQ(w.List().FileName(size_t(rowA)), "renamed.qkp");
}

TEST_F(MainWindowTest, CallbacksFeedTheLogPaneAndTheProgressWindow) {
    TfrmDBMMainForm w;
    // Starts as true so that the check after OnStatus proves the callback writes the flag and does
    // not just leave it alone.
    bool abort = true;
    w.ShowLog(false);
    // This text becomes the start of the progress lines below: OnPackProgress gets only numbers
    // and puts them behind the last status.
    w.OnStatus(false, abort, "Orvane tables: users.qmt", false);
    EXPECT_FALSE(abort);
    EXPECT_FALSE(w.LogShown());
    const int lines = w.mLog->document()->blockCount();
    // The counts are out of 8. The halves go to the even neighbour: 1 of 8 is 12.5 and shows as
    // 12, 3 of 8 is 37.5 and shows as 38, and 4 of 8 is exactly 50.
    for (auto [done, percent] : {std::pair{1, "12"}, {3, "38"}, {4, "50"}}) {
        w.OnPackProgress(done, 8, abort);
        EXPECT_TRUE(Contains(LastLogLine(w), ": Orvane tables: users.qmt - " + std::string(percent) + "%"))
            << LastLogLine(w);
        EXPECT_EQ(w.mLog->document()->blockCount(), lines); // replaced, not added
    }
    // A status with the error flag opens the collapsed pane.
    w.OnStatus(false, abort, "Error validating", true);
    EXPECT_TRUE(w.LogShown());
    // The file counter below the caption, and the bare caption at the end.
    w.FProgressCaption = "Creating backup file... Please wait.";
    // The caption is set first, because the window's text is built from it, here and in each later
    // file counter.
    w.ShowProgress(true);
    w.OnFileProgress(3, 8, w.FProgress);
    EXPECT_EQ(ui.ProgressWindow(w.FProgress)->Text().toStdString(),
              "Creating backup file... Please wait.\nProcessing file 3 of 8");
    // Negative numbers mean that there is no file to count, so the counter line goes away and the
    // caption stays.
    w.OnFileProgress(-1, -1, w.FProgress);
    EXPECT_EQ(ui.ProgressWindow(w.FProgress)->Text().toStdString(), "Creating backup file... Please wait.");
    // Cancel: the text changes, the button greys, the flag reaches the next callback.
    ui.ProgressWindow(w.FProgress)->CancelButton()->click();
    // The click itself stops nothing. It changes the window and records the wish, and the disabled
    // button keeps it from being pressed twice.
    EXPECT_EQ(ui.ProgressWindow(w.FProgress)->Text().toStdString(), "Aborting... Please wait.");
    EXPECT_FALSE(ui.ProgressWindow(w.FProgress)->CancelButton()->isEnabled());
    // The operation learns of the cancel through the abort reference of its next callback, so a
    // long step without callbacks delays the stop.
    w.OnStatus(false, abort, "next", false);
    EXPECT_TRUE(abort);
    w.HideProgress();
    // Zero stands for no progress window, so the handle must be cleared along with the window.
    EXPECT_EQ(w.FProgress, 0u);
}
