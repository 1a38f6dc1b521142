/*
 * Pins down the archive's bytes by writing archives or building one by hand, changing single bytes
 * and reading the result back. The layout the tests count on is a 16-byte prefix (signature at 0,
 * versions at 8 and 10, checksum at 12), a 36-byte block of numbers and text lengths, the header's
 * texts, then the records. Writing goes header, records, FinishArchive, which sets the checksum.
 * Tests that alter bytes from 16 on to reach a later check redo it with FixArchiveCrc.
 */
#include "ArchiveTestSupport.h"

#include "archive/TTextScrambler.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "platform/TPlatform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

class ArchiveFormat : public ::testing::Test, public TArchiveFixture {
protected:
    // ArchiveTextKey() caches its key for the process, so a key left by an earlier test would
    // change how this test's texts are scrambled. TearDown drops this test's key for the same
    // reason.
    void SetUp() override { ResetArchiveTextKey(); }
    void TearDown() override { ResetArchiveTextKey(); }

    // An archive with one record of every kind, finished.
    void WriteSample() {
        Main.DbRevision = 42;
        Main.Revision = 1234;
        Main.RevisionName = "Revision Seven";
        Main.Comments = "weekly backup\r\nsecond line";
        Config.NextUpdateCheck = "2024-05-01";
        WriteArchiveHeader(Main, Config);
        AddDirRecord("%COREPATH%\\cache", Archive, rkEmptyDir, 0, 0);
        AddDirRecord("%COREPATH%\\db\\sub", Archive, rkCreateDir, faDirectory | faHidden, 0);
        TSectionParams plain = Section(plFast);
        plain.Comments = "plain file";
        AddFile(Source("a.txt", FileA), "%COREPATH%\\a.txt", rkFile, plain);
        TSectionParams db = Section(plNormal);
        db.Comments = "database";
        db.RestUserName = "SYSDBA";
        db.RestPassword = "masterkey";
        TDbExtra extra;
        extra.PageSize = 8192;
        extra.UseAllSpace = 1;
        AddFile(Source("b.fbk", FileB), "%COREPATH%\\db\\b.qdb", rkDatabase, db, "", nullptr, extra);
        AddFile(Source("c.qmt", ""), "%COREPATH%\\db\\c.qmt", rkMemTable, Section(plDev));
        FinishArchive(Main);
    }

    // FileB holds 400000 bytes, 300000 of them equal, so a test can demand that its packed size
    // stays below the source size.
    const std::string FileA = "hello archive\n" + RandomText(5000, 1);
    const std::string FileB = std::string(300000, 'x') + RandomText(100000, 2);
};

