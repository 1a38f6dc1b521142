/*
 * Covers the in-memory table and its stored form: editing, sorting and converting values, saving
 * through a temporary file, and refusing damaged data. SampleList gives the tests a common table
 * of three records, one of them with an empty filesize. Damaged input goes both through
 * LoadFromBytes and through TMemTableFormat::Check, and both must refuse it for the same reason,
 * so a new check in one has to be matched in the other.
 */
#include "archive/TMemTable.h"
#include "archive/TMemTableFormat.h"
#include "core/EOrvError.h"
#include "core/TOVFileStream.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include "support/ErrorOf.h"

namespace {

// The fields of the backup list: the table the program keeps between runs.
std::vector<TFieldDef> ListFields() {
    // The number limits the text of a String field and is 0 for the other types; a size on a
    // Boolean field is refused as an invalid definition.
    return {{"Date", TFieldType::DateTime, 0},     {"Comments", TFieldType::Memo, 0},
            {"FileName", TFieldType::String, 260}, {"Error", TFieldType::Boolean, 0},
            {"timestamp", TFieldType::Integer, 0}, {"filesize", TFieldType::Float, 0},
            {"park", TFieldType::Boolean, 0}};
}

TMemTable SampleList() {
    TMemTable t(ListFields());
    // The names are unsorted so that each sort shows: filesize is 1.25 for c.qkp, 2.5 for a.qkp
    // and empty for b.qkp.
    const char* names[] = {"c.qkp", "a.qkp", "b.qkp"};
    for (int i = 0; i < 3; ++i) {
        size_t r = t.Append();
        t.SetValue(r, "FileName", std::string(names[i]));
        t.SetValue(r, "Date", 45000.5 + i);
        t.SetValue(r, "Comments", std::string("line one\r\nline two ") + std::to_string(i));
        t.SetValue(r, "Error", i == 1);
        t.SetValue(r, "timestamp", int32_t(-1 + i));
        if (i != 2) t.SetValue(r, "filesize", 1.25 * (i + 1));
        t.SetValue(r, "park", i == 0);
    }
    return t;
}


} // namespace

TEST(MemTable, EditDeleteSortAndRoundTrip) {
    TMemTable t = SampleList();
    EXPECT_EQ(t.AsString(0, "filename"), "c.qkp"); // names ignore case
    EXPECT_TRUE(t.IsNull(2, "filesize"));
    EXPECT_EQ(t.AsInteger(0, "timestamp"), -1);

    t.Sort({{"FileName"}});
    EXPECT_EQ(t.AsString(0, "FileName"), "a.qkp");
    EXPECT_EQ(t.AsString(2, "FileName"), "c.qkp");
    t.Sort({{"filesize", true}}); // empty sorts first, so last when descending
    // The order is now a.qkp (2.5), c.qkp (1.25), b.qkp (empty).
    EXPECT_EQ(t.AsString(0, "FileName"), "a.qkp");
    EXPECT_EQ(t.AsString(2, "FileName"), "b.qkp");

    t.SetValue(2, "Comments", std::string(100000, 'x')); // a memo of any length
    // Removing a.qkp moves the others up, so b.qkp with its long memo becomes record 1.
    t.Delete(0);
    ASSERT_EQ(t.RecordCount(), 2u);

    TMemTable back;
    std::string bytes = t.SaveToBytes();
    ASSERT_TRUE(TMemTableFormat::HasSignature(bytes.data(), bytes.size()));
    back.LoadFromBytes(bytes.data(), bytes.size());
    ASSERT_EQ(back.FieldDefs().size(), 7u);
    ASSERT_EQ(back.RecordCount(), 2u);
    for (size_t r = 0; r < 2; ++r)
        for (const auto& f : ListFields())
            EXPECT_EQ(back.Value(r, f.Name), t.Value(r, f.Name)) << f.Name;
    EXPECT_EQ(back.SaveToBytes(), bytes);
}

