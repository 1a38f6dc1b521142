#pragma once

#include <cstdint>
#include <string>

// The in-memory forms of an archive header and of one archive record, and the fixed
// binary parts of a record (byte layout: docs/archive-format.md).

// Signature and format versions of the ".qkp" archive.
inline constexpr char ArchiveSignature[8] = {'O', 'V', 'S', ' ', 'Q', 'K', 'P', '\0'};
inline constexpr uint8_t ArchiveMajorVersion = 1;
inline constexpr uint8_t ArchiveMinorVersion = 1;  // minor 0 (plain texts) is read too
inline constexpr int ArchivePrefixSize = 16;
inline constexpr int ArchiveInfoBlockSize = 36;
inline constexpr int ArchiveCrcOffset = 12;
// Block size of the reader's checksum pass.
inline constexpr int ArchiveReadCrcBlock = 1048576;

// Record kinds (RecordKind byte of the fixed part).
enum : uint8_t {
    rkFile = 1,      // plain file
    rkDatabase = 2,  // database file, the data is a database backup
    rkMemTable = 3,  // memory-table file
    rkEmptyDir = 4,  // folder to empty before the restore
    rkCreateDir = 5, // folder to create, with its attributes
    rkManifest = 6,  // the record list of an archive with a password, always last (TArchiveManifest.h)
};

// The 30-byte fixed part of every record, in file order.
struct TArchiveFixedPart {
    int32_t SourceSize = 0;   // see TPacker.h for the rule above 2 GiB
    int32_t DataCrc = 0;      // CRC-32 of the source bytes, as the bit pattern
    int32_t PackedSize = 0;   // bytes of packed data after the record's texts
    int32_t NameLength = 0;
    int32_t CommentLength = 0;
    uint8_t Crypted = 0;
    uint8_t RecordKind = 0;
    int32_t Attributes = 0;
    int32_t FileDate = 0;     // DOS date-time, local time

    static constexpr int Size = 30;
    void Encode(uint8_t* out) const;
    void Decode(const uint8_t* in);
};

// The 13-byte database extra of a kind-2 record, right after the name.
struct TDbExtra {
    int32_t PageSize = 0;
    uint8_t UseAllSpace = 0;
    int32_t RestUserNameLength = 0;
    int32_t RestPasswordLength = 0;

    static constexpr int Size = 13;
    void Encode(uint8_t* out) const;
    void Decode(const uint8_t* in);
};

// A header as read.
struct TBackupFileInfo {
    int32_t DbRevision = 0;
    int32_t Revision = 0;
    uint16_t ArchiveVersion = 0;  // minor in the low byte
    uint16_t RecordVersion = 0;   // minor in the low byte
    int64_t FileSize = 0;         // size of the archive when read (not stored); 64-bit here
    double Created = 0;           // OLE Automation date, local time
    std::string Comments;
    std::string Reserved1;
    std::string RevisionName;
    std::string NextUpdateCheck;
    std::string Reserved2;
};

// One record as read. Fields that the record's kind does not carry (the
// restore texts and database extra of a non-database record) have no meaning.
struct TArchivedFile {
    std::string Name;
    std::string Comment;
    std::string RestUserName;
    std::string RestPassword;
    int32_t SourceSize = 0;
    int32_t DataCrc = 0;
    int32_t PackedSize = 0;
    int32_t NameLength = 0;
    int32_t CommentLength = 0;
    uint8_t Crypted = 0;
    uint8_t RecordKind = 0;
    int32_t Attributes = 0;
    int32_t FileDate = 0;
    int32_t PageSize = 0;
    uint8_t UseAllSpace = 0;
    int32_t RestUserNameLength = 0;
    int32_t RestPasswordLength = 0;
};

// Little-endian helpers shared by the archive code.
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLE64(uint8_t* p, uint64_t v) { PutLE32(p, uint32_t(v)); PutLE32(p + 4, uint32_t(v >> 32)); }
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | uint64_t(GetLE32(p + 4)) << 32; }