// The stream is read front to back: ReadArchiveRecord stops at the record's packed data, and
// UnpackTo consumes that data, which brings the stream to the next record. Without the unpacking
// the next read would start inside packed data.
TEST_F(ArchiveFormat, RecordsOfEveryKindReadBack) {
    WriteSample();
    TBackupFileInfo info;
    ReadBackupFileInfo(Archive, info);
    EXPECT_EQ(info.DbRevision, 42);
    EXPECT_EQ(info.Revision, 1234);
    EXPECT_EQ(info.ArchiveVersion, 0x0101);
    EXPECT_EQ(info.RecordVersion, 0x0101);
    EXPECT_EQ(info.FileSize, Platform().FileSize(Archive));
    EXPECT_EQ(info.RevisionName, "Revision Seven");
    EXPECT_EQ(info.Comments, "weekly backup\r\nsecond line");
    EXPECT_EQ(info.NextUpdateCheck, "2024-05-01");
    EXPECT_EQ(info.Reserved1, "");
    EXPECT_EQ(info.Reserved2, "");
    // Days as a number, with 1970-01-01 as day 25569: noon of that day gives 25569.5.
    double now = double(time(nullptr)) / 86400.0 + 25569.0;
    EXPECT_LT(std::fabs(info.Created - now), 1.0);  // local time: within a day of UTC

    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    ReadArchiveHeader(in, info);
    // The two directory records are not counted, so five records give 3. Counting also puts the
    // stream back at the first record.
    EXPECT_EQ(CountArchiveFiles(in, info.RecordVersion), 3);
    TArchivedFile rec;
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkEmptyDir);
    EXPECT_EQ(rec.Name, "%COREPATH%\\cache");
    EXPECT_EQ(rec.Attributes, 0);
    EXPECT_EQ(rec.PackedSize, 0);
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkCreateDir);
    EXPECT_EQ(rec.Name, "%COREPATH%\\db\\sub");
    EXPECT_EQ(rec.Attributes, int32_t(faDirectory | faHidden));

    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkFile);
    EXPECT_EQ(rec.Name, "%COREPATH%\\a.txt");
    EXPECT_EQ(rec.Comment, "plain file");
    EXPECT_EQ(rec.Crypted, 0);
    EXPECT_EQ(rec.SourceSize, int32_t(FileA.size()));
    EXPECT_NE(rec.FileDate, 0);
    EXPECT_EQ(rec.Attributes & faArchive, int32_t(faArchive));
    std::string out = Install.Path("out");
    EXPECT_EQ(UnpackTo(in, rec, out), rec.DataCrc);
    EXPECT_EQ(ReadTextFile(out), FileA);

    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkDatabase);
    EXPECT_EQ(rec.Name, "%COREPATH%\\db\\b.qdb");
    EXPECT_EQ(rec.Comment, "database");
    EXPECT_EQ(rec.RestUserName, "SYSDBA");
    // The section's restore password is not stored: an empty text in its place.
    EXPECT_EQ(rec.RestPassword, "");
    EXPECT_EQ(rec.PageSize, 8192);
    EXPECT_EQ(rec.UseAllSpace, 1);
    EXPECT_EQ(rec.RestUserNameLength, 6);
    EXPECT_EQ(rec.RestPasswordLength, 0);
    EXPECT_LT(rec.PackedSize, int32_t(FileB.size()));
    EXPECT_EQ(UnpackTo(in, rec, out), rec.DataCrc);
    EXPECT_EQ(ReadTextFile(out), FileB);

    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkMemTable);
    EXPECT_EQ(rec.SourceSize, 0);
    EXPECT_EQ(UnpackTo(in, rec, out), rec.DataCrc);
    EXPECT_EQ(ReadTextFile(out), "");
    // Ending exactly at the end of the file shows that the records' lengths account for every byte
    // after the header.
    EXPECT_EQ(in.Position(), in.Size());
}

TEST_F(ArchiveFormat, TextsAreScrambledOnDisk) {
    WriteSample();
    std::string bytes = ReadTextFile(Archive);
    EXPECT_EQ(bytes.find("Revision Seven"), std::string::npos);
    EXPECT_EQ(bytes.find("masterkey"), std::string::npos);
    EXPECT_EQ(bytes.find("COREPATH"), std::string::npos);
    // Finding the user name shows that a text is scrambled on its own, from the start of the key,
    // and that this kind of search does find a stored one. Otherwise the failed search for the
    // password below would prove little.
    EXPECT_NE(bytes.find(XorEncode(DefaultArchiveTextKey(), "SYSDBA")), std::string::npos);
    // Scrambling hides nothing from whoever knows the key: the password is not there at all.
    EXPECT_EQ(bytes.find(XorEncode(DefaultArchiveTextKey(), "masterkey")), std::string::npos);
}

TEST_F(ArchiveFormat, VersionBytesAreOnes) {
    WriteSample();
    auto bytes = ReadBytes(Archive);
    ASSERT_GT(bytes.size(), 16u);
    // The length 8 is given because the signature ends in a zero byte, at which a plain C string
    // would stop after 7.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("OVS QKP\0", 8));
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[9], 1);
    EXPECT_EQ(bytes[10], 1);
    EXPECT_EQ(bytes[11], 1);
}

