#include "archive/TCrc32.h"

#include <lzma.h>

// lzma_crc32 takes and returns the finished (complemented) value; the spec's running
// value is the uncomplemented one.
void CalcCRC32(const void* buffer, size_t count, uint32_t& crc) {
    crc = ~lzma_crc32(static_cast<const uint8_t*>(buffer), count, ~crc);
}
