#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Everything an archive holds, read back through the archive reader: for tests that check
// what a run wrote.
struct TArchiveEntry {
    uint8_t Kind = 0;
    std::string Name;    // stored name
    std::string Content; // unpacked data (file records only)
    int32_t Attributes = 0;
    int32_t FileDate = 0;
    bool Crypted = false;
};

// A stand-in for an earlier archive that a backup over it may replace: the archive
// signature and a text (a backup refuses to replace a file that is not an archive).
inline const std::string PreviousArchive = std::string("OVS QKP\0", 8) + "the previous archive";

std::vector<TArchiveEntry> ReadArchiveContents(const std::string& archive, const std::string& password = "");
// The entry with that stored name, or nullptr.
const TArchiveEntry* FindEntry(const std::vector<TArchiveEntry>& entries, const std::string& name);

// Makes an archive without a password look as earlier versions wrote it: every database
// record carries restorePassword (scrambled like the other texts) instead of an empty
// text, and the checksum is made right again.
void StoreRestorePassword(const std::string& archive, const std::string& restorePassword);