TEST_F(ArchiveFormat, EveryChangedByteAfterThePrefixIsCaught) {
    Main.RevisionName = "r";
    Main.Comments = "c";
    WriteArchiveHeader(Main, Config);
    AddDirRecord("%COREPATH%\\d", Archive, rkCreateDir, 0, 0);
    AddFile(Source("f", "some data some data some data"), "%COREPATH%\\f", rkFile, Section(plFast));
    FinishArchive(Main);
    const auto good = ReadBytes(Archive);
    std::string damaged = Install.Path("damaged.qkp");
    for (size_t i = 16; i < good.size(); ++i) {
        // Low bit, high bit and all bits. XOR with a nonzero value always changes the byte, and a
        // CRC-32 catches any change confined to 32 neighbouring bits, so none of these can slip
        // through by chance.
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            auto bytes = good;
            bytes[i] ^= flip;
            WriteBytes(damaged, bytes);
            TBackupFileInfo info;
            EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(damaged, info); }),
                      OrvFormat(msg::BackupCorruptedFile, damaged))
                << "byte " << i;
        }
    }
    // A missing and an added byte.
    auto shorter = good;
    shorter.pop_back();
    WriteBytes(damaged, shorter);
    TBackupFileInfo info;
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(damaged, info); }), OrvFormat(msg::BackupCorruptedFile, damaged));
    auto longer = good;
    longer.push_back(0);
    WriteBytes(damaged, longer);
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(damaged, info); }), OrvFormat(msg::BackupCorruptedFile, damaged));
}

TEST_F(ArchiveFormat, SignatureIsCheckedFirstThenChecksumThenVersion) {
    WriteSample();
    auto good = ReadBytes(Archive);
    TBackupFileInfo info;

    auto bytes = good;
    bytes[0] = 'X';
    WriteBytes(Archive, bytes);
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(Archive, info); }), "Not valid Orvane backup file: " + Archive);

    // Wrong checksum and wrong version: the checksum is tested first.
    bytes = good;
    // Byte 9 lies before the part the checksum covers; byte 20, the low byte of Revision, lies
    // within it and breaks the checksum.
    bytes[9] = 2;
    bytes[20] ^= 1;
    WriteBytes(Archive, bytes);
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(Archive, info); }), "Backup file is corrupted: " + Archive);

    // Bytes 8 and 9 are the minor and the major version. They stand before offset 16, so the
    // checksum still holds and the version test is reached: major 2, major 0 and minor 2 are
    // refused.
    for (auto [offset, value] : std::vector<std::pair<int, uint8_t>>{{9, 2}, {9, 0}, {8, 2}}) {
        bytes = good;
        bytes[offset] = value;
        WriteBytes(Archive, bytes);
        EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(Archive, info); }), "Wrong backup file version: " + Archive)
            << offset;
    }
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(Install.Path("missing.qkp"), info); }),
              OrvFormat(msg::BackupNotExists, Install.Path("missing.qkp")));
}

TEST_F(ArchiveFormat, RecordVersionIsCheckedOnEveryCall) {
    WriteSample();
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    TArchivedFile rec;
    int64_t pos = in.Position();
    // The caller hands in the version, so it is tested anew with each record. The high byte is the
    // major number: 1.2, 2.1 and 0.1 are refused before the stream moves, which lets the valid
    // call below read the first record.
    for (uint16_t v : {uint16_t(0x0102), uint16_t(0x0201), uint16_t(0x0001)}) {
        EXPECT_EQ(ErrorOf([&] { ReadArchiveRecord(in, v, rec); }), "Wrong backed up file version: " + Archive);
        EXPECT_EQ(in.Position(), pos);  // nothing read
    }
    EXPECT_EQ(ErrorOf([&] { ReadArchiveRecord(in, 0x0101, rec); }), "");
}

TEST_F(ArchiveFormat, MinorVersionZeroTakesTextsAsStored) {
    WriteSample();
    auto bytes = ReadBytes(Archive);
    // Byte 8 is the minor version for the header's texts, byte 10 the one for the records' texts.
    // With both at 0 the reader skips the decoding and returns the scrambled bytes as they stand.
    bytes[8] = 0;
    bytes[10] = 0;  // outside the checksum: accepted
    WriteBytes(Archive, bytes);
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    EXPECT_EQ(info.ArchiveVersion, 0x0100);
    EXPECT_EQ(info.RevisionName, XorEncode(DefaultArchiveTextKey(), "Revision Seven"));
    TArchivedFile rec;
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.Name, XorEncode(DefaultArchiveTextKey(), "%COREPATH%\\cache"));
}