TEST(MemTable, ValuesAreConvertedOrRefused) {
    TMemTable t({{"i", TFieldType::Integer, 0},
                 {"b", TFieldType::Boolean, 0},
                 {"s", TFieldType::String, 4},
                 {"l", TFieldType::LargeInt, 0}});
    size_t r = t.Append();
    // 7.0 has no fraction and fits 32 bits, so the Integer field takes it as 7; 7.5 below is
    // refused, not rounded.
    t.SetValue(r, "i", 7.0);
    t.SetValue(r, "b", std::string("true"));
    t.SetValue(r, "l", std::string("123456789012"));
    EXPECT_EQ(t.Value(r, "i"), TFieldValue(int32_t(7)));
    EXPECT_EQ(t.Value(r, "b"), TFieldValue(true));
    EXPECT_EQ(t.Value(r, "l"), TFieldValue(int64_t(123456789012)));
    // One reason each: a fraction, more than 32 bits, neither 0 nor 1, five characters in a field
    // for four, text that is no number, and NaN, which has no integer value.
    const std::pair<const char*, TFieldValue> refused[] = {{"i", 7.5},
                                                           {"i", int64_t(1) << 40},
                                                           {"b", int32_t(2)},
                                                           {"s", std::string("12345")},
                                                           {"l", std::string("x")},
                                                           {"i", std::nan("")}};
    for (const auto& [field, value] : refused)
        EXPECT_EQ(ErrorOf([&] { t.SetValue(r, field, value); }),
                  std::string("Value does not fit field ") + field);
    EXPECT_EQ(ErrorOf([&] { t.SetValue(r, "nope", 1); }), "Field nope not found");
    EXPECT_EQ(ErrorOf([&] { t.Delete(5); }), "Record 5 does not exist");
    // Field names ignore case, so A collides with a, and the message names the later one.
    EXPECT_EQ(ErrorOf([&] {
                  t.SetFieldDefs({{"a", TFieldType::Integer, 0}, {"A", TFieldType::Boolean, 0}});
              }),
              "Duplicate field name A");
    EXPECT_EQ(ErrorOf([&] {
                  t.SetFieldDefs({{"s", TFieldType::String, 0}});
              }),
              "Invalid definition of field s");
    EXPECT_EQ(t.RecordCount(), 1u); // failed calls change nothing
}

TEST(MemTable, FilesAreSavedAtomicallyAndLoadedByFieldName) {
    TTestInstall install;
    const std::string file = install.Path("qkpfiles.mt");
    SampleList().SaveToFile(file);
    EXPECT_FALSE(PathExists(file + ".tmp"));

    TMemTable all;
    all.LoadFromFile(file);
    EXPECT_EQ(all.RecordCount(), 3u);

    // An older list without "park", with a field the reader does not know, and with
    // "timestamp" stored as a text: copied by name, converted, missing fields empty.
    TMemTable old({{"FileName", TFieldType::String, 260},
                   {"Extra", TFieldType::Integer, 0},
                   {"TIMESTAMP", TFieldType::Memo, 0}});
    size_t r = old.Append();
    old.SetValue(r, "FileName", std::string("old.qkp"));
    old.SetValue(r, "Extra", 5);
    old.SetValue(r, "TIMESTAMP", std::string("42"));
    old.SaveToFile(file);

    // LoadFromFileByName keeps these seven definitions and fills in the fields it can match, so
    // Extra is dropped.
    TMemTable list(ListFields());
    list.LoadFromFileByName(file);
    ASSERT_EQ(list.RecordCount(), 1u);
    EXPECT_EQ(list.FieldDefs().size(), 7u);
    EXPECT_EQ(list.AsString(0, "FileName"), "old.qkp");
    EXPECT_EQ(list.Value(0, "timestamp"), TFieldValue(int32_t(42)));
    EXPECT_TRUE(list.IsNull(0, "park"));

    // A file that cannot be renamed into place leaves the old one and no temporary.
    const std::string dirTarget = install.Path("adir");
    // A folder that is not empty cannot be replaced by a file, which forces the rename to fail.
    std::filesystem::create_directories(dirTarget + "/inner");
    EXPECT_NE(ErrorOf([&] { SampleList().SaveToFile(dirTarget); }).find("Error renaming file"),
              std::string::npos);
    EXPECT_FALSE(PathExists(dirTarget + ".tmp"));

    // Whatever stands at the temporary's name is removed as a name, never written through:
    // a link's target keeps its content and no link is renamed into the table's place.
    const std::string victim = install.Path("victim.conf");
    const std::string temp = file + ".tmp";
    const std::vector<std::function<void()>> leftovers = {
        [&] { std::filesystem::create_symlink(victim, temp); },               // link to a file
        [&] { std::filesystem::create_symlink(install.Path("nowhere"), temp); }, // dangling
        [&] { WriteTextFile(temp, "a run that died left this"); },           // stale temporary
    };
    for (size_t i = 0; i < leftovers.size(); ++i) {
        SCOPED_TRACE(i);
        WriteTextFile(victim, "precious settings\n");
        // create_symlink throws when the name is taken, so each round also relies on the save
        // before it having left temp free.
        leftovers[i]();
        SampleList().SaveToFile(file);
        EXPECT_EQ(ReadTextFile(victim), "precious settings\n");
        // Writing through the dangling link would have created its target.
        EXPECT_FALSE(PathExists(install.Path("nowhere")));
        EXPECT_FALSE(std::filesystem::is_symlink(file));
        EXPECT_TRUE(Platform().FileIdentity(temp).empty());
        TMemTable back;
        back.LoadFromFile(file);
        EXPECT_EQ(back.RecordCount(), 3u);
    }
}

