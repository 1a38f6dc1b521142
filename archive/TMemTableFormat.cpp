#include "archive/TMemTableFormat.h"

#include "archive/TMemTable.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"

#include <cstring>
#include <limits>

namespace {

void PutBytes(std::string& out, const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
}

template <typename T> void PutLE(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void PutDouble(std::string& out, double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    PutLE(out, u);
}

void PutText(std::string& out, const std::string& s, const std::string& field) {
    if (s.size() > std::numeric_limits<uint32_t>::max())
        throw EOrvError(OrvFormat(msg::TableValueMismatch, field));
    PutLE(out, static_cast<uint32_t>(s.size()));
    out += s;
}

// Reads the stored form front to back; every read is bounded by the bytes left.
class TReader {
public:
    TReader(const void* data, size_t size)
        : FData(static_cast<const unsigned char*>(data)), FSize(size) {}

    size_t Left() const { return FSize - FPos; }
    size_t Pos() const { return FPos; }

    const unsigned char* Take(size_t n) {
        if (n > Left())
            Fail(OrvFormat("the data ends at byte %d where %d more bytes are needed", FSize,
                           n - Left()));
        const unsigned char* p = FData + FPos;
        FPos += n;
        return p;
    }
    template <typename T> T LE() {
        const unsigned char* p = Take(sizeof(T));
        std::make_unsigned_t<T> u = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            u |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
        return static_cast<T>(u);
    }
    double Double() {
        uint64_t u = LE<uint64_t>();
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
    std::string Text(size_t limit, const std::string& field) {
        uint32_t n = LE<uint32_t>();
        if (n > limit) Fail(OrvFormat("a text of %d bytes is too long for field %s", n, field));
        const unsigned char* p = Take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }

    [[noreturn]] static void Fail(const std::string& reason) {
        throw EOrvError(OrvFormat(msg::TableDataDamaged, reason));
    }

private:
    const unsigned char* FData;
    size_t FSize;
    size_t FPos = 0;
};

bool KnownType(uint8_t t) {
    return t >= 1 && t <= 7;
}

} // namespace

bool TMemTableFormat::HasSignature(const void* data, size_t size) {
    return size >= sizeof Signature && std::memcmp(data, Signature, sizeof Signature) == 0;
}

std::string TMemTableFormat::Save(const TMemTable& table) const {
    const auto& fields = table.FieldDefs();
    std::string out;
    PutBytes(out, Signature, sizeof Signature);
    PutLE(out, Version);
    PutLE(out, static_cast<uint16_t>(fields.size()));
    for (const TFieldDef& f : fields) {
        PutLE(out, static_cast<uint8_t>(f.Name.size()));
        out += f.Name;
        PutLE(out, static_cast<uint8_t>(f.Type));
        PutLE(out, f.Size);
    }
    if (table.RecordCount() > std::numeric_limits<uint32_t>::max())
        throw EOrvError(OrvFormat(msg::TableDataDamaged, "too many records to store"));
    PutLE(out, static_cast<uint32_t>(table.RecordCount()));
    const size_t maskBytes = (fields.size() + 7) / 8;
    for (size_t r = 0; r < table.RecordCount(); ++r) {
        const auto& values = table.Record(r);
        std::string mask(maskBytes, '\0');
        for (size_t i = 0; i < fields.size(); ++i)
            if (!std::holds_alternative<std::monostate>(values[i]))
                mask[i / 8] |= static_cast<char>(1u << (i % 8));
        out += mask;
        for (size_t i = 0; i < fields.size(); ++i) {
            const TFieldValue& v = values[i];
            if (std::holds_alternative<std::monostate>(v)) continue;
            switch (fields[i].Type) {
            case TFieldType::Boolean:
                PutLE(out, static_cast<uint8_t>(std::get<bool>(v) ? 1 : 0));
                break;
            case TFieldType::Integer:
                PutLE(out, std::get<int32_t>(v));
                break;
            case TFieldType::LargeInt:
                PutLE(out, std::get<int64_t>(v));
                break;
            case TFieldType::Float:
            case TFieldType::DateTime:
                PutDouble(out, std::get<double>(v));
                break;
            case TFieldType::String:
            case TFieldType::Memo:
                PutText(out, std::get<std::string>(v), fields[i].Name);
                break;
            }
        }
    }
    return out;
}

void TMemTableFormat::Load(const void* data, size_t size, TMemTable& table) const {
    TReader in(data, size);
    if (!HasSignature(data, size)) TReader::Fail("it is not a table stream");
    in.Take(sizeof Signature);
    uint8_t version = in.LE<uint8_t>();
    if (version != Version) TReader::Fail(OrvFormat("unknown format version %d", version));

    uint16_t fieldCount = in.LE<uint16_t>();
    if (fieldCount > MaxFieldCount)
        TReader::Fail(OrvFormat("%d fields are more than allowed", fieldCount));
    std::vector<TFieldDef> fields;
    fields.reserve(fieldCount);
    for (uint16_t i = 0; i < fieldCount; ++i) {
        uint8_t nameLength = in.LE<uint8_t>();
        if (nameLength == 0) TReader::Fail(OrvFormat("field %d has no name", i + 1));
        const unsigned char* name = in.Take(nameLength);
        TFieldDef f;
        f.Name.assign(reinterpret_cast<const char*>(name), nameLength);
        uint8_t type = in.LE<uint8_t>();
        if (!KnownType(type))
            TReader::Fail(OrvFormat("field %s has the unknown type %d", f.Name, type));
        f.Type = static_cast<TFieldType>(type);
        f.Size = in.LE<uint32_t>();
        fields.push_back(std::move(f));
    }
    // The structure is checked the same way as one set by code (names, sizes).
    TMemTable loaded;
    try {
        loaded.SetFieldDefs(fields);
    } catch (const EOrvError& e) {
        TReader::Fail(e.what());
    }

    uint32_t recordCount = in.LE<uint32_t>();
    const size_t maskBytes = (fields.size() + 7) / 8;
    if (recordCount > 0 && fields.empty())
        TReader::Fail("records are stored for a table without fields");
    // Each record takes at least its mask; this bounds the count before anything grows.
    if (maskBytes > 0 && recordCount > in.Left() / maskBytes)
        TReader::Fail(
            OrvFormat("%d records cannot fit in the %d bytes left", recordCount, in.Left()));

    for (uint32_t r = 0; r < recordCount; ++r) {
        const unsigned char* mask = in.Take(maskBytes);
        for (size_t bit = fields.size(); bit < maskBytes * 8; ++bit)
            if (mask[bit / 8] & (1u << (bit % 8)))
                TReader::Fail(OrvFormat("record %d has a bad field mask", r + 1));
        std::vector<TFieldValue> values(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!(mask[i / 8] & (1u << (i % 8)))) continue;
            const TFieldDef& f = fields[i];
            switch (f.Type) {
            case TFieldType::Boolean: {
                uint8_t b = in.LE<uint8_t>();
                if (b > 1)
                    TReader::Fail(OrvFormat("record %d has the value %d in Boolean field %s", r + 1,
                                            b, f.Name));
                values[i] = b == 1;
                break;
            }
            case TFieldType::Integer:
                values[i] = in.LE<int32_t>();
                break;
            case TFieldType::LargeInt:
                values[i] = in.LE<int64_t>();
                break;
            case TFieldType::Float:
            case TFieldType::DateTime:
                values[i] = in.Double();
                break;
            case TFieldType::String:
                values[i] = in.Text(f.Size, f.Name);
                break;
            case TFieldType::Memo:
                values[i] = in.Text(std::numeric_limits<uint32_t>::max(), f.Name);
                break;
            }
        }
        loaded.AppendRecord(std::move(values));
    }
    if (in.Left() != 0) TReader::Fail(OrvFormat("%d bytes follow the last record", in.Left()));

    if (LoadDefinitions)
        table = std::move(loaded);
    else
        table.CopyRecordsByName(loaded);
}
