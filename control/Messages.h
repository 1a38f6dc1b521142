/*
 * Holds fixed texts as inline constexpr pointers, so all source files that include them share one
 * definition and nothing is built at start-up. A template's placeholders are filled by position,
 * so changing their number, kind or order means changing each caller with them. core/Messages.h
 * puts names into the same namespace: a source file that included both headers would not compile,
 * and a name that stands in both must keep the same text if both reach one program.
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
// EAbort's constructor passes this text to EOrvError, so a cancelled operation carries the same
// words wherever it was stopped.
inline constexpr const char* AbortedByUser = "Aborted by user";
inline constexpr const char* ProductRunning = "Orvane is running. Please close it and then continue";
inline constexpr const char* RegistryKeyNotFound = "Required Orvane registry key not found";
inline constexpr const char* RegistryValueNotFound = "Required Orvane registry value not found";
inline constexpr const char* DirNotExists = "Directory %s does not exist";
inline constexpr const char* ErrorCreatingDir = "Error creating directory %s";
inline constexpr const char* StartingApp = "Starting Orvane DB Maintenance... Please wait.";
inline constexpr const char* StartedWithCmdLine = "orvndbm started with cmdline: %s";
inline constexpr const char* NoTargetSpecified = "No backup, ini file or revision number specified";
inline constexpr const char* TargetLine = "bf=%s";
inline constexpr const char* ErrorCode = "Error code %d";
// Takes the old path, the new path and the reason, in that order. Nothing follows the last
// placeholder, so the reason closes the sentence.
inline constexpr const char* ErrorRenamingFile = "Error renaming file %s to %s. %s";
inline constexpr const char* FileNotExists = "File %s does not exist";

// ---- checked file stream ----------------------------------------------------------
inline constexpr const char* ErrorCreatingFile = "Error creating file %s. %s";
inline constexpr const char* ErrorOpeningFile = "Error opening file %s. %s";
inline constexpr const char* ErrorReadingFile = "Error reading from file %s. %s";
inline constexpr const char* ErrorWritingFile = "Error writing to file %s. %s";
inline constexpr const char* ErrorSeekingFile = "Error seeking position in file %s. %s";
inline constexpr const char* ErrorSettingSize = "Error setting size for file %s. %s";
// Takes the file alone: reaching the end early sets no system error, so there is no reason to add.
inline constexpr const char* UnexpectedEof = "Unexpected end of file %s";
// The words of ErrorWritingFile without a reason. It takes one value where that one takes two, so
// the two cannot be swapped without changing the call.
inline constexpr const char* ErrorWritingFileShort = "Error writing to file %s";

// ---- backup scripts ---------------------------------------------------------------


// ---- archive ------------------------------------------------------------------------


// ---- data files and restore ---------------------------------------------------------
inline constexpr const char* ErrorBackingUpDatabase =
    "Error backing up database %s to file %s.\r\nError message:\r\n%s";
// The database comes first and the file second, as in ErrorBackingUpDatabase, although the data
// now flows from the file to the database.
inline constexpr const char* ErrorRestoringDatabase =
    "Error restoring database %s from file %s.\r\nError message:\r\n%s";
inline constexpr const char* ErrorValidatingDatabase = "Error validating database %s.\r\nError message:\r\n%s";
inline constexpr const char* ErrorValidatingFile = "Error validating file %s.\r\nError message:\r\n%s";
// The procedure comes before the data file, and the reason stands on a line of its own after the
// CR LF pairs.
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
inline constexpr const char* DbServiceNoReason = "The database service failed without giving a reason";


// ---- backup list and main window ----------------------------------------------------


} // namespace msg
