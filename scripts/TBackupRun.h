#pragma once

#include "core/TCallbacks.h"

#include <cstdint>
#include <string>

// The one operation behind making a backup and checking the data files: reads the script,
// writes the archive, and hands every collected file to the per-kind handling. An existing
// archive of the same name is set aside first and put back when the run fails; the run is
// journalled, so a run that is killed is rolled back at the next start as well.
// An output path that is a symbolic link to a regular file is written through: the file
// it leads to is replaced (and put back on a failure), the link stays. Returns the archive's
// full name as given. Raises the text to report ("Aborted by user" included).
std::string RunBackupScript(const std::string& scriptFile, bool usePassword, const std::string& comments,
                            const TStatusEvent& onStatus, const TPackProgressEvent& onPackProgress,
                            const TFileProgressEvent& onFileProgress, const std::string& password,
                            const std::string& outFile, uint32_t progressWindow, bool useComments);

// The new-password dialog; "Password not specified" when it is cancelled.
std::string AskBackupPassword();
