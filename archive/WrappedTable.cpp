/*
 * Reads, checks and writes table files whose data may sit behind a small binary header with a
 * CRC-32. Loading and checking both start with ReadWrappedHeader, which turns the header versions
 * into one TWrappedInfo: an absolute position, a length and an expected checksum. The callers then
 * seek to that position, compare the checksum and pass the bytes to TMemTableFormat, so nothing
 * after the header step depends on the version. Saving builds the same layouts in memory and
 * writes them out in one go, so a layout change has to be made on both sides.
 */
#include "archive/WrappedTable.h"

#include "archive/EDataCRCError.h"
#include "archive/TMemTable.h"
#include "archive/TMemTableFormat.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Assembles the value low byte first, whatever the machine's byte order: 18 00 00 00 gives 24, FF
// FF FF FF gives -1. Each byte is widened to uint32_t before its shift, so the top byte never
// shifts into the sign bit of an int.
int32_t Int32At(const uint8_t* p) {
    uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(u);
}

// Overwrites four bytes in place, low byte first, the inverse of Int32At. The string must already
// reach at + 4, which is why callers append zeros before they call it.
void PutInt32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

[[noreturn]] void BadHeader(const TOVFileStream& stream, const std::string& reason) {
    throw EOrvError(OrvFormat(msg::WrappedHeaderDamaged, stream.FileName(), reason));
}

} // namespace

uint32_t TableDataCrc(const void* data, size_t size) {
    // Same CRC-32 as the archive: running value all ones, complemented at the end
    // (lzma_crc32 does both when started from 0).
    return lzma_crc32(static_cast<const uint8_t*>(data), size, 0);
}

bool ReadWrappedHeader(TOVFileStream& stream, TWrappedHeader& header, TWrappedInfo& info) {
    const int64_t start = stream.Position();
    uint8_t raw[WrappedHeaderSize] = {};
    // A plain stream of a table without fields is shorter than a wrapper header; anything
    // else that short is a file cut short.
    const int64_t got = stream.Read(raw, sizeof raw);
    // Only the bytes really read are offered for the signature test, as the rest of raw is just
    // zero fill.
    const bool plain = TMemTableFormat::HasSignature(raw, static_cast<size_t>(got));
    if (got < WrappedHeaderSize && !plain)
        throw EOrvError(OrvFormat(msg::UnexpectedEof, stream.FileName()));
    const int64_t fileSize = stream.Size();
    // Clears what an earlier call left in info. The header is filled only for a wrapped file, so a
    // plain stream leaves it as the caller passed it.
    info = TWrappedInfo();

    // Nine bytes are compared, so the zero byte after the eight characters has to match too.
    if (got == WrappedHeaderSize && std::memcmp(raw, WrappedSignature, 9) == 0) {
        std::memcpy(header.Signature, raw, 8);
        header.Terminator = raw[8];
        header.Unused = raw[9];
        header.MinorVersion = raw[10];
        header.MajorVersion = raw[11];
        header.DataOffset = Int32At(raw + 12);
        header.DataCrc = static_cast<uint32_t>(Int32At(raw + 16));
        info.Wrapped = true;
        info.Crc = header.DataCrc;

        if (header.MajorVersion == 1) {
            // Minor versions 2 to 9 keep the checksum in four bytes after the header, and it
            // replaces the value taken from the header field. Other minor versions of 1 use the
            // header field.
            if (header.MinorVersion >= 2 && header.MinorVersion <= 9) {
                uint8_t crc[4];
                stream.ReadExact(crc, sizeof crc);
                info.Crc = static_cast<uint32_t>(Int32At(crc));
            }
            // Version 1 counts the offset from the header's start. It may not point back into
            // bytes already read, so it is at least 20, or 24 when a checksum follows the header.
            // An offset equal to the file size passes and means zero bytes of data.
            const int64_t position = start + header.DataOffset;
            if (header.DataOffset < 0 || position < stream.Position() || position > fileSize)
                BadHeader(stream,
                          OrvFormat("data offset %d is outside the file", header.DataOffset));
            stream.SetPosition(position);
            info.DataPosition = position;
            info.DataLength = fileSize - position;
            return true;
        }
        if (header.MajorVersion == 2 && header.MinorVersion == 0) {
            stream.ReadExact(info.Block, sizeof info.Block);
            info.DataSize = Int32At(info.Block);
            info.ExtraSize = Int32At(info.Block + 16);
            const int64_t blockEnd = stream.Position();
            if (info.DataSize < 0)
                BadHeader(stream, OrvFormat("data size %d is negative", info.DataSize));
            if (info.ExtraSize < 0)
                BadHeader(stream, OrvFormat("extra size %d is negative", info.ExtraSize));
            // The header and information block take 40 bytes, so with an extra block of 8 the
            // smallest accepted offset is 48.
            if (header.DataOffset < blockEnd - start + info.ExtraSize)
                BadHeader(stream,
                          OrvFormat("data offset %d lies inside the header", header.DataOffset));
            // Version 2.0 stores the offset from the file's start, so start is not added. The
            // stream stays just behind the information block, where LoadWrappedTableFromFile reads
            // the extra block. Both fields are 64-bit, so the sum below cannot overflow.
            info.DataPosition = header.DataOffset;
            info.DataLength = info.DataSize;
            // A file cut short: the data it announces is not all there.
            if (info.DataPosition + info.DataLength > fileSize)
                throw EOrvError(OrvFormat(msg::UnexpectedEof, stream.FileName()));
            return true;
        }
        // Another wrapper version: its data size is unknown, so the file is refused.
        stream.SetPosition(start);
        return false;
    }

    if (plain) {
        stream.SetPosition(start);
        info.DataPosition = start;
        info.DataLength = fileSize - start;
        info.Crc = NoDataCrc;
        return true;
    }
    stream.SetPosition(start);
    return false;
}

