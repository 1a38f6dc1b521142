/*
 * Tests that load and validate table files, both as plain table streams and inside versioned
 * wrapper headers. The tests save a small sample table in a chosen wrapper version, patch or cut
 * the raw bytes, write them back, and compare the result of loading with the message that
 * validation gives. The byte offsets used for patching are those of the stored headers, so a
 * change of the header layout has to be followed here. One test builds a large table stream by
 * hand to measure the memory that validation takes, and the last one passes its observations out
 * of a header callback through globals.
 */
#include "archive/EDataCRCError.h"
#include "archive/TMemTable.h"
#include "archive/WrappedTable.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"
#include "database/ThreadServices.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// Record indexes start at 0 while the ids and names start at 1, so record 2 holds "row number 3"
// and has flag false. The tests rely on the count of five and on these exact names.
TMemTable Sample() {
    TMemTable t({{"id", TFieldType::Integer, 0},
                 {"name", TFieldType::String, 40},
                 {"flag", TFieldType::Boolean, 0}});
    for (int i = 1; i <= 5; ++i) {
        size_t r = t.Append();
        t.SetValue(r, "id", i);
        t.SetValue(r, "name", "row number " + std::to_string(i));
        t.SetValue(r, "flag", i % 2 == 0);
    }
    return t;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites four bytes in place, lowest byte first: 0x12345678 is stored as 78 56 34 12. The
// string must already hold at + 4 bytes, as it is not extended.
void PutInt32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Position of the table data in a wrapped file: where the table stream signature starts.
size_t DataStart(const std::string& bytes) {
    // Finds the first occurrence, or npos when the signature does not appear.
    return bytes.find(std::string("TPF0\x03\xFB", 6));
}

// Turns the outcome of a validation into text, so that success and failure can be compared in the
// same way. An exception of a type not derived from EOrvError passes through and fails the test.
std::string ValidationError(const std::string& file) {
    try {
        ValidateMemTableFile(file);
    } catch (const EOrvError& e) {
        return e.what();
    }
    return "<no error>";
}

// With an empty reason this gives the common beginning of the messages, which the tests on
// malformed files use as a prefix.
std::string Expected(const std::string& file, const std::string& reason) {
    return OrvFormat(msg::ErrorValidatingFile, file, reason);
}

// The stored form of a table of 1023 Boolean fields and a Memo, every Boolean set in every
// record, the Memo only in the first (memoBytes long): held as values, each record would
// take about 36 times its stored bytes.
std::string WideTable(uint32_t records, size_t memoBytes) {
    // The length is passed explicitly because the literal contains a zero byte, at which a plain
    // conversion would stop. The field count below needs it for the same reason; its bytes 00 04
    // are 0x0400, low byte first.
    std::string t("TPF0\x03\xFB\x00\x01", 8);
    t += std::string("\x00\x04", 2); // 1024 fields
    for (int i = 0; i < 1024; ++i) {
        const std::string name = "f" + std::to_string(i);
        t += static_cast<char>(name.size());
        t += name;
        // Type byte 1 marks the Boolean fields f0 to f1022, and 7 marks the Memo f1023, which
        // comes last.
        t += static_cast<char>(i < 1023 ? 1 : 7);
        t.append(4, '\0');
    }
    std::string count(4, '\0');
    PutInt32(count, 0, records);
    t += count;
    // One presence bit for each of the 1024 fields: 1023 / 8 + 1 = 128 bytes.
    std::string full(1023 / 8 + 1, '\xff');
    std::string noMemo = full;
    // Clears the top bit of the last byte, bit 127 * 8 + 7 = 1023, which belongs to the Memo.
    // Records with this mask carry no Memo length or content, so they end with the value of f1022.
    noMemo.back() = '\x7f';
    for (uint32_t r = 0; r < records; ++r) {
        t += r == 0 ? full : noMemo;
        t.append(1023, '\x01');
        if (r == 0) {
            std::string length(4, '\0');
            PutInt32(length, 0, static_cast<uint32_t>(memoBytes));
            t += length + std::string(memoBytes, 'm');
        }
    }
    return t;
}

// The process's peak resident memory in KiB ("VmHWM"), 0 when unknown.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number starts after the six characters of "VmHWM:"; stol skips the blanks before it and
    // stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Sets the peak back to the memory in use now; false when the system does not allow it.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The write reaches the kernel at the flush, so a refusal shows in the stream state only after
    // it.
    clear.flush();
    return clear.good();
}

