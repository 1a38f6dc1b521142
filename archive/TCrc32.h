#pragma once

#include <cstddef>
#include <cstdint>

// CalcCRC32: continues a running CRC-32 over a buffer. The caller starts the
// running value at 0xFFFFFFFF and complements it at the end.
void CalcCRC32(const void* buffer, size_t count, uint32_t& crc);
