#pragma once

#include <QDialog>

#include <exception>
#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

// The password request for a protected archive. In its verifying form OK first proves the
// password against the archive (FCheck) and stays open with an error box when it fails.
class TfrmPasswordRequest : public QDialog {
    Q_OBJECT
public:
    explicit TfrmPasswordRequest(QWidget* owner);
    std::string Password() const;
    // A failure raised by the check itself ends the dialog and passes to its opener.
    void RethrowCheckFailure();

    bool FVerify = false;
    std::string FArchiveName;
    std::function<bool(const std::string&)> FCheck;

    QLineEdit* edPassword = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    void TBXButton3Click();
    std::exception_ptr FFailure;
};