class WrappedTable : public ::testing::Test {
protected:
    TTestInstall FInstall;
    std::string File(const std::string& name) const { return FInstall.Path(name); }
};

} // namespace

TEST_F(WrappedTable, EveryWrapperVersionAndThePlainStreamLoad) {
    const TMemTable sample = Sample();
    struct TVersion {
        uint8_t Major, Minor;
        int32_t Extra;
    };
    const TVersion versions[] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 0},  {1, 5, 0},
                                 {1, 9, 0}, {2, 0, 0}, {2, 0, 100}};
    for (const TVersion& v : versions) {
        SCOPED_TRACE(std::to_string(v.Major) + "." + std::to_string(v.Minor) + " extra " +
                     std::to_string(v.Extra));
        const std::string file = File("v.qmt");
        // The fifth argument asks for a checksum, and the last one sets the size of the extra
        // block.
        SaveWrappedTableToFile(file, sample, v.Major, v.Minor, true, v.Extra);
        TMemTable loaded;
        ASSERT_TRUE(LoadWrappedTableFromFile(file, loaded, true));
        EXPECT_EQ(loaded.SaveToBytes(), sample.SaveToBytes());
        EXPECT_NO_THROW(ValidateMemTableFile(file));
    }
    const std::string plain = File("plain.qmt");
    sample.SaveToFile(plain);
    TMemTable loaded;
    ASSERT_TRUE(LoadWrappedTableFromFile(plain, loaded, true));
    EXPECT_EQ(loaded.RecordCount(), 5u);
    EXPECT_NO_THROW(ValidateMemTableFile(plain));

    // LoadFlag false keeps the table's own fields and fills them by name.
    TMemTable own({{"name", TFieldType::Memo, 0}, {"other", TFieldType::Integer, 0}});
    ASSERT_TRUE(LoadWrappedTableFromFile(plain, own, false));
    EXPECT_EQ(own.FieldDefs().size(), 2u);
    EXPECT_EQ(own.AsString(4, "name"), "row number 5");
    EXPECT_TRUE(own.IsNull(0, "other"));
}

TEST_F(WrappedTable, ChangedDataFailsTheChecksumUnlessThereIsNone) {
    const std::string file = File("crc.qmt");
    for (auto [major, minor] : {std::pair{1, 1}, std::pair{1, 5}, std::pair{2, 0}}) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        SaveWrappedTableToFile(file, Sample(), major, minor);
        std::string bytes = ReadBytes(file);
        size_t at = bytes.find("row number 3");
        ASSERT_NE(at, std::string::npos);
        // The length is unchanged and a name may hold any letter, so the checksum is the one thing
        // that can reveal the change.
        bytes[at] = 'R'; // still a well-formed table
        WriteBytes(file, bytes);
        TMemTable t;
        EXPECT_THROW(LoadWrappedTableFromFile(file, t, true), EDataCRCError);
        EXPECT_EQ(ValidationError(file), Expected(file, "Data CRC error"));
    }
    // All ones in the checksum field: no check.
    SaveWrappedTableToFile(file, Sample(), 1, 1, false);
    std::string bytes = ReadBytes(file);
    bytes[bytes.find("row number 3")] = 'R';
    WriteBytes(file, bytes);
    TMemTable t;
    ASSERT_TRUE(LoadWrappedTableFromFile(file, t, true));
    EXPECT_EQ(t.AsString(2, "name"), "Row number 3");
}

TEST_F(WrappedTable, VersionsFromOneTwoTakeTheChecksumAtOffsetTwenty) {
    const std::string file = File("v15.qmt");
    SaveWrappedTableToFile(file, Sample(), 1, 5);
    std::string bytes = ReadBytes(file);
    // The literal 24 below depends on this: the checksum at 20 takes the last four bytes before
    // the data.
    ASSERT_EQ(DataStart(bytes), 24u);
    std::string wrongAt16 = bytes;
    PutInt32(wrongAt16, 16, 0x12345678); // ignored for 1.2 to 1.9
    WriteBytes(file, wrongAt16);
    EXPECT_NO_THROW(ValidateMemTableFile(file));

    std::string wrongAt20 = bytes;
    PutInt32(wrongAt20, 16,
             TableDataCrc(bytes.data() + 24, bytes.size() - 24)); // right value, wrong place
    PutInt32(wrongAt20, 20, 0x12345678);
    WriteBytes(file, wrongAt20);
    EXPECT_EQ(ValidationError(file), Expected(file, "Data CRC error"));
}

