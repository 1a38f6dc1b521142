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
    edPassword = new QLineEdit(this);
    edPassword->setObjectName("edPassword");
    MakePasswordField(edPassword);
    edPassword->setAccessibleName(uitext::PasswordLabel);
    form->addRow("&Password", edPassword);
    outer->addLayout(form, 1);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 4, 12, 12);
    bar->addStretch();
    btnOk = new QPushButton(uitext::Ok, this);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnCancel = new QPushButton(uitext::Cancel, this);
    btnCancel->setObjectName("btnCancel");
    bar->addWidget(btnOk);
    bar->addWidget(btnCancel);
    outer->addLayout(bar);
    connect(btnOk, &QPushButton::clicked, this, &TfrmPasswordRequest::TBXButton3Click);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    edPassword->setFocus();
    resize(383, 145);
    if (QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

std::string TfrmPasswordRequest::Password() const { return edPassword->text().toStdString(); }

void TfrmPasswordRequest::RethrowCheckFailure() {
    if (FFailure) std::rethrow_exception(std::exchange(FFailure, nullptr));
}

void TfrmPasswordRequest::TBXButton3Click() {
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
