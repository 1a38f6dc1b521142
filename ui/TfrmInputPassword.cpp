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
    edPassword = new QLineEdit(this);
    edPassword->setObjectName("edPassword");
    MakePasswordField(edPassword);
    edPassword->setAccessibleName(uitext::PasswordLabel);
    edPass2 = new QLineEdit(this);
    edPass2->setObjectName("edPass2");
    MakePasswordField(edPass2);
    edPass2->setAccessibleName(uitext::ConfirmPasswordLabel);
    form->addRow("&Password", edPassword);
    form->addRow("C&onfirm password", edPass2);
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
    connect(btnOk, &QPushButton::clicked, this, &TfrmInputPassword::TBXButton3Click);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    edPassword->setFocus();
    resize(385, 177);
    if (QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

std::string TfrmInputPassword::Password() const { return edPassword->text().toStdString(); }

void TfrmInputPassword::TBXButton3Click() {
    if (edPassword->text() != edPass2->text()) {
        ShowErrorBox(msg::PasswordsDiffer);
        edPassword->setFocus();
        return TDialogHook::WaitsAgain(*this);
    }
    if (edPassword->text().isEmpty() && !TQtUI::AskWarningYesNo(nullptr, msg::EmptyPasswordWarning)) {
        edPassword->setFocus();
        return TDialogHook::WaitsAgain(*this);
    }
    accept();
}
