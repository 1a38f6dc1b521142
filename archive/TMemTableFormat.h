#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TMemTable;
class TOVFileStream;

// The binary stream format of memory tables: field definitions by name and type, then
// the records. The byte layout is in docs/memtable-format.md. One reader and one writer
// live here; every length read is checked against the bytes that remain before anything
// is allocated, and the data must end exactly after the last record.
class TMemTableFormat {
public:
    // The seven bytes every table stream starts with.
    static constexpr unsigned char Signature[7] = {0x54, 0x50, 0x46, 0x30, 0x03, 0xFB, 0x00};
    static constexpr uint8_t Version = 1;

    // LoadDefinitions (the loader's LoadFlag): true gives the table the structure stored
    // in the data; false keeps the table's own fields and copies the stored records into
    // them by field name.
    bool LoadDefinitions = true;

    std::string Save(const TMemTable& table) const;
    // Loads the data into the table, replacing its records; on any failure the table is
    // left as it was and "Damaged table data: %s" is raised with the reason.
    void Load(const void* data, size_t size, TMemTable& table) const;
    // Checks the size bytes of table data at the stream's position as Load would, raising
    // what Load raises, without holding the records: memory stays within a window of the
    // data and one record's values, whatever the table's size. A size beyond the stream's
    // end raises the stream's "unexpected end".
    static void Check(TOVFileStream& stream, int64_t size);
    // True when the data begins with the seven signature bytes.
    static bool HasSignature(const void* data, size_t size);
};