TEST(MemTableFormat, EveryTruncationAndDamageFailsWithAMessage) {
    TMemTable t = SampleList();
    const std::string good = t.SaveToBytes();
    // The check of a file, which reads it in pieces and holds no record, refuses every
    // stream a load refuses, with the same message; the bytes stand after a leading byte.
    TTestInstall install;
    const std::string file = install.Path("check.mt");
    auto checkOf = [&](const std::string& bytes) {
        // The byte before and the text after the stream show that Check starts at the stream's
        // position and keeps to the size it is given.
        TMemTable::WriteFileAtomic(file, "x" + bytes + "trailing");
        TOVFileStream stream(file, fmOpenRead);
        stream.SetPosition(1);
        return ErrorOf([&] { TMemTableFormat::Check(stream, static_cast<int64_t>(bytes.size())); });
    };
    EXPECT_EQ(checkOf(good), "");
    // Every cut-short stream fails cleanly and leaves the target as it was.
    for (size_t n = 0; n < good.size(); ++n) {
        // n runs from 0 to one byte short of the whole. The target holds a full table beforehand,
        // so a load that changed it before failing would show up.
        TMemTable target = SampleList();
        std::string msg = ErrorOf([&] { target.LoadFromBytes(good.data(), n); });
        ASSERT_EQ(msg.rfind("Damaged table data: ", 0), 0u) << "length " << n << ": " << msg;
        ASSERT_EQ(target.SaveToBytes(), good);
        ASSERT_EQ(checkOf(good.substr(0, n)), msg) << "length " << n;
    }

    // Offsets in the stored form of a table with one Boolean field "f" and one record.
    TMemTable one({{"f", TFieldType::Boolean, 0}});
    one.SetValue(one.Append(), "f", true);
    const std::string base = one.SaveToBytes();
    // 23 bytes: signature at 0, version at 7, field count at 8, name length at 10, name at 11,
    // type at 12, size at 13, record count at 17, field mask at 21 and value at 22. The cases
    // below rest on these offsets, so a change to the format has to move them too.
    ASSERT_EQ(base.size(), 7u + 1 + 2 + (1 + 1 + 1 + 4) + 4 + 1 + 1);
    struct TCase {
        size_t Offset;
        std::string Bytes;
        const char* Reason;
    };
    // Offset 17 claims far more records than the two bytes left could hold, and offset 21 sets two
    // mask bits for a single field.
    const TCase cases[] = {
        {7, "\x02", "unknown format version 2"},
        {8, std::string("\x01\x08", 2), "fields are more than allowed"},
        {10, std::string("\x00", 1), "field 1 has no name"},
        {12, "\x09", "field f has the unknown type 9"},
        {13, std::string("\x01\x00\x00\x00", 4), "Invalid definition of field f"},
        {17, std::string("\xff\xff\xff\x7f", 4), "records cannot fit"},
        {21, "\x03", "bad field mask"},
        {22, "\x02", "the value 2 in Boolean field f"},
    };
    for (const TCase& c : cases) {
        std::string bad = base;
        // As many bytes go in as come out, so the length stays 23 and the failure cannot come from
        // a short stream.
        bad.replace(c.Offset, c.Bytes.size(), c.Bytes);
        TMemTable target;
        std::string msg = ErrorOf([&] { target.LoadFromBytes(bad.data(), bad.size()); });
        EXPECT_NE(msg.find(c.Reason), std::string::npos) << msg;
        EXPECT_EQ(checkOf(bad), msg);
    }
    std::string longer = base + "x";
    TMemTable target;
    EXPECT_NE(
        ErrorOf([&] { target.LoadFromBytes(longer.data(), longer.size()); }).find("1 bytes follow"),
        std::string::npos);
    EXPECT_NE(checkOf(longer).find("1 bytes follow"), std::string::npos);

    // A text longer than its String field.
    TMemTable s({{"s", TFieldType::String, 3}});
    s.SetValue(s.Append(), "s", std::string("abc"));
    std::string bytes = s.SaveToBytes();
    // The stream ends with a 4-byte length and the letters abc, so this is the length's first
    // byte. A length of 9 also runs past the end of the data, yet the message has to be the one
    // about the field's limit of 3.
    bytes[bytes.size() - 4 - 3] = 9; // the stored length
    EXPECT_NE(ErrorOf([&] {
                  target.LoadFromBytes(bytes.data(), bytes.size());
              }).find("too long for field s"),
              std::string::npos);
    EXPECT_NE(checkOf(bytes).find("too long for field s"), std::string::npos);
}