TEST_F(WrappedTable, OtherLeadingBytesAreNotATableFile) {
    const std::string file = File("other.qmt");
    SaveWrappedTableToFile(file, Sample(), 1, 1);
    const std::string good = ReadBytes(file);
    // Any of the signature bytes changed, and wrapper versions the loader does not know.
    std::vector<std::string> variants;
    for (size_t i = 0; i < 9; ++i) {
        std::string b = good;
        // Flipping one bit guarantees that the byte differs from the good one, whatever its value.
        b[i] = static_cast<char>(b[i] ^ 0x20);
        variants.push_back(b);
    }
    for (auto [major, minor] : {std::pair{2, 1}, std::pair{3, 0}, std::pair{0, 1}}) {
        std::string b = good;
        // The minor version is stored before the major one.
        b[10] = static_cast<char>(minor);
        b[11] = static_cast<char>(major);
        variants.push_back(b);
    }
    variants.push_back(std::string("TPF0\x03\xFB\x01", 7) +
                       good.substr(7)); // one byte off the plain start
    for (size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        WriteBytes(file, variants[i]);
        // The table starts out filled, so the count of five shows that a refused file leaves its
        // records in place. Loading answers false here, while validation reports an error.
        TMemTable t = Sample();
        EXPECT_FALSE(LoadWrappedTableFromFile(file, t, true));
        EXPECT_EQ(t.RecordCount(), 5u);
        EXPECT_EQ(ValidationError(file), Expected(file, "Invalid file"));
    }
}

