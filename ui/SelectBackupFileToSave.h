#pragma once

#include <string>

class QWidget;

// The save dialog for archives: starts in the folder of the initial file with its name
// filled in, or in the backup folder; asks before overwriting when told to. A choice of
// the archive of empty data files is refused and the dialog comes back. Fails with
// "Backup file not specified" when the user cancels.
std::string SelectBackupFileToSave(QWidget* owner, const std::string& initialFile, bool overwritePrompt,
                                   const std::string& title);
