/*
 * Reads a stored sample archive and checks each field and unpacked byte, then checks that a
 * damaged copy is refused. The summary comes first through ReadBackupFileInfo; the records are
 * then read from one open stream. The steps depend on their order, because each ReadArchiveRecord
 * continues where the previous read or unpack left that stream, and info.RecordVersion from the
 * header tells it how to read.
 */
#include "ArchiveTestSupport.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"

#include <gtest/gtest.h>

namespace {

std::string Sample(const char* name) { return std::string(ORVNDBM_SOURCE_DIR) + "/tests/data/archive/" + name; }

TEST(SampleArchive, VersionOnePointOneReadsBack) {
    TTestInstall install;
    TBackupFileInfo info;
    ReadBackupFileInfo(Sample("sample-v11.qkp"), info);
    EXPECT_EQ(info.DbRevision, 3);
    EXPECT_EQ(info.Revision, 250);
    EXPECT_EQ(info.RevisionName, "Sample 2.5");
    EXPECT_EQ(info.Comments, "sample archive");
    EXPECT_EQ(info.NextUpdateCheck, "20250101");

    TOVFileStream in(Sample("sample-v11.qkp"), fmOpenRead | fmShareDenyWrite);
    ReadArchiveHeader(in, info);
    // Five records are read below but the count is 3, so not every record counts. Counting must
    // also leave the stream where the first record can still be read.
    EXPECT_EQ(CountArchiveFiles(in, info.RecordVersion), 3);
    TArchivedFile rec;
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkEmptyDir);
    EXPECT_EQ(rec.Name, "%COREPATH%\\cache");
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkCreateDir);
    EXPECT_EQ(rec.Attributes, 16);
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.Name, "%COREPATH%\\hello.txt");
    EXPECT_EQ(rec.Comment, "greeting");
    std::string out = install.Path("out");
    EXPECT_EQ(UnpackTo(in, rec, out), rec.DataCrc);
    EXPECT_EQ(ReadTextFile(out), "Hello, archive!\n");
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.RecordKind, rkDatabase);
    EXPECT_EQ(rec.RestUserName, "SYSDBA");
    EXPECT_EQ(rec.RestPassword, "masterkey");
    EXPECT_EQ(rec.PageSize, 8192);
    EXPECT_EQ(UnpackTo(in, rec, out), rec.DataCrc);
    EXPECT_EQ(ReadTextFile(out), std::string(10000, 'D') + "end");
    ReadArchiveRecord(in, info.RecordVersion, rec);
    EXPECT_EQ(rec.Crypted, 1);
    // The failed attempt may move the stream, so the data's start is kept for the second try.
    int64_t data = in.Position();
    EXPECT_EQ(ErrorOf([&] { UnpackTo(in, rec, out, "wrong"); }), msg::InvalidPassword);
    in.SetPosition(data);
    EXPECT_EQ(UnpackTo(in, rec, out, "sample"), rec.DataCrc);
    // The same output path held 10003 bytes before; equality shows that no tail of them remains.
    EXPECT_EQ(ReadTextFile(out), "Hello, archive!\n");
}

TEST(SampleArchive, DamagedSampleIsCorrupted) {
    TTestInstall install;
    TBackupFileInfo info;
    const std::string damaged = Sample("sample-v11-damaged.qkp");
    EXPECT_EQ(ErrorOf([&] { ReadBackupFileInfo(damaged, info); }), OrvFormat(msg::BackupCorruptedFile, damaged));
}

} // namespace
