#pragma once

#include "archive/TArchiveTypes.h"
#include "archive/TPacker.h"
#include "core/TCallbacks.h"
#include "core/TRestoreScript.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class THeldFolder;
class TOVFileStream;

// Reading an archive beyond its header and records: whether it is protected, whether a
// password opens it, and the extraction of a restore or a check, which unpacks and proves
// every stored file in a work folder and builds the restore script. The extraction never
// touches a file in its final place.

// True when the archive's first file record is encrypted.
bool IsBackupCrypted(const std::string& fileName);
// True when the first file record unpacks with the password onPasswordRequest gives.
// Failures of the unpacking are logged and give false; nothing is left behind.
bool VerifyBackupPassword(const std::string& fileName, const TPasswordRequestEvent& onPasswordRequest);

// Runs proof, a check of a record's data unpacked to temp (a memory table loaded, a database
// restored on trial or validated). A failure (but EAbort) is raised again naming the record
// and the archive with tmpl (one of the "... of backup file %s" texts) and the failure's
// reason, temp's name replaced by the record's; the log keeps the failure as it was.
void ProveRecordData(const std::string& archiveName, const TArchivedFile& rec, const std::string& temp,
                     const char* tmpl, const std::function<void()>& proof);

// The destination of a stored name: "%COREPATH%" replaced by the core path, separators
// made native. A name with a ".." element, or one that does not give a full path on this
// system, raises an error naming it before anything is written.
std::string RestoredPathOf(const std::string& storedName, const std::string& corePath);

// Unpacks and proves every record from the archive's position to its end into workFolder
// and appends the restore script; restoredFiles receives the destination of every file.
// With replace false, files that exist are skipped and folder records ignored. Every
// temporary and folder is made beneath workFolder, and the trial backup of a database
// beneath tempFolder (both held open by the caller), never through their paths.
void ExtractArchive(TOVFileStream& archive, const std::string& corePath, const THeldFolder& workFolder,
                    const THeldFolder& tempFolder, TRestoreScript& script, const TPackProgressEvent& onPackProgress,
                    const TStatusEvent& onStatus, const TPasswordRequestEvent& onPasswordRequest,
                    uint16_t recordVersion, int total, const TFileProgressEvent& onFileProgress,
                    uint32_t progressWindow, std::vector<std::string>& restoredFiles, bool replace);

// The temporary database backup of a trial restore, in the temp folder.
inline constexpr const char* TrialBackupName = "qdbbkp.tmp";
