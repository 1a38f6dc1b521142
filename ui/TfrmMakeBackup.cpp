/*
 * Collects the settings for a new backup and lets OK through after a chain of checks. SetRequest
 * loads the widgets and the two paths the checks need; GetRequest reads the widgets back, which
 * makes sense once the dialog was accepted. Signals keep the controls in step: the name field
 * switches OK on and off, and the password box switches the password fields with their labels.
 * Action1Execute stops at the first check that fails and leaves through StayOpen.
 */
#include "ui/TfrmMakeBackup.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "ui/SelectBackupFileToSave.h"
#include "ui/TBanner.h"
#include "ui/TDialogHook.h"
#include "ui/TQtUI.h"
#include "ui/UiTexts.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

TfrmMakeBackup::TfrmMakeBackup(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmMakeBackup");
    setWindowTitle(uitext::MakeBackupTitle);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new TBanner(uitext::MakeBackupHeader, uitext::MakeBackupInfo, this));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 8, 12, 8);
    auto* label1 = new QLabel(uitext::FileNameLabel, this);
    edFileName = new QLineEdit(this);
    edFileName->setObjectName("edFileName");
    edFileName->setAccessibleName("File name");
    label1->setBuddy(edFileName);
    label1->setText("&File name:");
    btnBrowse = new QToolButton(this);
    btnBrowse->setObjectName("btnBrowse");
    btnBrowse->setText("...");
    btnBrowse->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    btnBrowse->setAccessibleName("Browse");
    btnBrowse->setToolTip(uitext::SelectBackupFileToSave);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(edFileName, 1);
    nameRow->addWidget(btnBrowse);
    body->addWidget(label1);
    body->addLayout(nameRow);
    auto* note = new QLabel(uitext::OutsideNote, this);
    note->setWordWrap(true);
    QFont small = note->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    note->setFont(small);
    body->addWidget(note);

    auto* label2 = new QLabel("&Comment:", this);
    mComments = new QPlainTextEdit(this);
    mComments->setObjectName("mComments");
    mComments->setAccessibleName("Comment");
    mComments->setLineWrapMode(QPlainTextEdit::NoWrap);
    mComments->setTabChangesFocus(true);
    label2->setBuddy(mComments);
    body->addWidget(label2);
    body->addWidget(mComments, 1);

    auto* frame = new QGroupBox(this);
    auto* grid = new QGridLayout(frame);
    cbUsePassword = new QCheckBox("&Protect with password", frame);
    cbUsePassword->setObjectName("cbUsePassword");
    Label3 = new QLabel(uitext::PasswordLabel, frame);
    edPassword = NewPasswordField("edPassword", uitext::PasswordLabel, frame);
    Label4 = new QLabel(uitext::ConfirmPasswordLabel, frame);
    edPassword2 = NewPasswordField("edPassword2", uitext::ConfirmPasswordLabel, frame);
    Label3->setBuddy(edPassword);
    Label4->setBuddy(edPassword2);
    grid->addWidget(cbUsePassword, 0, 0, 1, 2);
    grid->addWidget(Label3, 1, 0);
    grid->addWidget(edPassword, 1, 1);
    grid->addWidget(Label4, 2, 0);
    grid->addWidget(edPassword2, 2, 1);
    body->addWidget(frame);
    outer->addLayout(body, 1);

    outer->addLayout(NewOkCancelBar(this, &btnOk, &btnCancel));

    connect(cbUsePassword, &QCheckBox::toggled, this, &TfrmMakeBackup::cbUsePasswordClick);
    connect(btnBrowse, &QToolButton::clicked, this, &TfrmMakeBackup::edFileNameButtonClick);
    connect(edFileName, &QLineEdit::textChanged, this, &TfrmMakeBackup::Action1Update);
    connect(btnOk, &QPushButton::clicked, this, &TfrmMakeBackup::Action1Execute);

    // Each call places its second widget right after its first, so the calls form a chain and a
    // widget added to the dialog has to be linked in at its place.
    setTabOrder(edFileName, btnBrowse);
    setTabOrder(btnBrowse, mComments);
    setTabOrder(mComments, cbUsePassword);
    setTabOrder(cbUsePassword, edPassword);
    setTabOrder(edPassword, edPassword2);
    setTabOrder(edPassword2, btnOk);
    setTabOrder(btnOk, btnCancel);
    edFileName->setFocus();

    // toggled and textChanged fire on changes only, and nothing has changed yet. These two calls
    // set the starting state: password fields disabled, and OK disabled while the name is empty.
    cbUsePasswordClick();
    Action1Update();
    resize(423, 395);
    CenterOnScreen(this);
}

