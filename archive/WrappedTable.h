#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TMemTable;
class TOVFileStream;

// Table files of the product (".qmt"): a table stream (TMemTableFormat) inside a wrapper
// that carries a CRC-32 of the table data. The byte layout of every wrapper version is in
// docs/memtable-format.md. A plain table stream without a wrapper is accepted as well.

inline constexpr char WrappedSignature[9] = "OVS KBMT"; // 8 characters and a zero byte
inline constexpr uint32_t NoDataCrc = 0xFFFFFFFFu;
inline constexpr int WrappedHeaderSize = 20;
inline constexpr int WrappedInfoSize = 20;

// The 20 header bytes as stored.
struct TWrappedHeader {
    char Signature[8] = {};
    uint8_t Terminator = 0;
    uint8_t Unused = 0;
    uint8_t MinorVersion = 0;
    uint8_t MajorVersion = 0;
    int32_t DataOffset = 0; // from the header (version 1) or the file start (version 2)
    uint32_t DataCrc = NoDataCrc;
};

// What ReadWrappedHeader found: the stored information block of a version 2.0 file, and
// the resolved place, size and checksum of the table data.
struct TWrappedInfo {
    int32_t DataSize = 0;  // information block, offset 0 (version 2.0)
    int32_t ExtraSize = 0; // information block, offset 16 (version 2.0)
    uint8_t Block[WrappedInfoSize] = {};
    bool Wrapped = false;     // false for a plain table stream
    int64_t DataPosition = 0; // absolute position of the table data in the file
    int64_t DataLength = 0;   // bytes of table data
    uint32_t Crc = NoDataCrc; // expected CRC-32, NoDataCrc for none
};

// Optional callback of LoadWrappedTableFromFile: gets the header, the information and the
// extra block (version 2.0; empty otherwise) and returns false to load nothing.
using TWrappedHeaderEvent = bool (*)(const TWrappedHeader& header, const TWrappedInfo& info,
                                     const std::vector<uint8_t>& extra);

// Recognises the header at the stream's current position P. True for a wrapped file
// (version 1.x or 2.0) and for a plain table stream; false, with the stream back at P,
// for anything else, also for a wrapper of another version. Offsets and sizes are checked
// against the file's size: a header that points outside the file raises "Damaged table
// file header in %s: %s"; a file shorter than the header raises the stream's read error.
bool ReadWrappedHeader(TOVFileStream& stream, TWrappedHeader& header, TWrappedInfo& info);

// Copies dataSize bytes from the stream's position, checks their CRC-32 unless expectedCrc
// is NoDataCrc (EDataCRCError), and loads them into the table with TMemTableFormat;
// loadFlag is the format's LoadDefinitions.
void LoadCheckedData(TOVFileStream& stream, uint32_t expectedCrc, int64_t dataSize,
                     TMemTable& table, bool loadFlag);

// Loads a wrapped or plain table file. False, and the table untouched, when the file
// starts with neither signature. Failures raise (file errors, EDataCRCError, "Damaged
// table data: %s").
bool LoadWrappedTableFromFile(const std::string& fileName, TMemTable& table, bool loadFlag,
                              TWrappedHeaderEvent onHeader = nullptr);

// Checks a wrapped or plain table file the way LoadWrappedTableFromFile loads it, with the
// same refusals and false for a file that starts with neither signature, but holds neither
// the data nor the records: the checksum and the table are read through in pieces, so a
// check's memory does not grow with the table.
bool CheckWrappedTableFile(const std::string& fileName);

// The CRC-32 of the table data as the wrapper stores it.
uint32_t TableDataCrc(const void* data, size_t size);

// Writes the table as a wrapped file of the given version (1.0 to 1.9 or 2.0), atomically.
// withCrc false stores NoDataCrc; extraSize bytes of zeros are written as the version 2.0
// extra block.
void SaveWrappedTableToFile(const std::string& fileName, const TMemTable& table,
                            uint8_t majorVersion, uint8_t minorVersion, bool withCrc = true,
                            int32_t extraSize = 0);