// Builds a minor-0 archive with plain texts by hand: it decodes to the same information.
TEST_F(ArchiveFormat, PlainMinorZeroArchiveDecodesLikeScrambledOne) {
    // Versions are stored low byte first, so 0, 1 reads as 0x0100. The last four zeros keep the
    // checksum's place until FixArchiveCrc fills it in.
    std::vector<uint8_t> b = {'O', 'V', 'S', ' ', 'Q', 'K', 'P', 0, 0, 1, 0, 1, 0, 0, 0, 0};
    std::vector<uint8_t> block(36, 0);
    PutLE32(block.data(), 7);
    PutLE32(block.data() + 4, 8);
    // These two lengths cut the joined text rnabc below into rn and abc; the text lengths left at
    // 0 take no bytes from it.
    PutLE32(block.data() + 24, 2);  // S3
    PutLE32(block.data() + 28, 3);  // S4
    b.insert(b.end(), block.begin(), block.end());
    for (char c : std::string("rnabc")) b.push_back(uint8_t(c));
    uint8_t fixed[30] = {};
    TArchiveFixedPart f;
    f.NameLength = 4;
    f.RecordKind = rkEmptyDir;
    f.Encode(fixed);
    b.insert(b.end(), fixed, fixed + 30);
    for (char c : std::string("\\dir")) b.push_back(uint8_t(c));
    FixArchiveCrc(b);
    WriteBytes(Archive, b);

    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    EXPECT_EQ(info.DbRevision, 7);
    EXPECT_EQ(info.Revision, 8);
    EXPECT_EQ(info.RevisionName, "rn");
    EXPECT_EQ(info.Comments, "abc");
    // The only record is a directory, hence 0, and the stream is back at that record for the read
    // below.
    EXPECT_EQ(CountArchiveFiles(in, info.RecordVersion), 0);
    TArchivedFile rec;
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.Name, "\\dir");
}

TEST_F(ArchiveFormat, RecordKindSevenNamesTheArchive) {
    // Kind 6 is the record list of a protected archive; the next one is unknown.
    WriteArchiveHeader(Main, Config);
    AddDirRecord("x", Archive, rkEmptyDir, 0, 0);
    FinishArchive(Main);
    auto bytes = ReadBytes(Archive);
    // The last record is 30 fixed bytes and the one-byte name x. With empty header texts the
    // archive has 16 + 36 + 30 + 1 = 83 bytes, so the record starts at 52.
    size_t recordStart = bytes.size() - 30 - 1;
    // Offset 21 of the fixed part holds the record kind.
    bytes[recordStart + 21] = 7;
    FixArchiveCrc(bytes);
    WriteBytes(Archive, bytes);
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    TArchivedFile rec;
    EXPECT_EQ(ErrorOf([&] { ReadArchiveRecord(in, info.RecordVersion, rec); }),
              OrvFormat(msg::UnknownHeaderType, Archive));
    in.SetPosition(recordStart);
    EXPECT_EQ(ErrorOf([&] { CountArchiveFiles(in, info.RecordVersion); }),
              OrvFormat(msg::UnknownHeaderType, Archive));
    EXPECT_EQ(in.Position(), int64_t(recordStart));  // put back also on failure
}

