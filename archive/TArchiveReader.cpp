/*
 * Turns archive bytes into header and record structures, and unpacks record data against its
 * checksum. The stream's position links the calls: ReadArchiveHeader leaves it at the first record
 * and supplies the record version, then each ReadArchiveRecord must be followed by unpacking or
 * skipping the packed data before the next one. ReadText bounds the text lengths, and texts of
 * minor version 1 are decoded after reading. UnpackChecked gives the stream and the memory variant
 * the same errors.
 */
#include "archive/TArchiveReader.h"

#include "archive/EPackedDataError.h"
#include "archive/TCrc32.h"
#include "archive/TPacker.h"
#include "archive/TTextScrambler.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The major number must match exactly, while a lower minor is fine: 0x0100 and 0x0101 pass, 0x0102
// and 0x0201 do not.
bool VersionAccepted(uint16_t version) {
    return (version >> 8) == ArchiveMajorVersion && (version & 0xFF) <= ArchiveMinorVersion;
}

// Reads a text whose length came from the file. The length is checked against what is
// left of the file before anything is allocated, so a bad length cannot ask for memory
// the file could not hold.
// A negative length is refused naming the archive, where (record: the byte its record
// begins at, -1 for the header) and what.
std::string ReadText(TOVFileStream& stream, int32_t length, int64_t fileSize, int64_t record, const char* what) {
    if (length < 0)
        throw EOrvError(OrvFormat(msg::LengthCorrupted, stream.FileName(),
                                  record < 0 ? std::string("its header") : OrvFormat("the record at byte %d", record),
                                  what, length));
    if (length == 0) return std::string();
    int64_t left = fileSize - stream.Position();
    if (length > left) throw EOrvError(OrvFormat(msg::UnexpectedEof, stream.FileName()));
    std::string text(size_t(length), '\0');
    stream.ReadExact(text.data(), length);
    return text;
}

// The record as messages name it.
std::string RecordTitle(const TArchivedFile& rec) {
    // The list record is written without a name, so messages call it by its role.
    return rec.RecordKind == rkManifest ? std::string("record list") : "stored file " + PrintableText(rec.Name);
}

} // namespace

int32_t ComputeArchiveCrc(TOVFileStream& stream, int32_t bufferSize) {
    if (bufferSize <= 0) bufferSize = ArchiveReadCrcBlock;
    // No larger than what is left to read: small archives need no 1 MiB buffer.
    int64_t left = stream.Size() - stream.Position();
    // At least 1, so that the buffer is never empty. With nothing left to read the first Read ends
    // the loop and the result is ~0xFFFFFFFF, which is 0.
    int64_t blockSize = std::max<int64_t>(1, std::min<int64_t>(bufferSize, left));
    std::vector<uint8_t> buffer(static_cast<size_t>(blockSize));
    // The running value is carried from block to block and inverted once at the end, so the block
    // size does not affect the result.
    uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        int64_t n = stream.Read(buffer.data(), blockSize);
        if (n <= 0) break;
        CalcCRC32(buffer.data(), size_t(n), crc);
    }
    return int32_t(~crc);
}

void ReadArchiveHeader(TOVFileStream& stream, TBackupFileInfo& info) {
    info.FileSize = stream.Size();
    uint8_t prefix[ArchivePrefixSize];
    stream.ReadExact(prefix, ArchivePrefixSize);
    // Compared as a zero-terminated text.
    if (strncmp(reinterpret_cast<const char*>(prefix), ArchiveSignature, 8) != 0)
        throw EOrvError(OrvFormat(msg::NotValidBackupFile, stream.FileName()));

    // Covers everything behind the 16-byte prefix, records included, so damage anywhere there is
    // found before a length from the header is used. The pass runs to the end of the file, which
    // is why the position is set back afterwards.
    int32_t crc = ComputeArchiveCrc(stream, ArchiveReadCrcBlock);
    stream.SetPosition(ArchivePrefixSize);
    if (crc != int32_t(GetLE32(prefix + ArchiveCrcOffset)))
        throw EOrvError(OrvFormat(msg::BackupCorruptedFile, stream.FileName()));

    // Low byte first: the bytes 00 01 give 0x0100, major 1 and minor 0.
    uint16_t archiveVersion = uint16_t(prefix[8] | prefix[9] << 8);
    uint16_t recordVersion = uint16_t(prefix[10] | prefix[11] << 8);
    if (!VersionAccepted(archiveVersion))
        throw EOrvError(OrvFormat(msg::WrongBackupVersionFile, stream.FileName()));

    uint8_t block[ArchiveInfoBlockSize];
    stream.ReadExact(block, ArchiveInfoBlockSize);
    std::string texts[5];
    // The texts follow the block without gaps in the order of their lengths, so all five must be
    // read, even unused ones, to reach the first record.
    for (int i = 0; i < 5; ++i)
        texts[i] = ReadText(stream, int32_t(GetLE32(block + 16 + 4 * i)), info.FileSize, -1, "text length");
    // Only minor version 1 stores the texts scrambled; those of minor 0 are already plain.
    if ((archiveVersion & 0xFF) == 1)
        for (auto& t : texts) t = XorDecode(ArchiveTextKey(), t);

    // Filled in only after all checks have passed; when the header fails, FileSize is the only
    // field this function has set.
    info.DbRevision = int32_t(GetLE32(block + 0));
    info.Revision = int32_t(GetLE32(block + 4));
    info.ArchiveVersion = archiveVersion;
    info.RecordVersion = recordVersion;
    uint64_t created = GetLE64(block + 8);
    // The stored 8 bytes are the bit pattern of a double. Copying the bits keeps the date, where a
    // cast would convert the integer's value.
    memcpy(&info.Created, &created, sizeof created);
    info.Reserved1 = texts[0];
    info.Reserved2 = texts[1];
    info.RevisionName = texts[2];
    info.Comments = texts[3];
    info.NextUpdateCheck = texts[4];
}

