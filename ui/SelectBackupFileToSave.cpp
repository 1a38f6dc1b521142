/*
 * Runs one save dialog in a loop until it gives a path that may be written. A cancel or an empty
 * selection leaves by exception, so a caller that gets a string back has a real choice, never an
 * empty one.
 */
#include "ui/SelectBackupFileToSave.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/TInstallPaths.h"
#include "core/TUserInterface.h"
#include "ui/TDialogHook.h"
#include "ui/UiTexts.h"

#include <QFileDialog>

std::string SelectBackupFileToSave(QWidget* owner, const std::string& initialFile, bool overwritePrompt,
                                   const std::string& title) {
    const std::string core = GetCoreDir();
    const std::string emptyData =
        GetPathRelativeTo(GetPathRelativeTo(core, OldBackupDirName), msg::EmptyDataBackupName);
    QFileDialog dialog(owner);
    dialog.setObjectName("saveDialog");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog: the same on every desktop, and answerable by the tests' hook.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // Qt's option is the negative one: overwritePrompt true clears it, and the dialog then asks
    // before it accepts an existing file.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !overwritePrompt);
    dialog.setWindowTitle(QString::fromStdString(title.empty() ? uitext::SelectBackupFileToSave : title));
    // Added to a name typed without a suffix: "monthly" comes back as "monthly.qkp".
    dialog.setDefaultSuffix("qkp");
    dialog.setNameFilter(uitext::QkpFilter);
    if (!initialFile.empty()) {
        dialog.setDirectory(QString::fromStdString(ExtractFileDir(NativePath(initialFile))));
        dialog.selectFile(QString::fromStdString(ExtractFileName(NativePath(initialFile))));
    } else {
        dialog.setDirectory(QString::fromStdString(GetDefaultBackupDir(GetPathRelativeTo(core, "db"))));
    }
    for (;;) {
        if (TDialogHook::Exec(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            throw EOrvError(uitext::BackupFileNotSpecified);
        std::string chosen = dialog.selectedFiles().first().toStdString();
        // Tested after the dialog has closed, so even an overwrite the user has confirmed is
        // refused here. The dialog object outlives the loop pass and opens again with its
        // settings.
        if (SameFilePath(chosen, emptyData)) {
            ShowErrorBox(msg::SavingOverEmptyDataBackup);
            continue;
        }
        return chosen;
    }
}
