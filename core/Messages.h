/*
 * Holds the texts for users and logs as constant pointers, some fixed and some templates.
 * FormatList in core/OrvFormat.cpp fills a template strictly from left to right and knows no
 * numbered placeholders, so the order of "%s" and "%d" in a text is a contract with its callers: a
 * rewording has to keep it or change the calls too. FormatList does not check the number of
 * arguments: a placeholder without one stays in the text as written, and a surplus argument is
 * dropped silently. A literal percent sign in a template is written "%%".
 */
#pragma once

// The program's own texts: messages, captions and log lines. Templates use "%s" and
// "%d" and are filled with OrvFormat. Every module adds its texts in its own block.

namespace msg {

// ---- program control ------------------------------------------------------------
inline constexpr const char* AppTitle = "Orvane Safekeep";
inline constexpr const char* TitleError = "Safekeep Error";
inline constexpr const char* TitleWarning = "Safekeep Warning";
inline constexpr const char* TitleInformation = "Safekeep Information";
inline constexpr const char* TitleQuestion = "Safekeep Question";
// EAbort hands this to EOrvError as its whole message. RaiseMoveError throws EAbort for
// ErrorCancelled before it touches its template, so a cancelled move shows this text and neither
// of the two paths.
inline constexpr const char* AbortedByUser = "Aborted by user";
inline constexpr const char* ProductRunning = "Orvane is running. Please close it and then continue";
// Differs from ProductRunning in that it asks for nothing: with nobody there to close the program,
// it can only report that the run ended without doing any work.
inline constexpr const char* ProductRunningUnattended =
    "Orvane is running and nobody is there to close it; nothing was done";
inline constexpr const char* InstanceBusy =
    "Another orvndbm run of this user is working; nothing was done: try again when it has finished";
// Unlike InstanceBusy, where waiting helps, this one needs the user to act, so it offers two ways
// on: close the window and run again, or work in the window.
inline constexpr const char* WindowOpenNothingDone =
    "The main window of orvndbm is open and was brought to the front; nothing was done: close it and run "
    "again, or work in the window";
inline constexpr const char* RegistryKeyNotFound = "Required Orvane registry key not found";
inline constexpr const char* RegistryValueNotFound = "Required Orvane registry value not found";
// The last "%s" stands after the full stop and takes the reason as a sentence of its own. The
// template adds no punctuation behind it, so the text ends just as the reason does. Many templates
// below are built the same way.
inline constexpr const char* SettingsStoreUnreadable = "The settings store %s cannot be read. %s";
inline constexpr const char* DirNotExists = "Directory %s does not exist";
// Takes the place where the key is kept, then the folder that CorePath names. The doubled
// backslashes are C++ escapes; the user sees single ones.
inline constexpr const char* CorePathSystemFolder =
    "Required Orvane registry value CorePath of [Software\\Orvane\\Core] in %s names %s, a folder of the system, "
    "not an installation; nothing was done. Set it to the installation's own folder";
// Takes five arguments: the kind of place, its path, its owner, the user running the program, and
// the owner once more for the runuser command. The repeat is needed because a placeholder cannot
// refer back to an earlier argument. With "folder", "/srv/d", "ops", "web", "ops" it reads "The
// folder /srv/d belongs to the user ops, not to web", and the advice is "runuser -u ops".
inline constexpr const char* PlaceOfAnotherUser =
    "The %s %s belongs to the user %s, not to %s, who runs orvndbm; nothing was done. Run orvndbm as its owner "
    "(runuser -u %s -- orvndbm ...), or give it to this user (chown)";
// Here it is the path that is passed twice, as second and as fifth argument, so that the chmod
// command can be copied from the message. Between the two come the owner and, in brackets, the
// detail about the write permission.
inline constexpr const char* PlaceOthersMayWrite =
    "The %s %s may be written by users other than its owner %s (%s); nothing was done. Take their write "
    "permission away (chmod go-w %s) and run orvndbm again";
inline constexpr const char* ErrorCreatingDir = "Error creating directory %s";
inline constexpr const char* StartingApp = "Starting Orvane DB Maintenance... Please wait.";
inline constexpr const char* StartedWithCmdLine = "orvndbm started with cmdline: %s";
inline constexpr const char* NoTargetSpecified = "No backup, ini file or revision number specified";
inline constexpr const char* TargetLine = "bf=%s";
inline constexpr const char* ErrorCode = "Error code %d";
// Has the three places that RaiseMoveError fills: the old path, the new path and the reason. A
// template with fewer places would lose the reason without any sign of it.
inline constexpr const char* ErrorRenamingFile = "Error renaming file %s to %s. %s";
inline constexpr const char* FileNotExists = "File %s does not exist";
// The quotes make an empty or blank value visible: an empty one reads '' is not a valid integer
// value, and "12x" reads '12x' is not a valid integer value.
inline constexpr const char* NotAnInteger = "'%s' is not a valid integer value";
inline constexpr const char* IdentCheckError = "Database ident check phase error";
inline constexpr const char* NoFileNameSpecified = "No file name specified";
inline constexpr const char* PasswordNotSpecified = "Password not specified";
inline constexpr const char* UnknownCryptPasswordType = "Unknown Crypt Password Type";
inline constexpr const char* BackupCreated = "Backup file %s successfully created";
inline constexpr const char* CreatingBackupCaption = "Creating  Orvane backup file... Please wait.";
inline constexpr const char* CheckingCaption = "Checking and repairing data files...";
inline constexpr const char* CheckCompleted = "Orvane data files check completed";
// Carries only the count and sends the user to the activity log for the names. A file that is
// counted here has to be logged as well, or the message points to nothing.
inline constexpr const char* CheckIncomplete =
    "Orvane data files check completed, but %d of the data files could not be checked or repaired; the "
    "activity log names them";
inline constexpr const char* AutoBackupName = "orvane_db_%s.qkp";
// The numbered form tells apart two names that share their first part: with "A" and 2 it gives
// "orvane_db_A_2.qkp", where AutoBackupName gives "orvane_db_A.qkp".
inline constexpr const char* AutoBackupNameN = "orvane_db_%s_%d.qkp";

// ---- checked file stream ----------------------------------------------------------
inline constexpr const char* ErrorCreatingFile = "Error creating file %s. %s";
inline constexpr const char* ErrorOpeningFile = "Error opening file %s. %s";
inline constexpr const char* ErrorReadingFile = "Error reading from file %s. %s";
inline constexpr const char* ErrorWritingFile = "Error writing to file %s. %s";
inline constexpr const char* ErrorSeekingFile = "Error seeking position in file %s. %s";
inline constexpr const char* ErrorSettingSize = "Error setting size for file %s. %s";
// Takes the path alone, as does ErrorWritingFileShort below. A system error text passed as a
// second argument to either would be dropped, so a failure that has a reason needs one of the
// templates ending in ". %s".
inline constexpr const char* UnexpectedEof = "Unexpected end of file %s";
inline constexpr const char* ErrorWritingFileShort = "Error writing to file %s";

// ---- backup scripts ---------------------------------------------------------------
inline constexpr const char* WrongParamValue = "Wrong value of parameter \"%s\" in section \"%s\"";
inline constexpr const char* WrongFileType = "Wrong value of File Type \"%s\"";
inline constexpr const char* WrongHeaderType = "Wrong value of Header Type \"%s\"";
inline constexpr const char* UnknownPackLevelValue = "Unknown Pack Level \"%s\"";
inline constexpr const char* WrongCryptPasswordType = "Wrong value of Crypt Password Type \"%s\"";
// This text and the next two have no placeholder, while the "Wrong value" texts above quote the
// text they reject. An argument given to these three would not appear in the message.
inline constexpr const char* UnknownFileTypeOrdinal = "Unknown File Type";
inline constexpr const char* UnknownHeaderTypeOrdinal = "Unknown Header Type";
inline constexpr const char* UnknownPackLevelOrdinal = "Unknown Pack Level";
inline constexpr const char* NoSuchFilesFound = "No such files found: %s";
inline constexpr const char* ErrorReadingDir = "Error reading directory %s. %s";
inline constexpr const char* ErrorReadingEntry = "Error reading %s. %s";
// Separates a file that was exchanged after its folder was listed from one that merely cannot be
// read, for which ErrorReadingEntry has the same two arguments, path and reason.
inline constexpr const char* CollectedFileChanged =
    "Error reading %s: it is not the file found there when its folder was listed. %s";
inline constexpr const char* UnknownFileTypeForFile = "Unknown File Type for file %s";
// Defaults of the "_Main" section.
inline constexpr const char* DefIniName = "(No configuration name specified)";
// As these are defaults, a section may bring its own wording. FormatList copes with wording that
// has no "%s", or more of them than arguments: the name is then left out, or the extra "%s" is
// shown as it stands.
inline constexpr const char* DefBaText = "Verifying %s (backup stage)";
inline constexpr const char* DefRaText = "Verifying %s (restoration stage)";
inline constexpr const char* DefVaText = "Verifying %s (validation stage)";
inline constexpr const char* DefAaText = "Adding file %s to archive...";
inline constexpr const char* DefOaText = "Verifying %s...";
inline constexpr const char* DefCaText = "Writing checksum...";
inline constexpr const char* DefSectionName = "Orvane datafiles";
// Made of macros, not of OrvFormat placeholders, so it must not pass through FormatList: that
// would copy "%RELPATH", turn the "%%" in the middle into a single "%", and give
// "%RELPATH%FILENAME%", in which the two macros share one percent sign and can no longer both be
// found.
inline constexpr const char* DefStoredFileName = "%RELPATH%%FILENAME%";
// Shows its argument unchanged. FormatList does not scan the arguments it inserts, so a percent
// sign within the status text is kept as it is.
inline constexpr const char* DefStatusText = "%s";
inline constexpr const char* DefDbUserName = "sysdba";
// Log lines of the per-file handling.
inline constexpr const char* LogAddingFile = "adding file %s to archive";
inline constexpr const char* LogIgnoringFile = "ignoring file %s";
inline constexpr const char* LogValidateQdb = "validate qdb %s";
inline constexpr const char* LogVerifyingQdb = "verifying qdb %s";
inline constexpr const char* LogValidatingQmt = "validating qmt %s";
// The source comes first and the target second, here and in LogRestoringQdb. Swapped arguments
// would still give a believable log line, only with the direction reversed.
inline constexpr const char* LogBackingUpQdb = "backing up qdb from %s to %s";
inline constexpr const char* LogRestoringQdb = "restoring qdb from %s to %s";
// Takes the database, the archive and the place of the trial restore, in that order. One line
// covers both halves because the backup and its trial restore run at the same time.
inline constexpr const char* LogStreamingQdb =
    "backing up qdb from %s straight into archive %s while restoring it on trial to %s";
inline constexpr const char* LogStreamedQdb = "streamed backup of qdb %s: %d bytes";
// One of three log lines for a backup that goes through a file instead of a stream. They keep the
// causes apart: the server has no streaming, the setting "dbstream=0" turned it off, or the server
// refused for this database. Only the last one takes a reason besides the path.
inline constexpr const char* LogStreamNotOffered =
    "the database server does not stream backups; backing up %s through a file";
inline constexpr const char* LogStreamTurnedOff =
    "backups are not streamed (\"dbstream=0\" in orvndbm.ini); backing up %s through a file";
inline constexpr const char* LogStreamRefused =
    "the database server refused to stream the backup of %s (%s); backing up through a file";
inline constexpr const char* LogDeletingFile = "deleting file %s";
inline constexpr const char* LogRunningProcedure = "running procedure %s on file %s";
inline constexpr const char* LogDoneWithProcedure = "done with procedure %s on file %s";
inline constexpr const char* LogRenaming = "renaming %s to %s";
inline constexpr const char* ErrorDeletingFile = "Error deleting file %s. %s";


// ---- archive ------------------------------------------------------------------------
inline constexpr const char* BackupNotExists = "Backup file %s does not exist";
inline constexpr const char* NotValidBackup = "Not valid Orvane backup file";
inline constexpr const char* BackupCorrupted = "Backup file is corrupted";
inline constexpr const char* WrongBackupVersion = "Wrong backup file version";
// Concerns the version of a single stored record, while WrongBackupVersion concerns the archive as
// a whole. The texts with "File" at the end of their names keep the same distinction.
inline constexpr const char* WrongRecordVersion = "Wrong backed up file version";
inline constexpr const char* UnknownHeaderType = "Unknown Header Type for file %s";
inline constexpr const char* UnknownPackLevel = "Unknown Pack Level for file %s";
inline constexpr const char* AddingDirLog = "adding dir %s to backup. dirtype = %d";
inline constexpr const char* InvalidPassword = "Invalid password";
// The texts above with the archive (and the record) they are about.
inline constexpr const char* NotValidBackupFile = "Not valid Orvane backup file: %s";
// Begins with the same words as BackupCorrupted and adds the archive's path, which tells the user
// which file is meant when more than one is in play.
inline constexpr const char* BackupCorruptedFile = "Backup file is corrupted: %s";
inline constexpr const char* WrongBackupVersionFile = "Wrong backup file version: %s";
inline constexpr const char* WrongRecordVersionFile = "Wrong backed up file version: %s";
// Takes the archive, the place within it, the name of the length or count, and the number found.
// With "a.qkp", "record list", "size" and -1 it ends "a.qkp: record list has a size of -1".
inline constexpr const char* LengthCorrupted = "Backup file is corrupted: %s: %s has a %s of %d";
// The second "%s": "stored file <name>" or "record list".
inline constexpr const char* RecordCorrupted = "Backup file is corrupted: %s, %s: %s";
inline constexpr const char* InvalidPasswordFor = "Invalid password for backup file %s";
inline constexpr const char* OldBackupNotRestored =
    "the old backup %s cannot be restored: %s is not restored over the data files either";
// The figure is the largest signed 32-bit value, 2 to the power of 31 less 1, and applies to the
// packed data: a larger file that packs well enough can still fit. It is written out in the text,
// so a changed limit in the code needs a change here too.
inline constexpr const char* RecordTooLarge =
    "File %s is too large for one archive record: its packed data would pass 2147483647 bytes";
inline constexpr const char* PackingFailed = "Error packing file %s. %s";
inline constexpr const char* FileCorrupted = "File %s is corrupted";
// The stored file comes first and the archive last, in brackets. FileCorrupted above names only
// one file and so cannot say which archive the bad data came from.
inline constexpr const char* FileCorruptedIn =
    "File %s is corrupted: its data does not match its checksum (backup file %s)";


// ---- data files and restore ---------------------------------------------------------
inline constexpr const char* WritingFile = "Writing file %s";
inline constexpr const char* ClearingDir = "Clearing directory %s";
inline constexpr const char* CreatingDir = "Creating directory %s";
inline constexpr const char* UnknownRestoreOp = "Unknown file operation in restore script";
// Takes the path that should have been put back, then the place where the set-aside copy is kept.
// The message tells the user not to delete that copy, by saying that the next start uses it.
inline constexpr const char* PutBackBlocked =
    "%s was not put back: something this operation did not make stands there now. What was set aside is kept "
    "as %s; once what stands there is moved away, orvndbm puts it back at its next start";
// A tail to be appended to another message, hence the leading space. The number counts the paths
// beyond the one already named: with four blocked paths it is 3.
inline constexpr const char* PutBackBlockedMore = " (and %d more, named in the log)";
inline constexpr const char* PutBackLeadsElsewhere =
    "%s is not put back: its folder now leads to %s, outside the installation; what was set aside is kept";
inline constexpr const char* ArchiveHeldByAnotherRun = "Cannot write archive %s: another run is writing it";
// A log line and not an error: without locks the archive is still written, but
// ArchiveHeldByAnotherRun cannot be relied on to stop a second run there.
inline constexpr const char* LogNoHoldOnFileSystem =
    "the file system of %s gives no locks (%s): the archive is written without a hold against other runs";
inline constexpr const char* ArchiveReplacedDuringBackup =
    "Archive %s was moved or replaced by someone else while the backup was writing it";
// The bracket says what was found changed. The closing words are a promise, so the text fits only
// when the files already written have been taken back.
inline constexpr const char* ChangedDuringRestore =
    "%s was changed by someone else while the restore was writing (%s); nothing was restored";
inline constexpr const char* ErrorCreatingWorkDir = "Error creating working directory %s";
inline constexpr const char* VerifyBackupFile = "Verify backup file...";
inline constexpr const char* RollingBackWrite = "Error while writing files. Rolling back";
inline constexpr const char* RollingBackConversion = "Error while converting data files. Rolling back";
inline constexpr const char* ConvertingCaption = "Converting data files to current Orvane version...";
inline constexpr const char* ErrorConverting = "Error converting data files to current Orvane version";
// The first "%s" takes the complete message of the failure that led to the rollback, so the
// original cause stays on top and the rollback's own trouble follows on a new line. PrintableText
// keeps that line break only with keepLineBreaks set; otherwise it shows as "\x0d\x0a".
inline constexpr const char* RollbackFailed =
    "%s\r\nThe files that could not be put back are kept in %s; orvndbm tries again at its next start.";
inline constexpr const char* RestoringCaption = "Restoring data files from backup... Please wait.";
inline constexpr const char* RestoringEmptyCaption = "Restoring empty data files... Please wait.";
inline constexpr const char* RestoreCompleted = "Restore process completed";
// The revision of the data comes first and the one asked for second: 12 and 10 give "revision 12
// cannot be converted down to revision 10".
inline constexpr const char* ConvertDownwards = "Data files of revision %d cannot be converted down to revision %d";
// The step is a "%s" because the text is used when the name is not a number at all;
// ConversionWithoutDatabase and ConversionStepFailed can use "%d", as their step has a number.
inline constexpr const char* WrongConversionStep = "Wrong conversion step \"%s\" in %s: a step is named by its revision number";
inline constexpr const char* ConversionWithoutDatabase =
    "Conversion step %d of %s has a statement before any \"database\" line";
inline constexpr const char* WrongConversionKey = "Unknown key \"%s\" in conversion step %s of %s";
inline constexpr const char* ConversionStepFailed = "Conversion step %d failed on database %s.\r\n%s";
inline constexpr const char* ExtractingFile = "Extracting file %s from archive...";
inline constexpr const char* ErrorWritingSettings = "Error writing the settings store %s. %s";
inline constexpr const char* CannotTakeInstanceLock = "Cannot take the program's lock in the folder %s. %s";
// This text and those down to OutputIsTheScript each refuse a place for the new archive for a
// different reason, so that the advice fits: another folder, another name or another kind of file.
inline constexpr const char* OutputInWorkFolder =
    "The backup file %s would replace or lie in one of the program's own files in its work folder %s; "
    "choose another place for it";
inline constexpr const char* OutputIsProgramFile =
    "The backup file %s would replace %s, one of the program's own files; choose another name for it";
inline constexpr const char* OutputNotRegularFile =
    "The backup file %s is not a regular file (it is a folder, device, pipe, socket or broken link)";
// The closing advice names what is accepted as a target: a path that does not exist yet, an
// existing archive, or an empty file. The check behind it and this sentence have to change
// together.
inline constexpr const char* OutputNotArchive =
    "The backup file %s already exists and is not a backup archive; it was left as it is. Name a new file, an earlier archive or an empty file";
inline constexpr const char* OutputIsTheScript =
    "The backup file %s is the backup script being run; it was left as it is. Name another file for the archive";
inline constexpr const char* WindowsOnlyPath =
    "The path %s (%s) is a Windows drive or network path, which has no meaning on this system";
// Starts with the section, the file on disk and the name it would be stored under.
// StoredNameTaken, StoredNamesMeetThroughLinks and StoredNameInOtherClearedFolder start with the
// same three, so only the arguments after them differ.
inline constexpr const char* UnrestorableStoredName =
    "Section %s would store %s under the name %s, which a restore cannot use: %s";
inline constexpr const char* NameNotStorable =
    "The name %s holds a backslash or a control character, which a backup file cannot store; rename it to back it up";
// Takes the name and the macro found in it. ReplaceMacro works on plain text and cannot tell a
// macro from a real file name that happens to contain the same characters.
inline constexpr const char* NameHoldsMacro =
    "The name %s holds %s, which a backup file cannot store as itself; rename it to back it up";
// This and the following texts about stored names end in "nothing was restored". They are true
// only while the restore has changed nothing yet, so such names have to be found before the first
// file is written.
inline constexpr const char* UnusableStoredName =
    "The backup file holds the name %s, which does not give a usable path here; nothing was restored";
inline constexpr const char* ArchiveChanged =
    "The backup file %s was changed after it was made (%s); nothing was restored";
// Takes six arguments: the section, the link, where it leads, the installation, why writing there
// is refused, and the settings file to edit. The problem is reported while the backup is made,
// when the user can still change the link or the setting.
inline constexpr const char* LinkLeadsWhereRestoreMayNot =
    "Section %s follows the link %s, which leads to %s: a restore into the installation %s may not write "
    "there (%s), so the files stored through it could not be restored. Remove the link, or add the folder "
    "it leads to to \"restoreoutside\" in section [main] of %s";
inline constexpr const char* KernelFileNotStorable =
    "Section %s names %s, a file of the system's /proc, /sys or /dev: its size is not known before it is "
    "read, so it cannot be backed up";
inline constexpr const char* StoredNameTaken =
    "Section %s would store %s under the name %s, which the backup file already holds for %s; a restore "
    "would keep only one of them";
// The six arguments are the section, the file, its stored name, the real target, then the other
// stored name and the other file. The two names differ as text and meet only once links are
// followed, which StoredNameTaken, a clash of equal names, does not cover.
inline constexpr const char* StoredNamesMeetThroughLinks =
    "Section %s would store %s under the name %s, which a restore writes to %s; links lead the name %s of %s "
    "there as well, and a restore would keep only one of them. Remove the link, or leave one of the files out "
    "of the script";
// Names two sections: the one that stores the file and, as the last argument, the one whose folder
// is cleared. The file would be lost by the clear, although its own section is in order.
inline constexpr const char* StoredNameInOtherClearedFolder =
    "Section %s would store %s under the name %s, which links lead into %s, the folder section %s clears: a "
    "restore would refuse the backup file, as the clear would take the file away. Remove the link, or leave the "
    "file out of the script";
// The shared destination comes first, then the two stored names. Both names are needed, since
// different names can lead to the same path; FileAndFolderStoredName takes its arguments in the
// same order.
inline constexpr const char* DuplicateStoredName =
    "The backup file holds two files that restore to %s (%s and %s); nothing was restored";
inline constexpr const char* ClearedFolderHoldsDestination =
    "The backup file clears the folder %s (%s), which holds where %s restores to; nothing was restored";
inline constexpr const char* InstallationBusy =
    "Another orvndbm is working on the installation %s (it holds %s); try again when it has finished";
inline constexpr const char* InstallationLockUnusable =
    "Cannot use the lock file %s of the installation %s. %s";
inline constexpr const char* ReservedStoredName =
    "The backup file holds the name %s, which lies in the program's own folder %s; nothing was restored";
// Shares its subject with OutsideStoredName but not its remedy: the setting "restoreoutside" can
// allow a folder outside the installation, yet not a place where the program keeps its own files.
inline constexpr const char* ProgramPlaceStoredName =
    "The backup file holds the name %s, which lies in or holds %s, where orvndbm keeps its own files "
    "(\"restoreoutside\" never allows it); nothing was restored";
inline constexpr const char* InstallationStoredName =
    "The backup file holds the name %s, which names the installation folder %s itself; nothing was restored";
inline constexpr const char* HoldingReservedStoredName =
    "The backup file holds the name %s, which holds the program's own folder %s; nothing was restored";
inline constexpr const char* FileAndFolderStoredName =
    "The backup file holds a file and a folder that restore to %s (%s and %s); nothing was restored";
// Takes the entry, the path it lies below, and the file stored for that path. One path cannot be
// both a file and the folder of another entry, so the two cannot be restored together.
inline constexpr const char* BelowFileStoredName =
    "The backup file holds %s, which restores below %s, where it also restores the file %s; nothing was restored";
inline constexpr const char* OutsideStoredName =
    "The backup file holds the name %s, which lies outside the installation %s; nothing was restored. "
    "To restore there, add its folder %s to \"restoreoutside\" in section [main] of %s";
// The second "%s" takes the whole list of folders as one argument, joined beforehand, because a
// template has a fixed number of places. The line breaks around it set the list apart from the
// question.
inline constexpr const char* OutsideQuestion =
    "The backup file also restores outside the installation %s, into these folders:\r\n%s\r\n"
    "Restore into them?";
inline constexpr const char* OutsideRefused =
    "Restoring outside the installation was not allowed; nothing was restored";
inline constexpr const char* ErrorRenamingPath = "Error renaming %s to %s. %s";
inline constexpr const char* ErrorRenamingDirRollback = "Error renaming directory %s to %s while rolling back. %s";
inline constexpr const char* ErrorRenamingRollback = "Error renaming %s to %s while rolling back. %s";
inline constexpr const char* ErrorDeletingFileRollback = "Error deleting file %s while rolling back. %s";
// The only text in this group of rollback errors that takes no reason, just the folder. A system
// error passed along with it would not be shown.
inline constexpr const char* ErrorDeletingDirRollback = "Error deleting directory %s while rolling back";
inline constexpr const char* ErrorCopyingFile = "Error copying %s to %s. %s";
inline constexpr const char* ErrorSettingPermissions = "Error setting the permissions of %s. %s";
// For a link whose target exists but lies outside the installation. LinkLeadsNowhere is for one
// that reaches no file, and there the bracket takes a reason.
inline constexpr const char* LinkLeadsOutside =
    "%s is a symbolic link that leads to %s, outside the installation; it is not replaced";
inline constexpr const char* ChangedDuringRebuild = "%s was replaced while the database was rebuilt; it is not used";
inline constexpr const char* LinkLeadsNowhere = "%s is a symbolic link that does not lead to a file (%s); it is not replaced";
inline constexpr const char* FolderCannotBeMadeWritable =
    "Folder %s is read-only and cannot be made writable to move it or the files in it. %s";
inline constexpr const char* ErrorAttributesRollback = "Error setting the attributes of %s while rolling back. %s";
inline constexpr const char* RollingBackDir = "Rolling back directory %s";
inline constexpr const char* RollingBackFile = "Rolling back file %s";
inline constexpr const char* DeletingDir = "Deleting directory %s";
inline constexpr const char* InvalidJournal = "File %s is not a valid rollback journal";
// InvalidJournal is about a file that is no journal at all; this one is about a journal that is
// not this installation's own, with the ground for that in brackets.
inline constexpr const char* UntrustedJournal = "File %s is not a rollback journal this installation wrote (%s)";
inline constexpr const char* JournalKeyError = "Cannot use the journal key %s. %s";
inline constexpr const char* ErrorWritingRevision =
    "Error writing the restored revision to the settings store %s. %s";
// The first argument is a noun for the operation, as in "The interrupted restore could not be
// rolled back". Then come the folder with the set-aside files, the journal and the reason.
inline constexpr const char* RecoveryFailed =
    "The interrupted %s could not be rolled back. The files it had set aside are kept in %s and its "
    "journal in %s. %s";
inline constexpr const char* ErrorBackingUpDatabase =
    "Error backing up database %s to file %s.\r\nError message:\r\n%s";
inline constexpr const char* ErrorRestoringDatabase =
    "Error restoring database %s from file %s.\r\nError message:\r\n%s";
inline constexpr const char* ErrorValidatingDatabase = "Error validating database %s.\r\nError message:\r\n%s";
inline constexpr const char* ErrorValidatingFile = "Error validating file %s.\r\nError message:\r\n%s";
// A record of a backup file that fails its proof in a restore or a check: its stored name,
// the backup file, the reason.
inline constexpr const char* ErrorValidatingStoredFile =
    "Error validating file %s of backup file %s.\r\nError message:\r\n%s";
inline constexpr const char* ErrorRestoringStoredDatabase =
    "Error restoring database %s of backup file %s on trial.\r\nError message:\r\n%s";
// Belongs to a later step than ErrorRestoringStoredDatabase: here the trial restore itself worked,
// and the database it produced then failed validation.
inline constexpr const char* ErrorValidatingStoredDatabase =
    "Error validating database %s of backup file %s after its trial restore.\r\nError message:\r\n%s";
// The trial restore of a backup being made failed.
inline constexpr const char* ErrorTrialRestore =
    "Error backing up database %s: its trial restore into %s failed.\r\nError message:\r\n%s";
// The same separator that the templates above contain, for messages put together piece by piece.
// Keep the two alike, or the same kind of error will look different depending on how its text was
// built.
inline constexpr const char* ErrorMessageLine = "\r\nError message:\r\n";
inline constexpr const char* ErrorRunningProcedure =
    "Error running procedure %s on data file %s\r\nError message:\r\n%s";
inline constexpr const char* InvalidFile = "Invalid file";
inline constexpr const char* DataCrcError = "Data CRC error";
inline constexpr const char* WrappedHeaderDamaged = "Damaged table file header in %s: %s";
inline constexpr const char* TableDataDamaged = "Damaged table data: %s";
inline constexpr const char* ErrorLoadingTable = "Error loading table from file %s. %s";
inline constexpr const char* TableFieldNotFound = "Field %s not found";
inline constexpr const char* TableFieldDuplicate = "Duplicate field name %s";
inline constexpr const char* TableFieldBadDef = "Invalid definition of field %s";
inline constexpr const char* TableValueMismatch = "Value does not fit field %s";
inline constexpr const char* TableRecordIndex = "Record %d does not exist";
inline constexpr const char* DbEngineLockFolder = "The database engine cannot use its lock folder %s. %s";
inline constexpr const char* DbParameterTooLong = "Database %s is too long";
inline constexpr const char* DbUserNameRefused =
    "Database user name \"%s\" is not allowed: it may not begin with \"-\" or hold spaces, quotes or control characters";
inline constexpr const char* DbServiceNoReason = "The database service failed without giving a reason";


// ---- backup list and main window ----------------------------------------------------
inline constexpr const char* ListFileName = "qkpfiles.mt";
// Reports trouble with the log itself, so the log cannot be counted on to carry it. The failure
// does not end the run.
inline constexpr const char* LogUnusable = "The activity log %s cannot be written (%s); the run goes on without it";
inline constexpr const char* ErrorLoadingFileList = "Error loading file list: %s";
inline constexpr const char* DamagedListKept = "The unreadable list %s was kept as %s; a new list is started";
// The counterpart of DamagedListKept when the move fails. The damaged list then still stands under
// its own name, so it must not be saved over, or its contents would be lost.
inline constexpr const char* DamagedListNotMoved =
    "The unreadable list %s could not be moved aside (%s); it is left as it is and not written over";
inline constexpr const char* ErrorSavingFileList = "Error saving file list: %s";
inline constexpr const char* RefreshingFileInfo = "Refreshing file information...";
inline constexpr const char* RemovingInvalidFiles = "Removing invalid files from list...";
inline constexpr const char* BackupPromptDefault = "Would you like to create a backup file?";
inline constexpr const char* EmptyDataBackupName = "ovemptydb.qkp";
inline constexpr const char* SavingOverEmptyDataBackup = "Saving backup file under current filename is not allowed";
inline constexpr const char* ReplaceExistingFile = "File %s already exists. Replace it?";
inline constexpr const char* EmptyPasswordWarning =
    "If you leave the password field empty, your backup file will not be protected by encryption.\r\nProceed?";
inline constexpr const char* PasswordsDiffer = "Please type matching passwords in both fields";
// Rotation of automatic backups.
inline constexpr const char* RotateKeepLast = "save only %d last files";
// FormatList has no plural forms, so "day(s)" serves both 1 and 7; the week and month texts do the
// same.
inline constexpr const char* RotateDays = "delete files older than %d day(s)";
inline constexpr const char* RotateWeeks = "delete files older than %d week(s)";
inline constexpr const char* RotateMonths = "delete files older than %d month(s)";
inline constexpr const char* RotateDeleting = "deleting file %s";
// Is about the entry in the list, while RotateDeleting is about the file itself.
inline constexpr const char* RotateDeletingFromList = "deleting file %s from list";
inline constexpr const char* RotateNotInList = "no file %s in list";


} // namespace msg