void LoadCheckedData(TOVFileStream& stream, uint32_t expectedCrc, int64_t dataSize,
                     TMemTable& table, bool loadFlag) {
    // Bound the buffer by what the file really holds before allocating it.
    const int64_t left = stream.Size() - stream.Position();
    if (dataSize < 0 || dataSize > left)
        throw EOrvError(OrvFormat(msg::UnexpectedEof, stream.FileName()));
    std::string buffer(static_cast<size_t>(dataSize), '\0');
    stream.ReadExact(buffer.data(), dataSize);
    // The checksum is compared before parsing, so data that fails it never reaches the table.
    if (expectedCrc != NoDataCrc && TableDataCrc(buffer.data(), buffer.size()) != expectedCrc)
        throw EDataCRCError();
    TMemTableFormat format;
    format.LoadDefinitions = loadFlag;
    format.Load(buffer.data(), buffer.size(), table);
}

bool LoadWrappedTableFromFile(const std::string& fileName, TMemTable& table, bool loadFlag,
                              TWrappedHeaderEvent onHeader) {
    TOVFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    TWrappedHeader header;
    TWrappedInfo info;
    if (!ReadWrappedHeader(stream, header, info)) return false;
    if (onHeader) {
        std::vector<uint8_t> extra;
        if (info.ExtraSize > 0) {
            if (info.ExtraSize > stream.Size() - stream.Position())
                throw EOrvError(OrvFormat(msg::UnexpectedEof, fileName));
            extra.resize(static_cast<size_t>(info.ExtraSize));
            stream.ReadExact(extra.data(), info.ExtraSize);
        }
        // A refusal by the callback gives the same false as an unknown file, with the table still
        // untouched.
        if (!onHeader(header, info, extra)) return false;
    }
    // For version 2.0 the stream may still stand before the extra block, for instance when no
    // callback was given; this skips to the data.
    if (stream.Position() != info.DataPosition) stream.SetPosition(info.DataPosition);
    LoadCheckedData(stream, info.Crc, info.DataLength, table, loadFlag);
    return true;
}