// Setting the name runs Action1Update through textChanged, so a proposed name enables OK.
// Unticking the box does not clear the password fields.
void TfrmMakeBackup::SetRequest(const TMakeBackupRequest& request) {
    FBackupFolder = request.BaseFolder;
    FEmptyDataBackup = request.EmptyDataBackup;
    edFileName->setText(QString::fromStdString(request.FileName));
    QString comments = QString::fromStdString(request.Comments);
    // The editor works with single LF breaks and GetRequest puts the CR back: "a\r\nb" is held as
    // "a\nb" and returns as "a\r\nb".
    comments.replace("\r\n", "\n");
    mComments->setPlainText(comments);
    cbUsePassword->setChecked(false);
}

void TfrmMakeBackup::GetRequest(TMakeBackupRequest& request) const {
    request.FileName = edFileName->text().toStdString();
    // Line breaks of stored comments are CR LF, as every other reader of archives expects.
    QString comments = mComments->toPlainText();
    comments.replace("\n", "\r\n");
    request.Comments = comments.toStdString();
    request.UsePassword = cbUsePassword->isChecked();
    // The text is handed over even with the box unticked, so a reader of the request has to look
    // at UsePassword first.
    request.Password = edPassword->text().toStdString();
}

void TfrmMakeBackup::cbUsePasswordClick() {
    bool on = cbUsePassword->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(edPassword), static_cast<QWidget*>(edPassword2),
                       static_cast<QWidget*>(Label3), static_cast<QWidget*>(Label4)})
        w->setEnabled(on);
}

// Blanks do not count as a name: "  " leaves OK disabled, " a" enables it.
void TfrmMakeBackup::Action1Update() { btnOk->setEnabled(!edFileName->text().trimmed().isEmpty()); }

void TfrmMakeBackup::edFileNameButtonClick() {
    try {
        std::string chosen = SelectBackupFileToSave(this, edFileName->text().toStdString(), false, "");
        edFileName->setText(QString::fromStdString(chosen));
    } catch (const std::exception& e) {
        // The exception with exactly this text passes without a message and leaves the field
        // unchanged; other standard exceptions are shown. The match is on the text itself, so the
        // thrown wording and the constant have to stay equal.
        if (std::string(e.what()) != uitext::BackupFileNotSpecified) ShowErrorBox(e.what());
    }
}

void TfrmMakeBackup::StayOpen(QWidget* focus) {
    focus->setFocus();
    TDialogHook::WaitsAgain(*this);
}

void TfrmMakeBackup::Action1Execute() {
    if (Trim(edFileName->text().toStdString()).empty()) {
        ShowErrorBox(msg::NoFileNameSpecified);
        return StayOpen(edFileName);
    }
    // The password fields are compared only with the box ticked, so leftovers in the disabled
    // fields cannot block a backup without a password.
    if (cbUsePassword->isChecked()) {
        if (edPassword->text() != edPassword2->text()) {
            ShowErrorBox(msg::PasswordsDiffer);
            return StayOpen(edPassword);
        }
        if (edPassword->text().isEmpty() && !TQtUI::AskWarningYesNo(this, msg::EmptyPasswordWarning))
            return StayOpen(edPassword);
    }
    // Both file checks need the full path, so the typed name is resolved against the backup folder
    // here. The result stays local: GetRequest returns the text as typed.
    const std::string full = GetPathRelativeTo(FBackupFolder, edFileName->text().toStdString());
    // An empty FEmptyDataBackup turns this check off. It stands before the replace question so
    // that the user is not asked to approve a file that would be refused anyway.
    if (!FEmptyDataBackup.empty() && SameFilePath(full, FEmptyDataBackup)) {
        ShowErrorBox(msg::SavingOverEmptyDataBackup);
        return StayOpen(edFileName);
    }
    if (Platform().FileExists(full) &&
        !TQtUI::AskWarningYesNo(this, OrvFormat(msg::ReplaceExistingFile, full)))
        return StayOpen(edFileName);
    accept();
}
