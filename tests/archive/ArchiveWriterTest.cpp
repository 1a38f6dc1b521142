/*
 * Checks that a record is added whole or not at all. The tests for an abort, a read error and an
 * unknown pack level first write a header and two records, let the third fail and compare the
 * archive's size with the size before. Further tests cover a record's exact size, the pack levels
 * and files that cannot be opened.
 */
#include "ArchiveTestSupport.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"

#include <gtest/gtest.h>

namespace {

class ArchiveWriter : public ::testing::Test, public TArchiveFixture {
protected:
    // Header and two file records; returns the archive's size afterwards.
    int64_t WriteTwo() {
        WriteArchiveHeader(Main, Config);
        AddFile(Source("one", RandomText(3000, 1)), "one", rkFile, Section());
        AddFile(Source("two", std::string(100000, 'b')), "two", rkFile, Section());
        return Platform().FileSize(Archive);
    }
    // After FinishArchive: the archive reads back with exactly these names.
    std::vector<std::string> Names() {
        FinishArchive(Main);
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(in, info);
        std::vector<std::string> names;
        TArchivedFile rec;
        while (in.Position() < in.Size()) {
            ReadArchiveRecord(in, info.RecordVersion, rec);
            names.push_back(rec.Name);
            // Skips the packed data from the current position, where ReadArchiveRecord stopped;
            // otherwise the next record would be read out of packed bytes.
            in.Seek(rec.PackedSize, 1);
        }
        return names;
    }
};

TEST_F(ArchiveWriter, AbortOnTheThirdFileLeavesHeaderAndTwoRecords) {
    int64_t size = WriteTwo();
    // The source has to be large enough for a third progress call; with fewer calls abort would
    // never be set and the file would be added.
    std::string third = Source("three", RandomText(5 << 20, 3));
    int calls = 0;
    TPackProgressEvent progress = [&](int64_t done, int64_t total, bool& abort) {
        EXPECT_EQ(total, 5 << 20);
        if (++calls == 3) abort = true;
    };
    EXPECT_EQ(ErrorOf([&] { AddFile(third, "three", rkFile, Section(), "", progress); }), msg::AbortedByUser);
    EXPECT_EQ(Platform().FileSize(Archive), size);
    EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ArchiveWriter, ReadFailureOnTheThirdFileLeavesHeaderAndTwoRecords) {
    int64_t size = WriteTwo();
    std::string third = Source("three", RandomText(3 << 20, 3));
    TFaultPlatform fault(Platform());
    // The source is written before the fault is in place. ErrorOf hands the error back as text, so
    // the old platform is restored on failure too.
    TPlatform* old = SetPlatform(&fault);
    fault.FailAt(TFaultPlatform::Read, 2);  // the second block of the source
    std::string e = ErrorOf([&] { AddFile(third, "three", rkFile, Section()); });
    SetPlatform(old);
    // rfind with position 0 tests for a prefix; what follows it is left open.
    EXPECT_EQ(e.rfind(OrvFormat("Error reading from file %s. ", third), 0), 0u) << e;
    EXPECT_EQ(Platform().FileSize(Archive), size);
    EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ArchiveWriter, UnknownPackLevelWritesNothing) {
    int64_t size = WriteTwo();
    std::string third = Source("three", "x");
    EXPECT_EQ(ErrorOf([&] { AddFile(third, "three", rkFile, Section(5)); }),
              OrvFormat(msg::UnknownPackLevel, third));
    EXPECT_EQ(Platform().FileSize(Archive), size);
}

TEST_F(ArchiveWriter, PlainFileRecordHasNoDatabaseExtra) {
    WriteArchiveHeader(Main, Config);
    TSectionParams s = Section();
    s.RestUserName = "SYSDBA";
    s.RestPassword = "pw";
    // The section's restore name and password have no place in a plain file's record, and the sum
    // below leaves no room for them.
    TArchiveFixedPart f = AddFile(Source("p", "data"), "p", rkFile, s);
    FinishArchive(Main);
    // header 16 + 36, fixed 30 + name 1, comment 0, packed data.
    EXPECT_EQ(Platform().FileSize(Archive), 16 + 36 + 30 + 1 + f.PackedSize);
}

TEST_F(ArchiveWriter, MissingSourceRaisesTheStreamMessage) {
    WriteArchiveHeader(Main, Config);
    std::string missing = Install.Path("nothing");
    std::string e = ErrorOf([&] { AddFile(missing, "n", rkFile, Section()); });
    EXPECT_EQ(e.rfind(OrvFormat("Error opening file %s. ", missing), 0), 0u) << e;
}

TEST_F(ArchiveWriter, EveryPackLevelRoundTrips) {
    WriteArchiveHeader(Main, Config);
    // 701000 bytes, 500000 of them one repeated letter, so each level can be held to less than
    // 300000.
    std::string data = RandomText(200000, 9) + std::string(500000, 'z') + RandomText(1000, 1);
    std::string src = Source("src", data);
    for (uint8_t level = plFast; level <= plDev; ++level) AddFile(src, "f" + std::to_string(level), rkFile, Section(level));
    FinishArchive(Main);
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    TArchivedFile rec;
    for (int level = plFast; level <= plDev; ++level) {
        ReadArchiveRecord(in, info.RecordVersion, rec);
        EXPECT_LT(rec.PackedSize, 300000);
        EXPECT_EQ(UnpackTo(in, rec, Install.Path("out")), rec.DataCrc);
        EXPECT_EQ(ReadTextFile(Install.Path("out")), data) << level;
    }
}

TEST_F(ArchiveWriter, ArchiveIsExclusiveWhileAStepHoldsIt) {
    WriteArchiveHeader(Main, Config);
    // The reader denies others write access while it is open, and adding a record has to open the
    // archive for writing.
    TOVFileStream reader(Archive, fmOpenRead | fmShareDenyWrite);
    std::string e = ErrorOf([&] { AddDirRecord("d", Archive, rkEmptyDir, 0, 0); });
    EXPECT_EQ(e.rfind(OrvFormat("Error opening file %s. ", Archive), 0), 0u) << e;
}

} // namespace