bool CheckWrappedTableFile(const std::string& fileName) {
    TOVFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    TWrappedHeader header;
    TWrappedInfo info;
    if (!ReadWrappedHeader(stream, header, info)) return false;
    if (stream.Position() != info.DataPosition) stream.SetPosition(info.DataPosition);
    const int64_t left = stream.Size() - stream.Position();
    if (info.DataLength < 0 || info.DataLength > left)
        throw EOrvError(OrvFormat(msg::UnexpectedEof, fileName));
    // The checksum first, as a load checks it before it reads the table.
    if (info.Crc != NoDataCrc) {
        std::vector<uint8_t> piece(64 * 1024);
        uint32_t crc = 0;
        for (int64_t left = info.DataLength; left > 0;) {
            const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(piece.size()));
            stream.ReadExact(piece.data(), n);
            // Passing the previous result back in continues the same CRC, so the pieces give the
            // value TableDataCrc gives for the whole data.
            crc = lzma_crc32(piece.data(), static_cast<size_t>(n), crc);
            left -= n;
        }
        if (crc != info.Crc) throw EDataCRCError();
        // The checksum pass has consumed the data, so the stream goes back to its start for the
        // table check.
        stream.SetPosition(info.DataPosition);
    }
    TMemTableFormat::Check(stream, info.DataLength);
    return true;
}

void SaveWrappedTableToFile(const std::string& fileName, const TMemTable& table,
                            uint8_t majorVersion, uint8_t minorVersion, bool withCrc,
                            int32_t extraSize) {
    // The size limit comes from the signed 32-bit size field of version 2.0 but is applied to
    // every version.
    const std::string data = table.SaveToBytes();
    if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) || extraSize < 0)
        throw EOrvError(
            OrvFormat(msg::TableDataDamaged, "the table is too large for a wrapped file"));
    const uint32_t crc = withCrc ? TableDataCrc(data.data(), data.size()) : NoDataCrc;
    std::string out(WrappedHeaderSize, '\0');
    std::memcpy(out.data(), WrappedSignature, 9);
    out[10] = static_cast<char>(minorVersion);
    out[11] = static_cast<char>(majorVersion);
    if (majorVersion == 1) {
        const bool crcAfterHeader = minorVersion >= 2 && minorVersion <= 9;
        // The data starts at 24 when the checksum follows the header, otherwise at 20. In the
        // first case the header field holds NoDataCrc and the real value goes into the appended
        // bytes. extraSize has no effect in version 1.
        PutInt32(out, 12, WrappedHeaderSize + (crcAfterHeader ? 4 : 0));
        PutInt32(out, 16, crcAfterHeader ? NoDataCrc : crc);
        if (crcAfterHeader) {
            out.append(4, '\0');
            PutInt32(out, WrappedHeaderSize, crc);
        }
    } else if (majorVersion == 2 && minorVersion == 0) {
        // With extraSize 8 the offset is 20 + 20 + 8 = 48, the smallest that ReadWrappedHeader
        // accepts for that block.
        PutInt32(out, 12, static_cast<uint32_t>(WrappedHeaderSize + WrappedInfoSize + extraSize));
        PutInt32(out, 16, crc);
        out.append(WrappedInfoSize, '\0');
        PutInt32(out, WrappedHeaderSize, static_cast<uint32_t>(data.size()));
        PutInt32(out, WrappedHeaderSize + 16, static_cast<uint32_t>(extraSize));
        out.append(static_cast<size_t>(extraSize), '\0');
    } else {
        throw EOrvError(
            OrvFormat(msg::TableDataDamaged, OrvFormat("wrapper version %d.%d cannot be written",
                                                       majorVersion, minorVersion)));
    }
    // At this point out is exactly as long as the stored offset, so the data lands where the
    // header says. Every refusal above comes before the file is touched.
    out += data;
    TMemTable::WriteFileAtomic(fileName, out);
}
