/*
 * Carries one collected file through the action that its section's file type selects: pack it into
 * the archive, log that it is ignored, or raise an error. For a plain file the status and log line
 * go out first, then the record's fixed part and database extra are prepared and passed on with
 * the file to be packed. Errors that must not end the run have a separate path through an error
 * box, the status callback and the log.
 */
#include "datafiles/SectionFile.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveTypes.h"
#include "archive/TArchiveWriter.h"
#include "control/EOrvError.h"
#include "control/Messages.h"
#include "control/OrvFormat.h"
#include "control/TActivityLog.h"
#include "control/TUserInterface.h"
#include "scripts/FileCollection.h"
#include "scripts/ScriptKeywords.h"
#include "scripts/ScriptReader.h"

namespace {

// The fixed part and database extra a file record starts from: the record kind from the
// section's header type and, for database records, what a later restore needs.
void PrepareFileRecord(const TSectionParams& section, const std::string& fileName,
                       TArchiveFixedPart& fixed, TDbExtra& dbExtra) {
    fixed = TArchiveFixedPart{};
    dbExtra = TDbExtra{};
    // The kind follows HeaderType, while ProcessSectionFile switches on FileType, so a section
    // handled as a plain file can still write a database record. Other header types leave dbExtra
    // at its defaults.
    fixed.RecordKind = HeaderKindOf(section.HeaderType, fileName);
    if (section.HeaderType == htQdb) {
        dbExtra.PageSize = section.PageSize;
        dbExtra.UseAllSpace = section.UseAllSpace ? 1 : 0;
        dbExtra.RestUserNameLength = int32_t(section.RestUserName.size());
        dbExtra.RestPasswordLength = int32_t(section.RestPassword.size());
    }
}

void AddPlainFile(const std::string& fileName, const TMainSectionParams& main,
                  const TSectionParams& section, const TConfigInfoRecord& config,
                  const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                  const std::string& password) {
    ReportStatus(onStatus, MakeStatusText(section.StatusText, section.Name, main.AaText, fileName),
                 true);
    WriteLog(OrvFormat(msg::LogAddingFile, fileName));
    TArchiveFixedPart fixed;
    TDbExtra dbExtra;
    PrepareFileRecord(section, fileName, fixed, dbExtra);
    AddFileToArchive(fileName, ExpandStoredName(fileName, config, section), fixed, dbExtra, main,
                     section, password, onPackProgress);
}

} // namespace

std::string MakeStatusText(const std::string& statusText, const std::string& sectionName,
                           const std::string& stageText, const std::string& fileName) {
    // The macro is replaced before formatting, since its percent signs would otherwise reach
    // OrvFormat. For example, "%SECTIONNAME%: %s" with section "Docs", stage text "Adding %s" and
    // file "a.txt" becomes "Docs: Adding a.txt".
    std::string text = ReplaceMacro(statusText, "%SECTIONNAME%", sectionName);
    return OrvFormat(text, OrvFormat(stageText, fileName));
}

void ReportFileError(const std::string& message, const TStatusEvent& onStatus) {
    // Shown before the callback runs, so a request to stop, which raises EAbort, cannot suppress
    // the box.
    ShowErrorBox(message);
    ReportStatus(onStatus, message, false, true);
    WriteLog(message);
}

void ProcessSectionFile(const std::string& fileName, const TMainSectionParams& main,
                        const TSectionParams& section, const TConfigInfoRecord& config,
                        const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                        const std::string& password) {
    // Each branch returns or throws, so code placed after the switch would not run.
    switch (section.FileType) {
    case ftFile:
        AddPlainFile(fileName, main, section, config, onStatus, onPackProgress, password);
        return;
    case ftIgnore:
        ReportStatus(onStatus, std::string(), false);
        WriteLog(OrvFormat(msg::LogIgnoringFile, fileName));
        return;
    // The database and memory-table kinds need the database service workers, which this
    // build does not carry yet; they fail clearly instead of being skipped.
    case ftQdb:
    case ftQmt:
    case ftVerQdb:
    case ftVerQmt:
        throw EOrvError(
            OrvFormat(msg::FileTypeNotAvailable, FileTypeToStr(section.FileType), fileName));
    // A file type added without a case of its own ends here in an error, so its files are not
    // silently left out of the archive.
    default:
        throw EOrvError(OrvFormat(msg::UnknownFileTypeForFile, fileName));
    }
}
