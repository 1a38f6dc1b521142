/*
 * Keeps a table in memory as field definitions plus records whose values sit in field order. A
 * value headed for a record passes through ConvertValue first, so a stored value is either empty
 * or of its field's own type, and sorting and saving rely on that. Reads look the field up by
 * name, then go through shared helpers that view a value as a number, a whole number or text.
 * Loading and saving hand the bytes to TMemTableFormat, while the file methods add reading, atomic
 * replacement and error text that names the file. Field definitions must be set before records are
 * added, since setting them drops the records.
 */
#include "archive/TMemTable.h"

#include "archive/TMemTableFormat.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"
#include "core/TOVFileStream.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

// Goes through SetFieldDefs, so a bad definition makes construction throw.
TMemTable::TMemTable(std::vector<TFieldDef> fields) {
    SetFieldDefs(std::move(fields));
}

void TMemTable::SetFieldDefs(std::vector<TFieldDef> fields) {
    if (fields.size() > MaxFieldCount)
        throw EOrvError(OrvFormat(msg::TableFieldBadDef, fields.back().Name));
    for (size_t i = 0; i < fields.size(); ++i) {
        const TFieldDef& f = fields[i];
        // Only String carries a size; the other types must state 0. A Memo with size 10 is
        // refused, and so is a String with size 0.
        bool sizeOk = f.Type == TFieldType::String ? (f.Size >= 1 && f.Size <= 65535) : f.Size == 0;
        bool typeOk = static_cast<uint8_t>(f.Type) >= 1 && static_cast<uint8_t>(f.Type) <= 7;
        if (f.Name.empty() || f.Name.size() > MaxFieldNameLength || !sizeOk || !typeOk)
            throw EOrvError(OrvFormat(msg::TableFieldBadDef, f.Name));
        // Comparing with the earlier fields only is enough to meet each pair once. Case is ignored
        // because lookups ignore it too: "Id" and "ID" would otherwise be two fields of which
        // FindField could reach only the first.
        for (size_t j = 0; j < i; ++j)
            if (SameText(fields[j].Name, f.Name))
                throw EOrvError(OrvFormat(msg::TableFieldDuplicate, f.Name));
    }
    // Reached only once all definitions have passed, so a refused set leaves the old structure and
    // records in place. The records must go because their values are matched to fields by
    // position.
    FFields = std::move(fields);
    FRecords.clear();
}

int TMemTable::FindField(const std::string& name) const {
    for (size_t i = 0; i < FFields.size(); ++i)
        if (SameText(FFields[i].Name, name)) return static_cast<int>(i);
    return -1;
}

size_t TMemTable::FieldIndex(const std::string& name) const {
    int i = FindField(name);
    if (i < 0) throw EOrvError(OrvFormat(msg::TableFieldNotFound, name));
    return static_cast<size_t>(i);
}

void TMemTable::CheckRecord(size_t record) const {
    if (record >= FRecords.size()) throw EOrvError(OrvFormat(msg::TableRecordIndex, record));
}

size_t TMemTable::Append() {
    // Makes one default value per field, so the new record already has the full width the other
    // methods index into.
    FRecords.emplace_back(FFields.size());
    return FRecords.size() - 1;
}

// Later records move down by one, so indexes above the deleted one, and references to records from
// there on, no longer hold.
void TMemTable::Delete(size_t record) {
    CheckRecord(record);
    FRecords.erase(FRecords.begin() + static_cast<std::ptrdiff_t>(record));
}

const std::vector<TFieldValue>& TMemTable::Record(size_t record) const {
    CheckRecord(record);
    return FRecords[record];
}

void TMemTable::AppendRecord(std::vector<TFieldValue> values) {
    if (values.size() != FFields.size())
        throw EOrvError(OrvFormat(msg::TableRecordIndex, FRecords.size()));
    // Conversion works on this method's own copy of the values, so a mismatch in the third field,
    // say, throws before the table has gained a record.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = ConvertValue(values[i], FFields[i]);
    FRecords.push_back(std::move(values));
}

