#pragma once

#include "archive/TMemTableTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// An in-memory table: field definitions and records, kept in insertion order until Sort
// reorders them. Its stored form is TMemTableFormat's (docs/memtable-format.md). Fields
// are addressed by name without regard to ASCII case. Every failure raises EOrvError;
// nothing is changed by a call that fails.
class TMemTable {
public:
    TMemTable() = default;
    explicit TMemTable(std::vector<TFieldDef> fields);

    // Replaces the structure and drops every record. Names must be unique and non-empty,
    // String fields need a size of 1 to 65535.
    void SetFieldDefs(std::vector<TFieldDef> fields);
    const std::vector<TFieldDef>& FieldDefs() const { return FFields; }
    // Index of the named field, -1 when there is none.
    int FindField(const std::string& name) const;
    // As FindField, failing with "Field %s not found".
    size_t FieldIndex(const std::string& name) const;

    size_t RecordCount() const { return FRecords.size(); }
    // Drops every record and keeps the fields (the "close" of the table).
    void Clear() { FRecords.clear(); }
    // Appends an empty record and returns its index.
    size_t Append();
    void Delete(size_t record);

    // Sets a field; the value is converted to the field's type (see ConvertValue).
    void SetValue(size_t record, const std::string& field, const TFieldValue& value);
    const TFieldValue& Value(size_t record, const std::string& field) const;
    bool IsNull(size_t record, const std::string& field) const;
    // Typed reads; an empty field reads as false, 0 or "".
    bool AsBoolean(size_t record, const std::string& field) const;
    int64_t AsInteger(size_t record, const std::string& field) const;
    double AsFloat(size_t record, const std::string& field) const;
    std::string AsString(size_t record, const std::string& field) const;

    // Stable sort by the keys in order; an empty field sorts before any value.
    void Sort(const std::vector<TSortKey>& keys);

    // Replaces the records with those of the source, copied by field name: fields present
    // in both are converted and copied, source fields this table lacks are ignored, and
    // fields the source lacks stay empty. The structure of this table is kept.
    void CopyRecordsByName(const TMemTable& source);

    // The stored form (definitions and records) and back; LoadFromBytes takes the
    // structure from the data.
    std::string SaveToBytes() const;
    void LoadFromBytes(const void* data, size_t size);
    // Writes the stored form atomically (temporary file, sync, rename, sync of the folder).
    // own: a file of the program's own (the backup list), made for this user only.
    void SaveToFile(const std::string& fileName, bool own = false) const;
    // Loads a plain table file (not a wrapped one), structure included.
    void LoadFromFile(const std::string& fileName);
    // Loads a plain table file into this table's own structure by field name.
    void LoadFromFileByName(const std::string& fileName);

    // A value converted to the type of a field: numbers convert between each other (a
    // Float to an Integer only when it is whole and in range), Booleans to and from 0/1,
    // any value to text, text to a number or Boolean only when it reads as one, and a
    // text longer than a String field's size fails. Raises "Value does not fit field %s".
    static TFieldValue ConvertValue(const TFieldValue& value, const TFieldDef& field);

    // Low-level access used by the stream format: values of a record in field order.
    const std::vector<TFieldValue>& Record(size_t record) const;
    void AppendRecord(std::vector<TFieldValue> values);

    // Writes bytes to a file atomically: temporary file beside it, sync, rename over the
    // target, sync of the folder. The temporary is removed when anything fails.
    static void WriteFileAtomic(const std::string& fileName, const std::string& bytes, bool own = false);
    // Reads a whole file (at most maxSize bytes, else "Damaged table data").
    static std::string ReadWholeFile(const std::string& fileName);

private:
    void CheckRecord(size_t record) const;

    std::vector<TFieldDef> FFields;
    std::vector<std::vector<TFieldValue>> FRecords;
};
