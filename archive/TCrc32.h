#pragma once

#include <cstddef>
#include <cstdint>

// CalcCRC32 of the spec: continues a running CRC-32 over a buffer. The caller starts the
// running value at 0xFFFFFFFF and complements it at the end (Part 3.2).
void CalcCRC32(const void* buffer, size_t count, uint32_t& crc);
