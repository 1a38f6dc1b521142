#pragma once

#include "control/TCallbacks.h"
#include "datafiles/TInstallState.h"
#include "scripts/TScriptTypes.h"

#include <string>

// Handling of one collected file of a backup or check run, by the section's file kind.

// The section's statustext with "%SECTIONNAME%" replaced by sectionName, formatted with the
// stage text, which is itself formatted with the file's path.
std::string MakeStatusText(const std::string& statusText, const std::string& sectionName,
                           const std::string& stageText, const std::string& fileName);

// Reports an error that does not stop the run (the check kinds): an error box, the status
// callback with the error flag, then the activity log. Raises EAbort when the callback
// asks to stop.
void ReportFileError(const std::string& message, const TStatusEvent& onStatus);

// Handles fileName (the path as collected) as the section's kind says. "file" adds it to
// the archive main.OutFile under its stored name; "ignore" only logs it. The database and
// memory-table kinds ("qdb", "qmt", "verqdb", "verqmt") raise an error naming the kind in
// this build; any other kind raises "Unknown File Type for file %s".
void ProcessSectionFile(const std::string& fileName, const TMainSectionParams& main,
                        const TSectionParams& section, const TConfigInfoRecord& config,
                        const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                        const std::string& password);