// rec may be reused from record to record, but fields that the new kind lacks then keep the values
// of an earlier one. Check RecordKind before using the database fields.
void ReadArchiveRecord(TOVFileStream& stream, uint16_t recordVersion, TArchivedFile& rec) {
    if (!VersionAccepted(recordVersion))
        throw EOrvError(OrvFormat(msg::WrongRecordVersionFile, stream.FileName()));
    int64_t fileSize = stream.Size();
    // The record's first byte, taken before anything is read, so that messages about bad lengths
    // can say where the record begins.
    const int64_t where = stream.Position();

    uint8_t fixedBytes[TArchiveFixedPart::Size];
    stream.ReadExact(fixedBytes, TArchiveFixedPart::Size);
    TArchiveFixedPart fixed;
    fixed.Decode(fixedBytes);
    rec.SourceSize = fixed.SourceSize;
    rec.DataCrc = fixed.DataCrc;
    rec.PackedSize = fixed.PackedSize;
    rec.NameLength = fixed.NameLength;
    rec.CommentLength = fixed.CommentLength;
    rec.Crypted = fixed.Crypted;
    rec.RecordKind = fixed.RecordKind;
    rec.Attributes = fixed.Attributes;
    rec.FileDate = fixed.FileDate;

    rec.Name = ReadText(stream, fixed.NameLength, fileSize, where, "name length");
    switch (fixed.RecordKind) {
    // The extra part sits between the name and the other texts, and it holds two of their lengths.
    // The order is name, extra, user name, password, comment.
    case rkDatabase: {
        uint8_t extraBytes[TDbExtra::Size];
        stream.ReadExact(extraBytes, TDbExtra::Size);
        TDbExtra extra;
        extra.Decode(extraBytes);
        rec.PageSize = extra.PageSize;
        rec.UseAllSpace = extra.UseAllSpace;
        rec.RestUserNameLength = extra.RestUserNameLength;
        rec.RestPasswordLength = extra.RestPasswordLength;
        rec.RestUserName = ReadText(stream, extra.RestUserNameLength, fileSize, where, "user name length");
        rec.RestPassword = ReadText(stream, extra.RestPasswordLength, fileSize, where, "password length");
        rec.Comment = ReadText(stream, fixed.CommentLength, fileSize, where, "comment length");
        break;
    }
    case rkFile:
    case rkMemTable:
    case rkEmptyDir:
    case rkCreateDir:
    case rkManifest:
        rec.Comment = ReadText(stream, fixed.CommentLength, fileSize, where, "comment length");
        break;
    default:
        // The layout behind an unknown kind is not known either, so the record cannot be skipped
        // and reading has to stop.
        throw EOrvError(OrvFormat(msg::UnknownHeaderType, stream.FileName()));
    }
    // Packed data must lie inside the file; a negative size could move a reader backwards.
    if ((fixed.RecordKind <= rkMemTable || fixed.RecordKind == rkManifest) &&
        (fixed.PackedSize < 0 || fixed.PackedSize > fileSize - stream.Position()))
        throw EOrvError(OrvFormat(msg::UnexpectedEof, stream.FileName()));

    // Done last, on whole texts; the length fields of rec keep the values from the file. The
    // database texts are decoded only for the kind that has just read them.
    if ((recordVersion & 0xFF) == 1) {
        const std::string& key = ArchiveTextKey();
        rec.Name = XorDecode(key, rec.Name);
        rec.Comment = XorDecode(key, rec.Comment);
        if (fixed.RecordKind == rkDatabase) {
            rec.RestUserName = XorDecode(key, rec.RestUserName);
            rec.RestPassword = XorDecode(key, rec.RestPassword);
        }
    }
}