void TMemTable::SetValue(size_t record, const std::string& field, const TFieldValue& value) {
    CheckRecord(record);
    size_t i = FieldIndex(field);
    FRecords[record][i] = ConvertValue(value, FFields[i]);
}

// Returns a reference into the stored record; adding, deleting or sorting records can invalidate
// it or leave it showing another value.
const TFieldValue& TMemTable::Value(size_t record, const std::string& field) const {
    CheckRecord(record);
    return FRecords[record][FieldIndex(field)];
}

bool TMemTable::IsNull(size_t record, const std::string& field) const {
    return std::holds_alternative<std::monostate>(Value(record, field));
}

namespace {

std::string FormatDouble(double d) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // and it ignores the locale. The value 0.1 gives "0.1", well within the 64 bytes.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::optional<double> ParseDouble(const std::string& text) {
    std::string t = Trim(text);
    if (t.empty()) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be used up: "12abc" parses as 12 but stops at the "a", so it is refused.
    // Surrounding blanks were trimmed beforehand.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return d;
}

// The value as a double when it is a number or a Boolean.
std::optional<double> NumberOf(const TFieldValue& v) {
    if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<int32_t>(&v)) return *i;
    if (auto l = std::get_if<int64_t>(&v)) return static_cast<double>(*l);
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto s = std::get_if<std::string>(&v)) {
        if (SameText(Trim(*s), "true")) return 1.0;
        if (SameText(Trim(*s), "false")) return 0.0;
        return ParseDouble(*s);
    }
    return std::nullopt;
}

// Integers, and text that reads as one, are taken directly because a double holds every whole
// number exactly only up to 2^53. The rest goes through NumberOf, so 3.0 and the text "1e3" give 3
// and 1000, while 2.5 gives nothing.
std::optional<int64_t> WholeOf(const TFieldValue& v) {
    if (auto i = std::get_if<int32_t>(&v)) return *i;
    if (auto l = std::get_if<int64_t>(&v)) return *l;
    if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto s = std::get_if<std::string>(&v)) {
        if (auto n = ParseInteger(Trim(*s))) return *n;
    }
    auto d = NumberOf(v);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d >= 9223372036854775808.0 ||
        *d < -9223372036854775808.0)
        return std::nullopt;
    // The checks above must come first: casting a NaN, an infinity or an out-of-range double to an
    // integer is undefined behaviour.
    return static_cast<int64_t>(*d);
}

// An empty value gives an empty string, so the result alone can't tell an empty field from an
// empty text; IsNull can.
std::string TextOf(const TFieldValue& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    if (auto i = std::get_if<int32_t>(&v)) return std::to_string(*i);
    if (auto l = std::get_if<int64_t>(&v)) return std::to_string(*l);
    if (auto d = std::get_if<double>(&v)) return FormatDouble(*d);
    return std::string();
}

} // namespace

TFieldValue TMemTable::ConvertValue(const TFieldValue& value, const TFieldDef& field) {
    // Empty fits every field type and stays empty; it does not turn into 0 or "".
    if (std::holds_alternative<std::monostate>(value)) return value;
    auto fail = [&]() -> TFieldValue {
        throw EOrvError(OrvFormat(msg::TableValueMismatch, field.Name));
    };
    switch (field.Type) {
    case TFieldType::Boolean: {
        auto n = NumberOf(value);
        // Stricter than AsBoolean: only exactly 0 and 1 are accepted, so storing 2 in a Boolean
        // field fails.
        if (!n || (*n != 0 && *n != 1)) return fail();
        return *n == 1;
    }
    case TFieldType::Integer: {
        // WholeOf works in 64 bits, so the narrower range is checked before the cast. 2147483648
        // is refused here but fits a LargeInt field.
        auto n = WholeOf(value);
        if (!n || *n < std::numeric_limits<int32_t>::min() ||
            *n > std::numeric_limits<int32_t>::max())
            return fail();
        return static_cast<int32_t>(*n);
    }
    case TFieldType::LargeInt: {
        auto n = WholeOf(value);
        if (!n) return fail();
        return *n;
    }
    case TFieldType::Float:
    case TFieldType::DateTime: {
        auto n = NumberOf(value);
        if (!n) return fail();
        return *n;
    }
    case TFieldType::String: {
        std::string s = TextOf(value);
        // The size counts bytes, not characters, so a multi-byte character uses up more than one.
        // Text that is too long is refused, never cut.
        if (s.size() > field.Size) return fail();
        return s;
    }
    case TFieldType::Memo:
        return TextOf(value);
    }
    // Reached only when the field's type is none of the cases above.
    return fail();
}

