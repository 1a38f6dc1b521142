#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A private scratch file on /dev/shm (or /tmp) for the fuzz input, since the reader works
// on files. Also silences the activity log and makes key derivation cheap.
std::string FuzzScratchFile(const char* tag);
void WriteFuzzFile(const std::string& path, const uint8_t* data, size_t size);
void FuzzInitOnce();