TEST_F(WrappedTable, ShortOrMalformedFilesFailWithAClearMessage) {
    const std::string file = File("bad.qmt");
    SaveWrappedTableToFile(file, Sample(), 2, 0, true, 100);
    const std::string v2 = ReadBytes(file);
    SaveWrappedTableToFile(file, Sample(), 1, 0, false);
    const std::string v1 = ReadBytes(file);

    std::string offsetOutside = v1;
    PutInt32(offsetOutside, 12, 0x7FFFFFF0);
    std::string sizeTooLarge = v2;
    // In version 2.0 the data size is at offset 20 and the extra size at 36. The extra block runs
    // from 40 to 140, so the cut at 90 bytes falls inside it.
    PutInt32(sizeTooLarge, 20, 0x7FFFFFF0);
    std::string negativeExtra = v2;
    // All ones read as a signed number are -1, the value the message quotes.
    PutInt32(negativeExtra, 36, 0xFFFFFFFF);
    std::string cutTable = v1.substr(0, v1.size() - 3); // no checksum, so the table parser sees it

    struct TCase {
        const char* Name;
        std::string Bytes;
        std::string Reason;
    };
    const TCase cases[] = {
        {"shorter than the header", v1.substr(0, 12), OrvFormat(msg::UnexpectedEof, file)},
        {"empty", std::string(), OrvFormat(msg::UnexpectedEof, file)},
        {"2.0 cut inside the data", v2.substr(0, v2.size() - 10),
         OrvFormat(msg::UnexpectedEof, file)},
        {"2.0 cut inside the extra block", v2.substr(0, 90), OrvFormat(msg::UnexpectedEof, file)},
        {"data offset outside", offsetOutside,
         OrvFormat(msg::WrappedHeaderDamaged, file, "data offset")},
        {"data size beyond the end", sizeTooLarge, OrvFormat(msg::UnexpectedEof, file)},
        {"negative extra size", negativeExtra,
         OrvFormat(msg::WrappedHeaderDamaged, file, "extra size -1")},
        {"table data cut short", cutTable, "Damaged table data: the data ends"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteBytes(file, c.Bytes);
        std::string message = ValidationError(file);
        // The message must begin with the common text, while the reason may stand anywhere in it.
        EXPECT_EQ(message.rfind(Expected(file, ""), 0), 0u) << message;
        EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
    }
    EXPECT_EQ(ValidationError(File("missing.qmt"))
                  .rfind(Expected(File("missing.qmt"), "Error opening file"), 0),
              0u);
}

TEST_F(WrappedTable, ACheckHoldsNeitherTheRecordsNorTheData) {
    // 8,000 records of 1,152 stored bytes (9 MB) and a Memo longer than a read: as values
    // the records alone would take over 300 MB.
    const uint32_t records = 8000;
    const std::string data = WideTable(records, 300 * 1024);
    std::string damagedAtTheEnd = data;
    // With more than one record the data ends with a Boolean, here that of record 8000, so the
    // changed byte can be noticed only by a check that reaches the end.
    damagedAtTheEnd.back() = 2;
    const std::string plain = File("wide.qmt"), wrapped = File("wide2.qmt"),
                      damaged = File("wide-damaged.qmt");
    WriteBytes(plain, data);
    WriteBytes(damaged, damagedAtTheEnd);
    // The same table in a version 2.0 wrapper, so that its checksum is read through too.
    TMemTable small = Sample();
    SaveWrappedTableToFile(wrapped, small, 2, 0);
    // Borrows the header of a small wrapped table. Its checksum and size still describe the small
    // table, so both are replaced to fit the wide data; otherwise validation would fail before the
    // memory use could be judged.
    std::string header = ReadBytes(wrapped).substr(0, DataStart(ReadBytes(wrapped)));
    PutInt32(header, 16, TableDataCrc(data.data(), data.size()));
    PutInt32(header, 20, static_cast<uint32_t>(data.size()));
    WriteBytes(wrapped, header + data);
    EXPECT_NO_THROW(ValidateMemTableFile(plain)); // anything loaded once is loaded now

    for (const std::string& file : {plain, wrapped}) {
        SCOPED_TRACE(file);
        // The reset comes before each measurement because the peak never falls by itself: an
        // earlier, higher peak would hide the growth. The data strings of this test are already in
        // memory and so belong to the starting value.
        if (!ResetPeak()) GTEST_SKIP() << "the peak memory cannot be reset here";
        const long before = PeakKiB();
        // PeakKiB gives 0 when it finds no value, and a difference from that would mean nothing.
        ASSERT_GT(before, 0);
        EXPECT_NO_THROW(ValidateMemTableFile(file));
        const long grown = PeakKiB() - before;
        // The data are about 9.5 million bytes, so the limit is near 2.4 million: room for
        // buffers, but not for a copy of the data.
        EXPECT_LT(grown * 1024, static_cast<long>(data.size() / 4))
            << "the check grew the peak memory by " << grown << " KiB for " << data.size()
            << " bytes of data";
    }
    // Read through to the last byte: the last record's last Boolean is damaged.
    EXPECT_EQ(ValidationError(damaged),
              Expected(damaged, "Damaged table data: record 8000 has the value 2 in Boolean "
                                "field f1022"));
}

namespace {
int GHeaderCalls = 0;
size_t GExtraSize = 0;
bool GAccept = true;
bool OnHeader(const TWrappedHeader& header, const TWrappedInfo& info,
              const std::vector<uint8_t>& extra) {
    ++GHeaderCalls;
    GExtraSize = extra.size();
    // The answer decides whether the load goes on. The version and extra size are tested here too,
    // so a header passed on wrongly makes the first load fail.
    return GAccept && header.MajorVersion == 2 && info.ExtraSize == 100;
}
} // namespace

TEST_F(WrappedTable, TheHeaderCallbackSeesTheExtraBlockAndMayRefuse) {
    const std::string file = File("cb.qmt");
    SaveWrappedTableToFile(file, Sample(), 2, 0, true, 100);
    TMemTable t;
    ASSERT_TRUE(LoadWrappedTableFromFile(file, t, true, OnHeader));
    // Checked before the second load, so the count covers a single load.
    EXPECT_EQ(GHeaderCalls, 1);
    EXPECT_EQ(GExtraSize, 100u);
    EXPECT_EQ(t.RecordCount(), 5u);
    GAccept = false;
    TMemTable none;
    // A refusal by the callback gives false and an empty table, not an exception.
    EXPECT_FALSE(LoadWrappedTableFromFile(file, none, true, OnHeader));
    EXPECT_EQ(none.RecordCount(), 0u);

    TOVFileStream stream(file, fmOpenRead);
    TWrappedHeader header;
    TWrappedInfo info;
    ASSERT_TRUE(ReadWrappedHeader(stream, header, info));
    // 40 bytes up to the end of the extra size field, plus the extra block of 100.
    EXPECT_EQ(info.DataPosition, 140);
    EXPECT_EQ(info.DataLength, info.DataSize);
}
