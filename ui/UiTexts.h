/*
 * Holds user-visible wording as constants, so that dialogs share a text by naming the same
 * constant. inline constexpr lets several source files include them without clashing definitions.
 * Texts with %s or %d are templates: the code that fills them must pass arguments of matching
 * number, order and type. The strings are plain char pointers, so == between two of them compares
 * addresses unless one side is a std::string.
 */
#pragma once

// Texts of the window and its dialogs (the engine's own texts are in core/Messages.h).

namespace uitext {

inline constexpr const char* WindowTitle = "Orvane Safekeep";
inline constexpr const char* BannerHeader = "Orvane Safekeep";
inline constexpr const char* BannerLine = "Check, backup or restore your data files";

inline constexpr const char* FileMenu = "File";
inline constexpr const char* MakeBackup = "Make backup";
inline constexpr const char* RestoreFromSelection = "Restore from selection";
inline constexpr const char* CheckAndRepair = "Check and repair current data files";
inline constexpr const char* CheckBackupFile = "Check backup file";
inline constexpr const char* RestoreEmpty = "Restore empty data files";
inline constexpr const char* ScanForFiles = "Scan for backup files...";
inline constexpr const char* RefreshAll = "Refresh all files information";
inline constexpr const char* RefreshFile = "Refresh file information";
inline constexpr const char* RemoveFile = "Remove file from list";
inline constexpr const char* RemoveInvalid = "Remove invalid files from list";
inline constexpr const char* ClearList = "Clear list";
inline constexpr const char* ShowContents = "Show contents...";
inline constexpr const char* Quit = "Quit";

inline constexpr const char* ColFileName = "File name";
inline constexpr const char* ColCreated = "Created";
inline constexpr const char* ColComment = "Comment";
inline constexpr const char* ColFileSize = "File size";
inline constexpr const char* TotalSize = "Total size";
inline constexpr const char* LogLabel = "Log";
inline constexpr const char* HideLog = "Hide log";
inline constexpr const char* ShowLog = "Show log";
inline constexpr const char* Done = "Done";
inline constexpr const char* DoneLogLine = "----------------------------------- done";

inline constexpr const char* BackupStarted = "Backup started";
inline constexpr const char* BackupProgress = "Creating backup file... Please wait.";
inline constexpr const char* CheckStarted = "Checking and repairing data files started";
inline constexpr const char* CheckProgress = "Checking and repairing data files...";
inline constexpr const char* RestoreStarted = "Restoring started";
inline constexpr const char* RestoreProgress = "Restoring data files from backup... Please wait.";
inline constexpr const char* CheckBackupStarted = "Checking backup file started";
inline constexpr const char* CheckBackupProgress = "Checking backup file... Please wait.";
inline constexpr const char* BackupFileCheckCompleted = "Backup file check completed";
// The arguments A, B and C give "from backup file A created B (C)"; the CR LF pairs set the
// question apart with an empty line.
inline constexpr const char* RestoreConfirm =
    "You are about to restore from backup file %s created %s (%s)\r\n\r\nAll your current files will be "
    "replaced. Proceed?";
// Takes no arguments. The two literals are joined without a separator, so the space before the
// closing quote of the first has to stay.
inline constexpr const char* RestoreEmptyConfirm =
    "You are about to restore from backup of empty Orvane data files. Restoring from this file will delete "
    "all current user(s) data.";
inline constexpr const char* DeletingFileLog = "deleting file %s";
inline constexpr const char* ScanProgress = "Scaning for files...";
// Takes an integer: 12 gives "Archives found: 12".
inline constexpr const char* ScanFound = "Archives found: %d";
// The scan dialog.
inline constexpr const char* SelectorTitle = "Folders for scanning";
inline constexpr const char* SelectorLabel = "Check folders to scan";

// Context menu of the grid.
inline constexpr const char* Rename = "Rename";
inline constexpr const char* DeleteFile = "Delete file";
inline constexpr const char* OpenFolder = "Open containing folder";
inline constexpr const char* CopyPath = "Copy path";
inline constexpr const char* DeleteFileConfirm = "Delete the file %s from the disk?";
inline constexpr const char* RenameTargetExists = "File %s already exists";
inline constexpr const char* ErrorDeletingFile = "Error deleting file %s. %s";

// Dialogs.
inline constexpr const char* MakeBackupTitle = "Orvane Safekeep - Make Backup";
inline constexpr const char* MakeBackupHeader = "Make Backup";
inline constexpr const char* MakeBackupInfo = "Specify properties for backup file";
inline constexpr const char* NewPasswordInfo = "Specify password to protect backup file";
// TfrmMakeBackup creates its label with this text and then sets one with a mnemonic over it, so a
// new wording has to be entered there too.
inline constexpr const char* FileNameLabel = "File name:";
inline constexpr const char* OutsideNote =
    "It's recommended to create backup files outside of Orvane directory as it will be deleted during "
    "uninstallation.";
inline constexpr const char* CommentLabel = "Comment:";
inline constexpr const char* ProtectWithPassword = "Protect with password";
// Visible in TfrmMakeBackup and passed to NewPasswordField in all three password dialogs; the two
// with a form layout write their own row label with a mnemonic.
inline constexpr const char* PasswordLabel = "Password";
inline constexpr const char* ConfirmPasswordLabel = "Confirm password";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Cancel";
inline constexpr const char* RestoreTitle = "Orvane Safekeep - Restore";
inline constexpr const char* RestoreHeader = "Restore";
inline constexpr const char* PasswordRequestInfo = "Input password for protected backup file";
// FCheck answers just true or false, so the box cannot tell a wrong password from a damaged file
// and names both.
inline constexpr const char* WrongPasswordOrCorrupted = "Backup file is corrupted or incorrect password used";
// Also works as a signal: TfrmMakeBackup compares a caught exception's text with it and then stays
// silent, so the thrower has to use the same wording.
inline constexpr const char* BackupFileNotSpecified = "Backup file not specified";
inline constexpr const char* SelectBackupFileToSave = "Select backup file to save";
inline constexpr const char* RenameTitle = "Enter new name for this backup file";
// Written in the form Qt's file dialogs take: the pattern in parentheses does the filtering, the
// words before it are for the user.
inline constexpr const char* QkpFilter = "Orvane backup files (*.qkp)";
inline constexpr const char* ContentsTitle = "Orvane Safekeep - Contents of %s";
inline constexpr const char* Close = "Close";

} // namespace uitext
