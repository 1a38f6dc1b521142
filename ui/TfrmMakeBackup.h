#pragma once

#include "core/TUserInterface.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

// The make-backup dialog: the new archive's file name, its comment and an optional
// password. OK closes it only when every check passes (a name, matching passwords, a
// consent to an empty password, not the archive of empty data files, a consent to
// replace an existing file); a failed check keeps it open with the focus on its field.
class TfrmMakeBackup : public QDialog {
    Q_OBJECT
public:
    explicit TfrmMakeBackup(QWidget* owner);

    // Fills the fields from a request (folder, proposed name, comment) and reads them back.
    void SetRequest(const TMakeBackupRequest& request);
    void GetRequest(TMakeBackupRequest& request) const;

    QLineEdit* edFileName = nullptr;
    QToolButton* btnBrowse = nullptr;
    QPlainTextEdit* mComments = nullptr;
    QCheckBox* cbUsePassword = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* edPassword = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* edPassword2 = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    // The backup folder, lower case with a trailing separator as the opener gives it.
    std::string FBackupFolder;
    std::string FEmptyDataBackup;

private:
    void cbUsePasswordClick();
    void edFileNameButtonClick();
    void Action1Update();
    void Action1Execute();
    void StayOpen(QWidget* focus);
};
