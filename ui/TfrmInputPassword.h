#pragma once

#include <QDialog>

#include <string>

class QLineEdit;
class QPushButton;

// The new-password dialog a backup run opens when its script asks for a password while it
// runs: the password typed twice. OK closes it only for matching fields, and for empty
// ones only after the user agreed to an archive without encryption.
class TfrmInputPassword : public QDialog {
    Q_OBJECT
public:
    explicit TfrmInputPassword(QWidget* owner);
    std::string Password() const;

    QLineEdit* edPassword = nullptr;
    QLineEdit* edPass2 = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    void TBXButton3Click();
};
