// Fuzzes UnPackLZMA. Input: one flag byte (bit 0: declared encrypted, bit 1: give the right
// password "fuzz"), then the packed data. The declared source size is taken from the packed
// data's own size field so that inputs get past that check.
#include "FuzzSupport.h"

#include "archive/TArchiveTypes.h"
#include "archive/TPacker.h"
#include "core/EOrvError.h"
#include "core/TOVFileStream.h"

#include <algorithm>
#include <climits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    if (size < 1) return 0;
    bool crypted = data[0] & 1;
    std::string password = (data[0] & 2) ? "fuzz" : "wrong";
    const uint8_t* packed = data + 1;
    size_t packedSize = size - 1;
    int32_t sourceSize = 0;
    if (packedSize >= 16) {
        uint64_t declared = GetLE64(packed + 8);
        sourceSize = int32_t(std::min<uint64_t>(declared, INT32_MAX));
        // Bound the work of one input: at most 64 MiB of output.
        if (declared > (64u << 20)) return 0;
    }
    // Expensive key derivations (a mutated cost) would only make the fuzzer slow.
    if (crypted && packedSize >= 16 + 24 && (GetLE32(packed + 16 + 16) > 2 || GetLE32(packed + 16 + 20) > 64))
        return 0;
    static const std::string path = FuzzScratchFile("unpack");
    WriteFuzzFile(path, packed, packedSize);
    try {
        TOVFileStream in(path, fmOpenRead | fmShareDenyWrite);
        TOVFileStream out("/dev/null", fmOpenWrite | fmShareDenyNone);
        UnPackLZMA(in, out, int64_t(packedSize), crypted, sourceSize, nullptr, password);
    } catch (const EOrvError&) {
    }
    return 0;
}