// Any number other than 0 reads as true, so 5 does. Text that is no number reads as false, where
// AsInteger and AsFloat would throw.
bool TMemTable::AsBoolean(size_t record, const std::string& field) const {
    const TFieldValue& v = Value(record, field);
    auto n = NumberOf(v);
    return n && *n != 0;
}

// Empty is handled first because WholeOf gives nothing for it as well as for a misfit. After that
// a failure means a real mismatch, such as 2.5 in a Float field.
int64_t TMemTable::AsInteger(size_t record, const std::string& field) const {
    const TFieldValue& v = Value(record, field);
    if (std::holds_alternative<std::monostate>(v)) return 0;
    auto n = WholeOf(v);
    if (!n) throw EOrvError(OrvFormat(msg::TableValueMismatch, field));
    return *n;
}

double TMemTable::AsFloat(size_t record, const std::string& field) const {
    const TFieldValue& v = Value(record, field);
    if (std::holds_alternative<std::monostate>(v)) return 0;
    auto n = NumberOf(v);
    if (!n) throw EOrvError(OrvFormat(msg::TableValueMismatch, field));
    return *n;
}

std::string TMemTable::AsString(size_t record, const std::string& field) const {
    return TextOf(Value(record, field));
}

void TMemTable::Sort(const std::vector<TSortKey>& keys) {
    // Names are resolved once, before any record moves: an unknown field throws with the order
    // untouched, and comparisons need no name lookups. The key pointers refer to the caller's
    // vector, which outlives the sort.
    std::vector<std::pair<size_t, const TSortKey*>> columns;
    for (const TSortKey& k : keys)
        columns.emplace_back(FieldIndex(k.Field), &k);
    auto less = [&](const std::vector<TFieldValue>& a, const std::vector<TFieldValue>& b) {
        for (const auto& [i, key] : columns) {
            const TFieldValue& x = a[i];
            const TFieldValue& y = b[i];
            int c = 0;
            bool xn = std::holds_alternative<std::monostate>(x),
                 yn = std::holds_alternative<std::monostate>(y);
            if (xn || yn) {
                // Two empty values tie and the next key decides; otherwise the empty one counts as
                // lower.
                c = xn == yn ? 0 : (xn ? -1 : 1);
            } else if (auto xs = std::get_if<std::string>(&x)) {
                // Both values come from the same column, so if one is a string the other is too.
                // For the same reason the dereferences below are sound: what is left is a Boolean
                // or a number, for which NumberOf always has a result.
                const std::string& ys = std::get<std::string>(y);
                c = key->CaseInsensitive ? LowerCase(*xs).compare(LowerCase(ys)) : xs->compare(ys);
            } else {
                double xd = *NumberOf(x), yd = *NumberOf(y);
                c = xd < yd ? -1 : (yd < xd ? 1 : 0);
            }
            // Descending reverses the result for empty values as well, so under such a key they
            // come last.
            if (c != 0) return key->Descending ? c > 0 : c < 0;
        }
        return false;
    };
    std::stable_sort(FRecords.begin(), FRecords.end(), less);
}

