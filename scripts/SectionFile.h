#pragma once

class TPackAhead;

#include "archive/TScriptTypes.h"
#include "core/TCallbacks.h"
#include "core/TInstallState.h"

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
// How many data files the check kinds could not check, or found damaged and could not
// repair, since the last call (the run goes on past each; its caller says that it failed).
size_t TakeFailedChecks();

// Handles fileName (the path as collected) as the section's kind says:
// "file" adds it to the archive main.OutFile under its stored name; "qdb" validates the
// database, backs it up to "<name>.qbak" in the work folder (<core>/cache/dbm, which the
// run has made), restores that on trial to "<name>.rest" and adds the backup under the
// live file's stored name; "qmt" validates the table file by loading it and adds it;
// "ignore" only logs it. The check kinds report their errors through ReportFileError and
// return normally: "verqmt" loads the table file, "verqdb" validates the database, rebuilds
// it by a backup and restore in the work folder and swaps the copy in, keeping the file's
// date and attributes, under a rollback journal so that a killed process loses nothing.
// Any other kind raises "Unknown File Type for file %s".
// collected, where given, is the file as the scan found it (fileName is its path): the
// kinds that store the file read it beneath the folder it was found in, and those whose
// tools take a path hand it over only while it leads to that file, checked again after
// (TCollectedFile::Open's error naming the file otherwise).
class TCollectedFile;
void ProcessSectionFile(const std::string& fileName, const TMainSectionParams& main,
                        const TSectionParams& section, const TConfigInfoRecord& config,
                        const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                        const std::string& password, TPackAhead* ahead = nullptr,
                        const TCollectedFile* collected = nullptr);
