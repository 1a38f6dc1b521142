#pragma once

#include "archive/TArchiveTypes.h"
#include "archive/TPacker.h"
#include "archive/TScriptTypes.h"
#include "core/TCallbacks.h"
#include "core/TInstallState.h"

#include <string>
#include <vector>

class TOVFileStream;

// Writing ".qkp" archives . Each step opens Main.OutFile anew by its path
// and closes it before it returns. Order: WriteArchiveHeader, then AddDirRecord /
// AddFileToArchive as the run meets folders and files, then FinishArchive.

// A backup run that holds the archive it writes names it here with the identity of the
// file it made there and its handle on it, -1 where it holds none (PinArchive(path, "")
// forgets it). From then on every open of that path by this writer and by
// AppendArchiveManifest reopens that handle's file, so that nothing else put at the path
// is ever opened (without a handle: the path is opened and the file checked), and refuses
// before writing a byte when the path no longer names that file ("... was moved or
// replaced ..."): a link or a file put in the archive's place meanwhile never receives a
// record, and the header's write empties no other file.
void PinArchive(const std::string& archiveFile, const std::string& identity, int handle = -1);
// The handle pinned with that path, or -1.
int PinnedArchiveHandle(const std::string& archiveFile);
// Raises ArchiveReplacedDuringBackup when archive was opened by a pinned path on a file
// that is not the pinned one, or that path names another file by now.
void CheckPinnedArchive(const TOVFileStream& archive);

// Creates (empties) Main.OutFile and writes the header with a checksum of 0. Also starts a
// new encryption session for that path: the first encrypted file of the archive draws a
// fresh salt, later files reuse the derived key.
void WriteArchiveHeader(const TMainSectionParams& main, const TConfigInfoRecord& config);

// Appends a folder record (kind 4 or 5). storedName is the name as it goes into the
// archive ("%COREPATH%\..."), archiveFile the archive's path.
void AddDirRecord(const std::string& storedName, const std::string& archiveFile, uint8_t recordKind,
                  int32_t attributes, int32_t fileDate);

// Appends one file record with its packed data. The caller has set fixed.RecordKind
// (HeaderKindOf) and, for kind 2, dbExtra.PageSize and dbExtra.UseAllSpace; the writer
// fills everything else (fixed is updated to what was written). A database record stores
// the section's RestUserName and an empty restore password: the archive texts are only
// scrambled, so a password stored there could be read by anyone holding the archive (a
// restore uses the installation's password instead, see RestorePasswordOf). Unknown pack level:
// "Unknown Pack Level for file %s" before anything is written. A failed or aborted packing
// cuts the archive back to its size before the record and re-raises.
// sourceHandle: where given, a handle that names the file (TCollectedFile::Open): the data,
// attributes and date are taken through it, and sourceFile only names the file.
void AddFileToArchive(const std::string& sourceFile, const std::string& storedName, TArchiveFixedPart& fixed,
                      const TDbExtra& dbExtra, const TMainSectionParams& main, const TSectionParams& section,
                      const std::string& password, const TPackProgressEvent& onPackProgress,
                      int sourceHandle = -1);

// AddFileToArchive of a file whose data was packed before its turn (TPackAhead): packed
// and result are what PackLZMA made of the file's bytes; the record is the one
// AddFileToArchive writes, attributes and date taken from sourceFile now. onPackProgress is
// called as the packing would call it at its end (abort: the record is cut back).
void AddPackedFileToArchive(const std::string& sourceFile, const std::string& storedName, TArchiveFixedPart& fixed,
                            const TDbExtra& dbExtra, const TMainSectionParams& main, const TSectionParams& section,
                            const std::vector<uint8_t>& packed, const TPackResult& result,
                            const TPackProgressEvent& onPackProgress, int sourceHandle = -1);

// AddFileToArchive for data read from source until it ends (see TPackSource); the caller
// sets fixed.Attributes and fixed.FileDate besides the record kind. Anything source raises
// cuts the archive back to its size before the record and is re-raised.
void AddStreamToArchive(const TPackSource& source, int64_t sizeHint, const std::string& sourceName,
                        const std::string& storedName, TArchiveFixedPart& fixed, const TDbExtra& dbExtra,
                        const TMainSectionParams& main, const TSectionParams& section, const std::string& password,
                        const TPackProgressEvent& onPackProgress);

// The inner step of AddFileToArchive on two open streams: source positioned where its data
// starts, archive positioned at its end. It stores the restore texts it is given as they
// are (AddFileToArchive gives no password). cryptSession names the encryption session (the
// archive path; see TPacker.h).
void WriteFileRecord(TOVFileStream& source, const std::string& storedName, const std::string& comment,
                     const std::string& restUserName, const std::string& restPassword,
                     const std::string& password, const TPackProgressEvent& onPackProgress,
                     const TPackSettings& settings, TDbExtra dbExtra, TArchiveFixedPart& fixed,
                     TOVFileStream& archive, const std::string& cryptSession);

// Appends the record list when anything was encrypted (TArchiveManifest.h), then computes
// the checksum of everything after the prefix (blocks of Main.CrcBlock bytes) and writes it
// into the prefix.
void FinishArchive(const TMainSectionParams& main);

// The packing settings of a pack level (TPackLevel); "Unknown Pack Level for file %s"
// with fileName for any other value.
TPackSettings PackSettingsOf(uint8_t packLevel, const std::string& fileName);