TEST_F(ArchiveFormat, LengthsBeyondTheFileFailBeforeAllocating) {
    WriteArchiveHeader(Main, Config);
    AddDirRecord("x", Archive, rkEmptyDir, 0, 0);
    FinishArchive(Main);
    auto bytes = ReadBytes(Archive);
    size_t recordStart = bytes.size() - 30 - 1;
    // A negative length names the archive, the record's place and the length.
    const std::string negative = "Backup file is corrupted: " + Archive + ": the record at byte " +
                                 std::to_string(recordStart) + " has a name length of ";
    // Taken as signed 32-bit numbers these are the largest length, the smallest, -1, and 2, which
    // is one byte more than the file still holds.
    for (const auto& [len, expected] : std::vector<std::pair<uint32_t, std::string>>{
             {0x7FFFFFFFu, OrvFormat(msg::UnexpectedEof, Archive)},
             {0x80000000u, negative + "-2147483648"},
             {0xFFFFFFFFu, negative + "-1"},
             {2u, OrvFormat(msg::UnexpectedEof, Archive)}}) {
        auto b = bytes;
        PutLE32(b.data() + recordStart + 12, len);
        FixArchiveCrc(b);
        WriteBytes(Archive, b);
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(in, info);
        TArchivedFile rec;
        EXPECT_EQ(ErrorOf([&] { ReadArchiveRecord(in, info.RecordVersion, rec); }), expected) << len;
    }
    // A header text length past the end.
    auto b = bytes;
    // The first 16 is the prefix, the second the offset inside the 36-byte block. The checksum is
    // redone because the corruption message would otherwise come before the one about the end of
    // the file.
    PutLE32(b.data() + 16 + 16, 0x7FFFFFF0u);
    FixArchiveCrc(b);
    WriteBytes(Archive, b);
    TBackupFileInfo info;
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(Archive, info); }), OrvFormat(msg::UnexpectedEof, Archive));
}

TEST_F(ArchiveFormat, HeaderOnlyArchiveHasNoRecords) {
    WriteArchiveHeader(Main, Config);
    FinishArchive(Main);
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    EXPECT_EQ(info.RevisionName, "");
    EXPECT_EQ(in.Position(), in.Size());
    EXPECT_EQ(CountArchiveFiles(in, info.RecordVersion), 0);
}

TEST_F(ArchiveFormat, UnfinishedArchiveIsCorrupted) {
    WriteArchiveHeader(Main, Config);
    AddDirRecord("x", Archive, rkEmptyDir, 0, 0);
    TBackupFileInfo info;
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(Archive, info); }), OrvFormat(msg::BackupCorruptedFile, Archive));
    // The size is filled in before the checksum test fails, so a caller has it even for a broken
    // archive.
    EXPECT_EQ(info.FileSize, Platform().FileSize(Archive));
}

TEST_F(ArchiveFormat, CrcBlockOfOneGivesTheSameChecksum) {
    WriteSample();
    auto a = ReadBytes(Archive);
    // FinishArchive runs a second time on the same file. Equal bytes mean that the result depends
    // neither on CrcBlock nor on the checksum already stored.
    Main.CrcBlock = 1;
    FinishArchive(Main);
    auto b = ReadBytes(Archive);
    EXPECT_EQ(a, b);
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    in.SetPosition(16);
    EXPECT_EQ(ComputeArchiveCrc(in, 7), int32_t(GetLE32(a.data() + 12)));
}

TEST_F(ArchiveFormat, HeaderKindOf) {
    EXPECT_EQ(HeaderKindOf(htFile, "f"), rkFile);
    EXPECT_EQ(HeaderKindOf(htQdb, "f"), rkDatabase);
    EXPECT_EQ(HeaderKindOf(htQmt, "f"), rkMemTable);
    EXPECT_EQ(ErrorOf([] { HeaderKindOf(3, "/x/y.qdb"); }), OrvFormat(msg::UnknownHeaderType, "/x/y.qdb"));
}

TEST_F(ArchiveFormat, TextKeyComesFromTheSettingsFileOnce) {
    EXPECT_EQ(DefaultArchiveTextKey(), "OrvSeek");
    EXPECT_EQ(ArchiveTextKey(), "OrvSeek");
    // The file is written after the key was first asked for, so the cached key still rules; the
    // next look at the file comes after ResetArchiveTextKey.
    WriteTextFile(Install.Home() + "/orvndbm.ini", "[main]\ntextkey=Other\n");
    EXPECT_EQ(ArchiveTextKey(), "OrvSeek");  // cached: read once per process
    ResetArchiveTextKey();
    EXPECT_EQ(ArchiveTextKey(), "Other");
    EXPECT_EQ(XorDecode("Other", XorEncode("Other", "some text")), "some text");
    EXPECT_NE(XorEncode("Other", "some text"), "some text");
}

} // namespace
