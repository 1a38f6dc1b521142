/*
 * Asks for one password and, when a check is set, tries it before closing. FVerify and FCheck have
 * to be set before OK is clicked. A true result accepts the dialog, false keeps it open for
 * another try, and an exception is stored in FFailure and rejects it. RethrowCheckFailure, called
 * after the dialog has ended, tells such a failure from a plain Cancel.
 */
#include "ui/TfrmPasswordRequest.h"

#include "core/TUserInterface.h"
#include "ui/TBanner.h"
#include "ui/TDialogHook.h"
#include "ui/TQtUI.h"
#include "ui/UiTexts.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TfrmPasswordRequest::TfrmPasswordRequest(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmPasswordRequest");
    setWindowTitle(uitext::RestoreTitle);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new TBanner(uitext::RestoreHeader, uitext::PasswordRequestInfo, this));
    auto* form = new QFormLayout;
    form->setContentsMargins(12, 8, 12, 8);
    edPassword = NewPasswordField("edPassword", uitext::PasswordLabel, this);
    form->addRow("&Password", edPassword);
    outer->addLayout(form, 1);
    outer->addLayout(NewOkCancelBar(this, &btnOk, &btnCancel));
    connect(btnOk, &QPushButton::clicked, this, &TfrmPasswordRequest::TBXButton3Click);
    edPassword->setFocus();
    resize(383, 145);
    CenterOnScreen(this);
}

std::string TfrmPasswordRequest::Password() const { return edPassword->text().toStdString(); }

void TfrmPasswordRequest::RethrowCheckFailure() {
    // The exchange empties FFailure before the throw, so a failure is raised once; without one the
    // call does nothing.
    if (FFailure) std::rethrow_exception(std::exchange(FFailure, nullptr));
}

void TfrmPasswordRequest::TBXButton3Click() {
    // Without FVerify or without a check function the password is accepted untested.
    if (!FVerify || !FCheck) return accept();
    bool ok = false;
    try {
        ok = FCheck(Password());
    } catch (...) {
        // Not through the event loop: the opener raises it after the dialog has closed.
        FFailure = std::current_exception();
        return reject();
    }
    if (ok) return accept();
    TQtUI::Box(nullptr, TBoxKind::Error, uitext::WrongPasswordOrCorrupted, QMessageBox::Ok, false);
    edPassword->setFocus();
    edPassword->selectAll();
    TDialogHook::WaitsAgain(*this);
}
