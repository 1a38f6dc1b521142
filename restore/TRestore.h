#pragma once

#include "archive/TPacker.h"
#include "core/TCallbacks.h"
#include "core/TRestoreScript.h"

#include <cstdint>
#include <string>

class THeldFolder;
class TRollbackJournal;
struct TJudgedPlaces;

// Restores the data files from an archive, or with restoreMode false only checks it. Every
// file is extracted and proven in the work folder first ("<core>/cache/dbm/corerest");
// then each replaced file or folder is moved aside there, journalled, and the extracted
// one moved into place. Any failure, also of the conversion to the installed revision,
// rolls everything back. Returns the archive's name.
//
// oldRevision -1: the archive's revision. oldDbRevision -1 or 0: the archive's database
// revision. The revision to convert to is "new_rev" of the command line, else the
// installed one.
std::string RestoreBackup(const std::string& backupFile, uint32_t splash, const TPackProgressEvent& onPackProgress,
                          const TStatusEvent& onStatus, const TPasswordRequestEvent& onPasswordRequest,
                          const TFileProgressEvent& onFileProgress, bool restoreMode, bool replace,
                          int32_t oldRevision, int32_t oldDbRevision, bool convert, bool identCheck);

// Carries out a restore script, recording every move and new folder in the rollback list.
// Every move goes into the core (corePath) or an outside folder the journal names, links
// resolved, and through no link put along the way since. judged: what the destination
// check right before found (folders resolved, names that are no link), used where it
// still holds instead of looking again. workFolder: the folder the run made, held since; one
// that its path no longer leads to stops the script before anything is taken from it.
void RunRestoreScript(const TRestoreScript& script, TRollbackJournal& rollback, const THeldFolder& workFolder,
                      const std::string& corePath, const TStatusEvent& onStatus, const TJudgedPlaces* judged = nullptr);
