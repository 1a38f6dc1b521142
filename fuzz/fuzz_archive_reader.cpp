// Fuzzes the header and record reader. The first input byte chooses whether the harness
// fixes the checksum at offset 12 (so the mutations reach the record decoding) or leaves it
// as it is (so the checksum check itself is fuzzed).
#include "FuzzSupport.h"

#include "archive/TArchiveReader.h"
#include "archive/TCrc32.h"
#include "core/EOrvError.h"
#include "core/TOVFileStream.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    if (size < 1) return 0;
    bool fixCrc = data[0] & 1;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (fixCrc && bytes.size() >= 16) {
        uint32_t crc = 0xFFFFFFFFu;
        CalcCRC32(bytes.data() + 16, bytes.size() - 16, crc);
        PutLE32(bytes.data() + 12, ~crc);
    }
    static const std::string path = FuzzScratchFile("reader");
    WriteFuzzFile(path, bytes.data(), bytes.size());
    try {
        TBackupFileInfo info;
        ReadBackupFileInfo(path, info);
        TOVFileStream in(path, fmOpenRead | fmShareDenyWrite);
        ReadArchiveHeader(in, info);
        int64_t start = in.Position();
        try {
            CountArchiveFiles(in, info.RecordVersion);
        } catch (const EOrvError&) {
        }
        if (in.Position() != start) __builtin_trap();
        TArchivedFile rec;
        while (in.Position() < in.Size()) {
            ReadArchiveRecord(in, info.RecordVersion, rec);
            if (rec.RecordKind <= 3 || rec.RecordKind == rkManifest) in.Seek(rec.PackedSize, 1);
        }
    } catch (const EOrvError&) {
    }
    return 0;
}
