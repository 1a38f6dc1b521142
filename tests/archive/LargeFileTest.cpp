// A 3 GiB source (sparse, so it costs no disk) packs and unpacks in constant memory.
// Slow-ish: about 10 to 40 seconds at the "fast" level; named LargeFile so it can be
// filtered out with --gtest_filter=-LargeFile.*.
#include "ArchiveTestSupport.h"

#include "platform/TPlatform.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/resource.h>
#include <unistd.h>

namespace {

long MaxRssMiB() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

TEST(LargeFile, ThreeGiBSourcePacksAndUnpacksInConstantMemory) {
    TArchiveFixture f;
    const int64_t size = 3ll << 30;
    std::string src = f.Install.Path("big.bin");
    WriteTextFile(src, "start");
    ASSERT_EQ(truncate(src.c_str(), size), 0);

    long rssBefore = MaxRssMiB();
    WriteArchiveHeader(f.Main, f.Config);
    int64_t lastDone = 0;
    TPackProgressEvent progress = [&](int64_t done, int64_t total, bool&) {
        EXPECT_EQ(total, size);
        lastDone = done;
    };
    TArchiveFixedPart fixed = f.AddFile(src, "big", rkFile, f.Section(plFast), "", progress);
    FinishArchive(f.Main);
    EXPECT_EQ(lastDone, size);
    EXPECT_EQ(fixed.SourceSize, INT32_MAX);  // clamped; the packed data holds the 64-bit size
    EXPECT_LT(fixed.PackedSize, 4 << 20);

    TOVFileStream in(f.Archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    TArchivedFile rec;
    ReadArchiveRecord(in, info.RecordVersion, rec);
    // /dev/null as the destination: the test checks the checksum of every byte instead.
    TOVFileStream out("/dev/null", fmOpenWrite | fmShareDenyNone);
    int64_t unpacked = 0;
    TPackProgressEvent unpackProgress = [&](int64_t done, int64_t, bool&) { unpacked = done; };
    EXPECT_EQ(UnPackLZMA(in, out, rec.PackedSize, false, rec.SourceSize, unpackProgress, ""), rec.DataCrc);
    EXPECT_EQ(unpacked, size);
    long grown = MaxRssMiB() - rssBefore;
    EXPECT_LT(grown, 256) << "memory grew by " << grown << " MiB";
}

} // namespace
