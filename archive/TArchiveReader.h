#pragma once

#include "archive/TArchiveTypes.h"
#include "core/TCallbacks.h"

#include <cstdint>
#include <string>
#include <vector>

class TOVFileStream;

// Decoding of ".qkp" archives (layout in docs/archive-format.md).
// Every routine raises EOrvError with the user's text on failure.

// Reads and checks the header of an archive positioned at its start; leaves the stream at
// the first record. Checks, in order: signature ("Not valid Orvane backup file"), checksum
// ("Backup file is corrupted"), version ("Wrong backup file version"); each text followed by
// ": " and the archive's path.
void ReadArchiveHeader(TOVFileStream& stream, TBackupFileInfo& info);
// Reads one record's fixed part and texts; leaves the stream at its packed data (or at the
// next record for folder records). Every length is checked against the rest of the file
// before anything is allocated.
void ReadArchiveRecord(TOVFileStream& stream, uint16_t recordVersion, TArchivedFile& rec);
// Unpacks the data of rec (the archive positioned at it) into dest and compares its
// checksum; returns the checksum. Failures of the data name the archive and the record's
// stored name: "Backup file is corrupted: <archive>, stored file <name>: <reason>",
// "File <name> is corrupted: ... (backup file <archive>)" for a wrong checksum, "Invalid
// password for backup file <archive>". Other failures (dest's, EAbort) pass as they are.
int32_t UnpackArchivedFile(TOVFileStream& archive, const TArchivedFile& rec, TOVFileStream& dest,
                           const TPackProgressEvent& onProgress, const TPasswordRequestEvent& onPasswordRequest);
// UnpackArchivedFile of an unencrypted record's packed data read into memory beforehand
// (rec.PackedSize bytes), into data; the same checks and failures. It touches no file, so
// it may run on a thread of its own.
int32_t UnpackArchivedData(const std::string& archiveName, const TArchivedFile& rec,
                           const std::vector<uint8_t>& packed, std::vector<uint8_t>& data);
// "Backup file %s does not exist" for a missing path; FileSize is known even when the
// header then fails.
void ReadBackupFileInfo(const std::string& fileName, TBackupFileInfo& info);
// Number of file records (kinds 1 to 3) from the current position to the end; the
// position is restored afterwards, also on failure.
int CountArchiveFiles(TOVFileStream& stream, uint16_t recordVersion);
// Header type (THeaderType) to record kind; "Unknown Header Type for file %s" above 2.
uint8_t HeaderKindOf(uint8_t headerType, const std::string& fileName);
// CRC-32 of the bytes from the current position to the end, read in blocks of bufferSize.
int32_t ComputeArchiveCrc(TOVFileStream& stream, int32_t bufferSize);