namespace {

// Unpacks through unpack and holds the result to the record: the errors of both name the
// archive and the record.
int32_t UnpackChecked(const std::string& archiveName, const TArchivedFile& rec, const std::function<int32_t()>& unpack) {
    int32_t crc;
    // Only EPackedDataError is translated, since it knows neither archive nor record; other
    // exceptions pass through unchanged.
    try {
        crc = unpack();
    } catch (const EPackedDataError& e) {
        if (e.WrongPassword()) throw EOrvError(OrvFormat(msg::InvalidPasswordFor, archiveName));
        throw EOrvError(OrvFormat(msg::RecordCorrupted, archiveName, RecordTitle(rec), e.Reason()));
    }
    // The checksum is known only after everything has been unpacked, so the destination already
    // holds the data when this throws. A caller must not use it then.
    if (crc != rec.DataCrc) {
        if (rec.RecordKind == rkManifest)
            throw EOrvError(OrvFormat(msg::RecordCorrupted, archiveName, RecordTitle(rec),
                                      "its data does not match its checksum"));
        throw EOrvError(OrvFormat(msg::FileCorruptedIn, PrintableText(rec.Name), archiveName));
    }
    return crc;
}

} // namespace

int32_t UnpackArchivedFile(TOVFileStream& archive, const TArchivedFile& rec, TOVFileStream& dest,
                           const TPackProgressEvent& onProgress, const TPasswordRequestEvent& onPasswordRequest) {
    return UnpackChecked(archive.FileName(), rec, [&] {
        return UnPackLZMA(archive, dest, rec.PackedSize, rec.Crypted != 0, rec.SourceSize, onProgress,
                          onPasswordRequest);
    });
}

int32_t UnpackArchivedData(const std::string& archiveName, const TArchivedFile& rec,
                           const std::vector<uint8_t>& packed, std::vector<uint8_t>& data) {
    return UnpackChecked(archiveName, rec, [&] {
        if (rec.Crypted) throw EPackedDataError(false, "its data is encrypted, but the record says it is not");
        // The length passed is that of the buffer, not rec.PackedSize, so the unpacking is told
        // how many bytes really are in memory.
        return UnPackLZMAFromMemory(packed.data(), packed.size(), rec.SourceSize, data);
    });
}

void ReadBackupFileInfo(const std::string& fileName, TBackupFileInfo& info) {
    // Anything else that is there (a pipe, a device) is refused by the open, naming it.
    if (Platform().FileIdentity(fileName).empty()) throw EOrvError(OrvFormat(msg::BackupNotExists, fileName));
    // Cleared before the open, so a failed open cannot leave the size of an earlier archive in
    // info.
    info.FileSize = 0;
    TOVFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    info.FileSize = stream.Size();
    ReadArchiveHeader(stream, info);
}

int CountArchiveFiles(TOVFileStream& stream, uint16_t recordVersion) {
    int64_t start = stream.Position();
    int count = 0;
    try {
        int64_t size = stream.Size();
        TArchivedFile rec;
        while (stream.Position() < size) {
            ReadArchiveRecord(stream, recordVersion, rec);
            // Files of the three kinds are counted and their data skipped. The list is skipped but
            // not counted, and folder records have no data to skip. A database, a folder, a file
            // and the list give 2.
            if (rec.RecordKind >= rkFile && rec.RecordKind <= rkMemTable) {
                ++count;
                stream.Seek(rec.PackedSize, 1);
            } else if (rec.RecordKind == rkManifest) {
                stream.Seek(rec.PackedSize, 1);
            }
        }
    } catch (...) {
        // Put back here as well, so a damaged record does not leave the caller's stream in the
        // middle of the archive.
        stream.SetPosition(start);
        throw;
    }
    stream.SetPosition(start);
    return count;
}

// The results are the three kinds that CountArchiveFiles counts; folder and list records have no
// header type.
uint8_t HeaderKindOf(uint8_t headerType, const std::string& fileName) {
    switch (headerType) {
    case 0: return rkFile;
    case 1: return rkDatabase;
    case 2: return rkMemTable;
    default: throw EOrvError(OrvFormat(msg::UnknownHeaderType, fileName));
    }
}
