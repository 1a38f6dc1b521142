// The checks of the make-backup dialog's OK, in their order, on the real dialog.
#include "UiTestSupport.h"

#include "core/TInstallPaths.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"
#include "ui/TQtUI.h"
#include "ui/TfrmMakeBackup.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

// Each case opens a fresh dialog through AskMakeBackup, fills it from a scripted step and compares
// the boxes shown, the return value and the request handed back.
TEST(MakeBackupDialog, OkChecksInOrderAndStaysOpenOnAFailedOne) {
    TestApp();
    TTestInstall inst;
    TQtUI ui;
    const std::string folder = inst.Path("backups");
    Platform().ForceDirectories(folder);
    const std::string emptyData = inst.Core() + "/db/backup/ovemptydb.qkp";
    WriteTextFile(folder + "/exists.qkp", "an older archive");
    using B = QMessageBox::StandardButton;
    // FileName is typed as it stands, either a bare name or a full path. Accepted is the value
    // AskMakeBackup should return.
    struct TCase {
        const char* Name;
        std::string FileName;
        bool Tick;
        std::string Password, Confirm;
        std::vector<std::pair<std::string, B>> Boxes; // expected boxes and the answers
        bool Accepted;
    };
    const std::string emptyWarning =
        "If you leave the password field empty, your backup file will not be protected by encryption.\nProceed?";
    // A bare name is resolved against BaseFolder, as the full path in the replace question shows.
    // That is why "ovemptydb.qkp" passes: it lands in the backups folder, and only the full path
    // of the empty data archive is refused.
    const std::vector<TCase> cases = {
        {"plain", "new.qkp", false, "", "", {}, true},
        {"passwords differ", "new.qkp", true, "a", "b", {{"Please type matching passwords in both fields", B::Ok}}, false},
        {"empty password, yes", "new.qkp", true, "", "", {{emptyWarning, B::Yes}}, true},
        {"empty password, no", "new.qkp", true, "", "", {{emptyWarning, B::No}}, false},
        {"the empty data archive", emptyData, false, "", "",
         {{"Saving backup file under current filename is not allowed", B::Ok}}, false},
        {"its name in another folder", "ovemptydb.qkp", false, "", "", {}, true},
        {"existing, no", "exists.qkp", false, "", "", {{"File " + folder + "/exists.qkp already exists. Replace it?", B::No}}, false},
        {"existing, yes", "exists.qkp", false, "", "", {{"File " + folder + "/exists.qkp already exists. Replace it?", B::Yes}}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDialogScript script;
        // Runs while AskMakeBackup is waiting, so capturing the case by reference is fine. A
        // dialog of another type is rejected at once; otherwise its modal loop would keep the test
        // hanging.
        script.Then([&](QDialog* d) {
            auto* dlg = qobject_cast<TfrmMakeBackup*>(d);
            if (!dlg) return d->done(QDialog::Rejected);
            // The password fields follow the box.
            EXPECT_FALSE(dlg->edPassword->isEnabled());
            dlg->edFileName->setText(QString::fromStdString(c.FileName));
            dlg->cbUsePassword->setChecked(c.Tick);
            EXPECT_EQ(dlg->edPassword->isEnabled(), c.Tick);
            EXPECT_EQ(dlg->edPassword2->isEnabled(), c.Tick);
            dlg->edPassword->setText(QString::fromStdString(c.Password));
            dlg->edPassword2->setText(QString::fromStdString(c.Confirm));
            dlg->btnOk->click();
        });
        // Sized in full beforehand, because the script keeps pointers to the elements and growing
        // the vector would move them.
        std::vector<std::string> texts(c.Boxes.size());
        for (size_t i = 0; i < c.Boxes.size(); ++i) script.ThenBox(c.Boxes[i].second, &texts[i]);
        if (!c.Accepted) script.Then([](QDialog* d) { d->reject(); }); // it stayed open: Cancel
        // The proposed name differs from every typed one, so a name that was not taken over from
        // the edit field would show. The comment has CR LF because a Qt text edit works with plain
        // line feeds, and the line break must come back as it went in.
        TMakeBackupRequest request;
        request.BaseFolder = folder + "/";
        request.FileName = folder + "/proposed.qkp";
        request.Comments = "line one\r\nline two";
        request.EmptyDataBackup = emptyData;
        // Returns only after the dialog has closed, so the texts and the request are final from
        // here on.
        EXPECT_EQ(ui.AskMakeBackup(request), c.Accepted);
        EXPECT_TRUE(script.Finished());
        // GoogleTest evaluates the streamed part only when the check fails, so front() is not
        // called on an empty container.
        EXPECT_TRUE(script.Unexpected.empty()) << script.Unexpected.front();
        for (size_t i = 0; i < c.Boxes.size(); ++i) EXPECT_EQ(texts[i], c.Boxes[i].first);
        if (c.Accepted) {
            // The name comes back exactly as typed, without the base folder put in front.
            EXPECT_EQ(request.FileName, c.FileName);
            EXPECT_EQ(request.UsePassword, c.Tick);
            EXPECT_EQ(request.Password, c.Password);
            EXPECT_EQ(request.Comments, "line one\r\nline two");
        }
    }
    // OK stays disabled while the name holds only blanks.
    TDialogScript script;
    script.Then([](QDialog* d) {
        auto* dlg = qobject_cast<TfrmMakeBackup*>(d);
        dlg->edFileName->setText("   ");
        EXPECT_FALSE(dlg->btnOk->isEnabled());
        dlg->edFileName->setText(" x");
        EXPECT_TRUE(dlg->btnOk->isEnabled());
        d->reject();
    });
    TMakeBackupRequest request;
    request.BaseFolder = folder + "/";
    // Closing by reject gives false, as a failed check followed by Cancel does above.
    EXPECT_FALSE(ui.AskMakeBackup(request));
    EXPECT_TRUE(script.Finished());
}
