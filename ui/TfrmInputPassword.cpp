/*
 * Builds a dialog with two password fields and checks them when OK is clicked. The click handler
 * compares the fields, then asks about an empty password, and reaches accept() when neither test
 * stops it. A refusal puts the focus on the first field and calls TDialogHook::WaitsAgain, leaving
 * both texts in place for the next click.
 */
#include "ui/TfrmInputPassword.h"

#include "core/Messages.h"
#include "core/TUserInterface.h"
#include "ui/TBanner.h"
#include "ui/TDialogHook.h"
#include "ui/TQtUI.h"
#include "ui/UiTexts.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TfrmInputPassword::TfrmInputPassword(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmInputPassword");
    setWindowTitle(uitext::MakeBackupTitle);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new TBanner(uitext::MakeBackupHeader, uitext::NewPasswordInfo, this));
    auto* form = new QFormLayout;
    form->setContentsMargins(12, 8, 12, 8);
    edPassword = NewPasswordField("edPassword", uitext::PasswordLabel, this);
    edPass2 = NewPasswordField("edPass2", uitext::ConfirmPasswordLabel, this);
    form->addRow("&Password", edPassword);
    form->addRow("C&onfirm password", edPass2);
    outer->addLayout(form, 1);
    outer->addLayout(NewOkCancelBar(this, &btnOk, &btnCancel));
    connect(btnOk, &QPushButton::clicked, this, &TfrmInputPassword::TBXButton3Click);
    edPassword->setFocus();
    resize(385, 177);
    CenterOnScreen(this);
}

std::string TfrmInputPassword::Password() const { return edPassword->text().toStdString(); }

void TfrmInputPassword::TBXButton3Click() {
    if (edPassword->text() != edPass2->text()) {
        ShowErrorBox(msg::PasswordsDiffer);
        edPassword->setFocus();
        return TDialogHook::WaitsAgain(*this);
    }
    // The fields are equal here, so testing one covers both. Two empty fields bring up the
    // question and a No keeps the dialog open; "abc" typed twice skips it through the short
    // circuit.
    if (edPassword->text().isEmpty() && !TQtUI::AskWarningYesNo(nullptr, msg::EmptyPasswordWarning)) {
        edPassword->setFocus();
        return TDialogHook::WaitsAgain(*this);
    }
    accept();
}
