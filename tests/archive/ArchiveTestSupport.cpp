/*
 * Turns short test calls into calls of the writer, the packer and the checksum, and reads or
 * replaces whole archive files as bytes.
 */
#include "ArchiveTestSupport.h"

#include "archive/TCrc32.h"

#include <fstream>
#include <iterator>

std::string TArchiveFixture::Source(const std::string& name, const std::string& content) const {
    std::string path = Install.Path(name);
    WriteTextFile(path, content);
    return path;
}

TSectionParams TArchiveFixture::Section(uint8_t packLevel) const {
    TSectionParams s;
    s.PackLevel = packLevel;
    return s;
}

TArchiveFixedPart TArchiveFixture::AddFile(const std::string& path, const std::string& storedName, uint8_t kind,
                                           const TSectionParams& section, const std::string& password,
                                           const TPackProgressEvent& progress, const TDbExtra& extra) const {
    TArchiveFixedPart fixed;
    fixed.RecordKind = kind;
    // The writer fills in fixed, so the returned copy tells a test the record's sizes, such as
    // PackedSize.
    AddFileToArchive(path, storedName, fixed, extra, Main, section, password, progress);
    return fixed;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void FixArchiveCrc(std::vector<uint8_t>& bytes) {
    // The running value starts at all ones and is inverted at the end. The 16-byte prefix, which
    // holds the checksum itself, stays out of it. With fewer than 16 bytes the size would wrap
    // round, so callers pass a full prefix.
    uint32_t crc = 0xFFFFFFFFu;
    CalcCRC32(bytes.data() + 16, bytes.size() - 16, crc);
    PutLE32(bytes.data() + 12, ~crc);
}

int32_t UnpackTo(TOVFileStream& archive, const TArchivedFile& rec, const std::string& dest,
                 const std::string& password) {
    TOVFileStream out(dest, fmCreate);
    return UnPackLZMA(archive, out, rec.PackedSize, rec.Crypted != 0, rec.SourceSize, nullptr, password);
}