void TMemTable::CopyRecordsByName(const TMemTable& source) {
    // Pairs up the columns once. With target fields A, B and source fields B, C the list is just
    // (1, 0), and A stays empty in each record.
    std::vector<std::pair<size_t, int>> common; // (target index, source index)
    for (size_t i = 0; i < FFields.size(); ++i) {
        int s = source.FindField(FFields[i].Name);
        if (s >= 0) common.emplace_back(i, s);
    }
    // The new records are built aside and swapped in at the end, so a value that does not convert
    // throws with the old records still in place.
    std::vector<std::vector<TFieldValue>> records;
    records.reserve(source.RecordCount());
    for (size_t r = 0; r < source.RecordCount(); ++r) {
        std::vector<TFieldValue> values(FFields.size());
        for (const auto& [t, s] : common)
            values[t] = ConvertValue(source.FRecords[r][s], FFields[t]);
        records.push_back(std::move(values));
    }
    FRecords = std::move(records);
}

std::string TMemTable::SaveToBytes() const {
    return TMemTableFormat().Save(*this);
}

void TMemTable::LoadFromBytes(const void* data, size_t size) {
    TMemTableFormat().Load(data, size, *this);
}

void TMemTable::SaveToFile(const std::string& fileName, bool own) const {
    WriteFileAtomic(fileName, SaveToBytes(), own);
}

std::string TMemTable::ReadWholeFile(const std::string& fileName) {
    TOVFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    int64_t size = stream.Size();
    // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
    // 2147483647 bytes still passes.
    if (size > std::numeric_limits<int32_t>::max())
        throw EOrvError(
            OrvFormat(msg::ErrorLoadingTable, fileName,
                      OrvFormat(msg::TableDataDamaged, "the file is larger than 2 GiB")));
    std::string bytes(static_cast<size_t>(size), '\0');
    stream.ReadExact(bytes.data(), size);
    return bytes;
}

void TMemTable::LoadFromFile(const std::string& fileName) {
    // Read outside the try because the size error already names the file; inside, it would be
    // wrapped in the same message twice.
    std::string bytes = ReadWholeFile(fileName);
    try {
        TMemTableFormat().Load(bytes.data(), bytes.size(), *this);
    } catch (const EOrvError& e) {
        throw EOrvError(OrvFormat(msg::ErrorLoadingTable, fileName, e.what()));
    }
}

void TMemTable::LoadFromFileByName(const std::string& fileName) {
    std::string bytes = ReadWholeFile(fileName);
    TMemTableFormat format;
    // With this off the format parses into a table of its own, then hands it to CopyRecordsByName,
    // so the stored values are converted to this table's field types.
    format.LoadDefinitions = false;
    try {
        format.Load(bytes.data(), bytes.size(), *this);
    } catch (const EOrvError& e) {
        throw EOrvError(OrvFormat(msg::ErrorLoadingTable, fileName, e.what()));
    }
}

void TMemTable::WriteFileAtomic(const std::string& fileName, const std::string& bytes, bool own) {
    // The temporary sits beside the target so that the rename stays within one folder.
    const std::string temp = fileName + ".tmp";
    TPlatform& p = Platform();
    try {
        // Made new after removing a leftover by its name: a link standing there is never
        // followed (its target emptied) nor renamed into the table's place.
        p.DeleteFile(temp);
        {
            TOVFileStream stream(temp, own ? fmCreateNewPrivate : fmCreateNew);
            stream.WriteExact(bytes.data(), static_cast<int64_t>(bytes.size()));
            // The contents are synced before the rename, so the target's name does not come to
            // stand for data still unwritten. The inner block then closes the stream before the
            // file is moved.
            stream.Sync();
        }
        // Clears any earlier error code, so the message below can't report one left by a previous
        // call.
        p.SetLastError(0);
        if (!p.MoveFile(temp, fileName))
            throw EOrvError(
                OrvFormat(msg::ErrorRenamingFile, temp, fileName, p.ErrorText(p.LastError())));
    } catch (...) {
        p.DeleteFile(temp);
        throw;
    }
    // Runs after the try because the temporary has by now become the target and there is nothing
    // left to remove. A bare file name has no folder part, so the current folder is synced.
    std::string dir = ExtractFileDir(fileName);
    p.SyncDirectory(dir.empty() ? "." : dir);
}
