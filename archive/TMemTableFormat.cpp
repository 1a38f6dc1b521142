#include "archive/TMemTableFormat.h"

#include "archive/TMemTable.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"

#include <algorithm>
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

// Reads the stored form front to back; every read is bounded by the bytes left. Over bytes in
// memory the window is the whole data; over a stream only a window of it is held, refilled
// as the reading moves on, so a check of a large table holds little of it at once.
class TReader {
public:
    TReader(const void* data, size_t size)
        : FData(static_cast<const unsigned char*>(data)), FSize(size), FEnd(size) {}
    // The stream must hold size bytes from its position on (the caller checked it).
    TReader(TOVFileStream& stream, size_t size) : FStream(&stream), FSize(size) {}

    size_t Left() const { return FSize - FPos; }
    size_t Pos() const { return FPos; }

    // The bytes stay valid until the next read.
    const unsigned char* Take(size_t n) {
        NeedLeft(n);
        if (n > FEnd - FAt) Fill(n);
        const unsigned char* p = FData + FAt;
        FAt += n;
        FPos += n;
        return p;
    }
    // Passes over n bytes without holding them.
    void Skip(size_t n) {
        NeedLeft(n);
        const size_t held = std::min(n, FEnd - FAt);
        FAt += held;
        FPos += n;
        if (n > held) FStream->Seek(static_cast<int64_t>(n - held), 1);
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
    // A text's length and, when hold, the text; otherwise its bytes are passed over.
    std::string Text(size_t limit, const std::string& field, bool hold = true) {
        uint32_t n = LE<uint32_t>();
        if (n > limit) Fail(OrvFormat("a text of %d bytes is too long for field %s", n, field));
        if (!hold) {
            Skip(n);
            return std::string();
        }
        const unsigned char* p = Take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }

    [[noreturn]] static void Fail(const std::string& reason) {
        throw EOrvError(OrvFormat(msg::TableDataDamaged, reason));
    }

private:
    static constexpr size_t Window = 64 * 1024;

    void NeedLeft(size_t n) const {
        if (n > Left())
            Fail(OrvFormat("the data ends at byte %d where %d more bytes are needed", FSize,
                           n - Left()));
    }
    // Only over a stream (in memory the window holds every byte left): keeps the unread
    // bytes, then reads on until at least n are held, never past the data's end.
    void Fill(size_t n) {
        const size_t unread = FEnd - FAt;
        const size_t want = std::min(std::max(n, Window), Left());
        if (FBuffer.size() < want) FBuffer.resize(want);
        std::memmove(FBuffer.data(), FBuffer.data() + FAt, unread);
        FStream->ReadExact(FBuffer.data() + unread, static_cast<int64_t>(want - unread));
        FData = reinterpret_cast<const unsigned char*>(FBuffer.data());
        FAt = 0;
        FEnd = want;
    }

    const unsigned char* FData = nullptr;
    TOVFileStream* FStream = nullptr;
    std::string FBuffer;
    size_t FSize;
    size_t FPos = 0; // bytes of the data read or passed over
    size_t FAt = 0;  // FData[FAt, FEnd) are the next bytes of the data
    size_t FEnd = 0;
};

bool KnownType(uint8_t t) {
    return t >= 1 && t <= 7;
}

// Reads a whole table stream into loaded (whose structure it sets) or, with none, only
// checks it: the same refusals either way.
void Parse(TReader& in, TMemTable* loaded) {
    in.Take(sizeof TMemTableFormat::Signature);
    uint8_t version = in.LE<uint8_t>();
    if (version != TMemTableFormat::Version) TReader::Fail(OrvFormat("unknown format version %d", version));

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
    TMemTable structure;
    TMemTable& target = loaded ? *loaded : structure;
    try {
        target.SetFieldDefs(fields);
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

    // A copy: the reader's next reads may refill the window the mask was taken from.
    std::vector<unsigned char> mask(maskBytes);
    for (uint32_t r = 0; r < recordCount; ++r) {
        if (maskBytes > 0) std::memcpy(mask.data(), in.Take(maskBytes), maskBytes);
        for (size_t bit = fields.size(); bit < maskBytes * 8; ++bit)
            if (mask[bit / 8] & (1u << (bit % 8)))
                TReader::Fail(OrvFormat("record %d has a bad field mask", r + 1));
        // Without a table only the values' form is checked: nothing is held past the record.
        std::vector<TFieldValue> values(loaded ? fields.size() : 0);
        auto put = [&](size_t i, TFieldValue v) {
            if (loaded) values[i] = std::move(v);
        };
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!(mask[i / 8] & (1u << (i % 8)))) continue;
            const TFieldDef& f = fields[i];
            switch (f.Type) {
            case TFieldType::Boolean: {
                uint8_t b = in.LE<uint8_t>();
                if (b > 1)
                    TReader::Fail(OrvFormat("record %d has the value %d in Boolean field %s", r + 1,
                                            b, f.Name));
                put(i, b == 1);
                break;
            }
            case TFieldType::Integer:
                put(i, in.LE<int32_t>());
                break;
            case TFieldType::LargeInt:
                put(i, in.LE<int64_t>());
                break;
            case TFieldType::Float:
            case TFieldType::DateTime:
                put(i, in.Double());
                break;
            case TFieldType::String:
                put(i, in.Text(f.Size, f.Name, loaded != nullptr));
                break;
            case TFieldType::Memo:
                put(i, in.Text(std::numeric_limits<uint32_t>::max(), f.Name, loaded != nullptr));
                break;
            }
        }
        if (loaded) loaded->AppendRecord(std::move(values));
    }
    if (in.Left() != 0) TReader::Fail(OrvFormat("%d bytes follow the last record", in.Left()));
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
    if (!HasSignature(data, size)) TReader::Fail("it is not a table stream");
    TReader in(data, size);
    TMemTable loaded;
    Parse(in, &loaded);
    if (LoadDefinitions)
        table = std::move(loaded);
    else
        table.CopyRecordsByName(loaded);
}

void TMemTableFormat::Check(TOVFileStream& stream, int64_t size) {
    const int64_t left = stream.Size() - stream.Position();
    if (size < 0 || size > left) throw EOrvError(OrvFormat(msg::UnexpectedEof, stream.FileName()));
    unsigned char head[sizeof Signature] = {};
    const int64_t start = stream.Position();
    const int64_t got = stream.Read(head, std::min<int64_t>(size, sizeof head));
    if (!HasSignature(head, static_cast<size_t>(got))) TReader::Fail("it is not a table stream");
    stream.SetPosition(start);
    TReader in(stream, static_cast<size_t>(size));
    Parse(in, nullptr);
}

