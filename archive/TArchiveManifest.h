#pragma once

#include "archive/TArchiveTypes.h"
#include "core/TCallbacks.h"

#include <string>

class THeldFolder;
class TOVFileStream;

// The record list that an archive made with a password carries inside its encrypted data
// (layout in docs/archive-format.md). The encrypted data of each record is authenticated
// by itself; the list authenticates everything around it: the header, which records there
// are, their order, names, kinds, attributes, dates, sizes and checksums, and the bytes of
// records without a password. A restore checks it before anything is written.

// Appends the list as the archive's last record when the archive's encryption session
// (TPacker.h) has encrypted anything; does nothing otherwise. Called before the checksum is
// written. The list is packed with the session's key, so no password is needed here.
void AppendArchiveManifest(const std::string& archiveFile);

// Compares the archive with its list, from the stream's position (the first record, right
// after ReadArchiveHeader) to the end; the position is kept. An archive without a list
// passes when none of its encrypted records announces one (older archives, archives
// without a password). workFolder holds the unpacked list for a moment. Raises
// "The backup file %s was changed after it was made (...)" or the unpacking's errors
// ("Invalid password", "Aborted by user" when no password is given).
void VerifyArchiveManifest(TOVFileStream& archive, uint16_t recordVersion, const std::string& workFolder,
                           const TPasswordRequestEvent& onPasswordRequest);
// The same with the list made beneath a folder held open, never through its path.
void VerifyArchiveManifest(TOVFileStream& archive, uint16_t recordVersion, const THeldFolder& workFolder,
                           const TPasswordRequestEvent& onPasswordRequest);
