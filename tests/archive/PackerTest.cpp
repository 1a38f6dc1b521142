#include "ArchiveTestSupport.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "platform/TPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

class Packer : public ::testing::Test, public TArchiveFixture {
protected:
    struct TRecordAt {
        TArchivedFile Rec;
        int64_t DataOffset = 0;
    };
    std::vector<TRecordAt> Records() {
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(in, info);
        std::vector<TRecordAt> list;
        while (in.Position() < in.Size()) {
            TRecordAt r;
            ReadArchiveRecord(in, info.RecordVersion, r.Rec);
            r.DataOffset = in.Position();
            in.Seek(r.Rec.PackedSize, 1);
            // The record list of a protected archive is no stored file.
            if (r.Rec.RecordKind != rkManifest) list.push_back(r);
        }
        return list;
    }
    // Unpacks a record of the (possibly damaged) bytes; returns the error text.
    std::string UnpackError(const std::vector<uint8_t>& bytes, const TRecordAt& r, const std::string& password,
                            int64_t packedSize = -1) {
        std::string damaged = Install.Path("damaged.qkp");
        WriteBytes(damaged, bytes);
        TOVFileStream in(damaged, fmOpenRead | fmShareDenyWrite);
        in.SetPosition(r.DataOffset);
        std::string out = Install.Path("out");
        TOVFileStream dest(out, fmCreate);
        std::string e = ErrorOf([&] {
            UnPackLZMA(in, dest, packedSize < 0 ? r.Rec.PackedSize : packedSize, r.Rec.Crypted, r.Rec.SourceSize,
                       nullptr, password);
        });
        EXPECT_EQ(dest.Size(), 0) << "bytes reached the destination: " << e;
        return e;
    }
    std::string Data = RandomText(3 << 20, 5);  // incompressible: four encrypted chunks
};

TEST_F(Packer, RightPasswordRoundTrips) {
    WriteArchiveHeader(Main, Config);
    AddFile(Source("s", Data), "s", rkFile, Section(plFast), "secret");
    AddFile(Source("e", ""), "e", rkFile, Section(plFast), "secret");
    FinishArchive(Main);
    auto recs = Records();
    ASSERT_EQ(recs.size(), 2u);
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].Rec.Crypted, 1);
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        in.SetPosition(recs[i].DataOffset);
        EXPECT_EQ(UnpackTo(in, recs[i].Rec, Install.Path("out"), "secret"), recs[i].Rec.DataCrc);
        EXPECT_EQ(ReadTextFile(Install.Path("out")), i == 0 ? Data : "");
    }
    // The password request form.
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    in.SetPosition(recs[0].DataOffset);
    TOVFileStream out(Install.Path("out2"), fmCreate);
    int asked = 0;
    TPasswordRequestEvent ask = [&](std::string& pw, bool& proceed) {
        ++asked;
        pw = "secret";
        proceed = true;
    };
    EXPECT_EQ(UnPackLZMA(in, out, recs[0].Rec.PackedSize, true, recs[0].Rec.SourceSize, nullptr, ask),
              recs[0].Rec.DataCrc);
    EXPECT_EQ(asked, 1);
}

TEST_F(Packer, WrongPasswordDamageAndTruncationFailClearly) {
    WriteArchiveHeader(Main, Config);
    AddFile(Source("s", Data), "s", rkFile, Section(plFast), "secret");
    FinishArchive(Main);
    auto recs = Records();
    auto good = ReadBytes(Archive);
    const TRecordAt& r = recs[0];

    EXPECT_EQ(UnpackError(good, r, "wrong"), msg::InvalidPassword);
    EXPECT_EQ(UnpackError(good, r, ""), msg::InvalidPassword);

    // A flipped bit anywhere in the chunks (prefix 16 + crypt header 64 before them).
    for (int64_t at : {int64_t(80), int64_t(84), int64_t(1000), int64_t(r.Rec.PackedSize / 2),
                       int64_t(r.Rec.PackedSize - 1)}) {
        auto bytes = good;
        bytes[size_t(r.DataOffset + at)] ^= 0x10;
        EXPECT_EQ(UnpackError(bytes, r, "secret"), msg::BackupCorrupted) << at;
    }
    // A flipped bit in the plain prefix (source size) is caught by the first chunk too.
    auto bytes = good;
    bytes[size_t(r.DataOffset + 15)] ^= 0x01;
    EXPECT_EQ(UnpackError(bytes, r, "secret"), msg::BackupCorrupted);

    // Truncated: one byte less, and one whole chunk less.
    EXPECT_EQ(UnpackError(good, r, "secret", r.Rec.PackedSize - 1), msg::BackupCorrupted);
    const int64_t chunk = 4 + (1 << 20) + 17;
    EXPECT_EQ(UnpackError(good, r, "secret", r.Rec.PackedSize - (r.Rec.PackedSize - 80) % chunk),
              msg::BackupCorrupted);

    // Reordered: the first two full chunks swapped.
    bytes = good;
    auto first = bytes.begin() + r.DataOffset + 80;
    std::swap_ranges(first, first + chunk, first + chunk);
    EXPECT_EQ(UnpackError(bytes, r, "secret"), msg::BackupCorrupted);

    // Declared as not encrypted / as encrypted when it is not.
    TRecordAt plain = r;
    plain.Rec.Crypted = 0;
    EXPECT_EQ(UnpackError(good, plain, ""), msg::BackupCorrupted);
}

TEST_F(Packer, DamagedPlainDataFails) {
    WriteArchiveHeader(Main, Config);
    AddFile(Source("s", std::string(100000, 'q')), "s", rkFile, Section(plNormal));
    FinishArchive(Main);
    auto recs = Records();
    auto good = ReadBytes(Archive);
    const TRecordAt& r = recs[0];
    auto bytes = good;
    bytes[size_t(r.DataOffset + 2)] ^= 1;  // magic
    EXPECT_EQ(UnpackError(bytes, r, ""), msg::BackupCorrupted);
    TRecordAt wrongSize = r;
    wrongSize.Rec.SourceSize += 1;
    EXPECT_EQ(UnpackError(good, wrongSize, ""), msg::BackupCorrupted);
    TRecordAt crypted = r;
    crypted.Rec.Crypted = 1;
    EXPECT_EQ(UnpackError(good, crypted, "x"), msg::BackupCorrupted);
}

TEST_F(Packer, KeyIsDerivedOncePerArchiveAndPassword) {
    ClearPackKeyCache();
    int64_t before = PackKeyDerivationCount();
    WriteArchiveHeader(Main, Config);
    for (int i = 0; i < 4; ++i)
        AddFile(Source("f" + std::to_string(i), RandomText(10000, i)), "f", rkFile, Section(), "pw");
    FinishArchive(Main);
    EXPECT_EQ(PackKeyDerivationCount() - before, 1);

    // Reading all of them back needs no new derivation (same salt and password) ...
    auto recs = Records();
    for (auto& r : recs) {
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        in.SetPosition(r.DataOffset);
        EXPECT_EQ(UnpackTo(in, r.Rec, Install.Path("out"), "pw"), r.Rec.DataCrc);
    }
    EXPECT_EQ(PackKeyDerivationCount() - before, 1);
    // ... and in a fresh process (cache cleared) one for the whole archive.
    ClearPackKeyCache();
    for (auto& r : recs) {
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        in.SetPosition(r.DataOffset);
        EXPECT_EQ(UnpackTo(in, r.Rec, Install.Path("out"), "pw"), r.Rec.DataCrc);
    }
    EXPECT_EQ(PackKeyDerivationCount() - before, 2);

    // A new archive of the same path draws a new salt.
    WriteArchiveHeader(Main, Config);
    AddFile(Source("g", "x"), "g", rkFile, Section(), "pw");
    AddFile(Source("h", "y"), "h", rkFile, Section(), "pw");
    EXPECT_EQ(PackKeyDerivationCount() - before, 3);
}

TEST_F(Packer, EveryDistinctKeyIsDerivedOnce) {
    // A salt of its own for every file, as an archive put together from many would have:
    // reading it twice costs one derivation per salt, however many there are.
    WriteArchiveHeader(Main, Config);
    const int files = 20;
    for (int i = 0; i < files; ++i) {
        ResetCryptSession(Archive);
        AddFile(Source("f" + std::to_string(i), RandomText(100, uint32_t(i))), "f", rkFile, Section(), "pw");
    }
    ResetCryptSession(Archive);
    FinishArchive(Main);
    auto recs = Records();
    ASSERT_EQ(recs.size(), size_t(files));
    ClearPackKeyCache();
    const int64_t before = PackKeyDerivationCount();
    for (int pass = 0; pass < 2; ++pass)
        for (auto& r : recs) {
            TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
            in.SetPosition(r.DataOffset);
            EXPECT_EQ(UnpackTo(in, r.Rec, Install.Path("out"), "pw"), r.Rec.DataCrc);
        }
    EXPECT_EQ(PackKeyDerivationCount() - before, files);
}

TEST_F(Packer, PasswordRequestDeclinedIsAnAbort) {
    WriteArchiveHeader(Main, Config);
    AddFile(Source("s", "abc"), "s", rkFile, Section(), "pw");
    FinishArchive(Main);
    auto recs = Records();
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    in.SetPosition(recs[0].DataOffset);
    TOVFileStream out(Install.Path("out"), fmCreate);
    TPasswordRequestEvent decline = [](std::string&, bool& proceed) { proceed = false; };
    EXPECT_EQ(ErrorOf([&] {
                  UnPackLZMA(in, out, recs[0].Rec.PackedSize, true, recs[0].Rec.SourceSize, nullptr, decline);
              }),
              msg::AbortedByUser);
}

TEST_F(Packer, UnpackProgressCanAbort) {
    WriteArchiveHeader(Main, Config);
    AddFile(Source("s", RandomText(4 << 20, 1)), "s", rkFile, Section());
    FinishArchive(Main);
    auto recs = Records();
    TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
    in.SetPosition(recs[0].DataOffset);
    TOVFileStream out(Install.Path("out"), fmCreate);
    int64_t last = -1;
    TPackProgressEvent progress = [&](int64_t done, int64_t total, bool& abort) {
        EXPECT_EQ(total, 4 << 20);
        EXPECT_GE(done, last);
        last = done;
        if (done >= (2 << 20)) abort = true;
    };
    EXPECT_EQ(ErrorOf([&] {
                  UnPackLZMA(in, out, recs[0].Rec.PackedSize, false, recs[0].Rec.SourceSize, progress, "");
              }),
              msg::AbortedByUser);
}

} // namespace

// Data of unknown length (a backup streamed from the database server) packed from a source
// that gives it in uneven pieces: the record holds the same size and checksum as the file's
// record and unpacks to the same bytes, plain and encrypted (several encrypted chunks held
// until the size is known), empty too. Encrypted chunks past the memory limit wait in the
// archive itself and read the same. A source that fails half-way cuts the archive back,
// held chunks included.
TEST_F(Packer, AStreamOfUnknownLengthPacksLikeAFile) {
    constexpr size_t Default = size_t(-2);
    struct TCase {
        const char* Name;
        std::string Content;
        std::string Password;
        size_t HoldLimit;
    };
    const TCase cases[] = {
        {"large plain", Data, "", Default},
        {"large encrypted", Data, "secret", Default},
        {"large encrypted, held in the archive", Data, "secret", 0},
        {"large encrypted, held in memory, then in the archive", Data, "secret", 1u << 20},
        {"small plain", "a b c\n", "", Default},
        {"small encrypted", "a b c\n", "secret", Default},
        {"small encrypted, nothing to hold", "a b c\n", "secret", 0},
        {"empty plain", "", "", Default},
        {"empty encrypted", "", "secret", Default},
    };
    // Bytes of the packed data's prefix and crypt header, and of one full encrypted chunk.
    constexpr int64_t HeaderBytes = 16 + 64, ChunkBytes = 4 + (1 << 20) + 17;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t limitBefore = c.HoldLimit == Default ? 0 : SetPackHoldLimit(c.HoldLimit);
        const int64_t heldBefore = PackHeldChunksWritten();
        WriteArchiveHeader(Main, Config);
        TArchiveFixedPart fromFile = AddFile(Source("s", c.Content), "s", rkFile, Section(plNormal), c.Password);
        size_t at = 0, calls = 0;
        TPackSource source = [&](uint8_t* buffer, size_t n) {
            size_t take = std::min({n, c.Content.size() - at, size_t(1 + (calls++ * 7919) % 70000)});
            memcpy(buffer, c.Content.data() + at, take);
            at += take;
            return take;
        };
        TArchiveFixedPart streamed;
        streamed.RecordKind = rkFile;
        AddStreamToArchive(source, 1000, "stream", "t", streamed, TDbExtra{}, Main, Section(plNormal), c.Password,
                           nullptr);
        if (c.HoldLimit != Default) SetPackHoldLimit(limitBefore);
        FinishArchive(Main);
        EXPECT_EQ(streamed.DataCrc, fromFile.DataCrc);
        EXPECT_EQ(streamed.SourceSize, fromFile.SourceSize);
        EXPECT_EQ(streamed.Crypted, fromFile.Crypted);
        auto recs = Records();
        ASSERT_EQ(recs.size(), 2u);
        // Every full chunk waits in the archive once the memory limit is passed; the last
        // chunk never does.
        const int64_t fullChunks = c.Password.empty() ? 0 : (recs[1].Rec.PackedSize - HeaderBytes) / ChunkBytes;
        const int64_t inMemory = c.HoldLimit == Default ? fullChunks : int64_t(c.HoldLimit >> 20);
        EXPECT_EQ(PackHeldChunksWritten() - heldBefore, fullChunks > inMemory ? fullChunks : 0);
        TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
        in.SetPosition(recs[1].DataOffset);
        EXPECT_EQ(UnpackTo(in, recs[1].Rec, Install.Path("out"), c.Password), fromFile.DataCrc);
        EXPECT_EQ(ReadTextFile(Install.Path("out")), c.Content);
    }
    EXPECT_GT(int64_t(Data.size()), 2 * ChunkBytes);

    for (size_t limit : {size_t(16) << 20, size_t(0)}) {
        SCOPED_TRACE(limit);
        WriteArchiveHeader(Main, Config);
        const int64_t before = int64_t(ReadBytes(Archive).size());
        const int64_t heldBefore = PackHeldChunksWritten();
        const size_t limitBefore = SetPackHoldLimit(limit);
        size_t given = 0;
        TPackSource failing = [&](uint8_t* buffer, size_t n) -> size_t {
            if (given > Data.size() - (256u << 10)) throw EOrvError("the server went away");
            size_t take = std::min<size_t>(n, 65536);
            memcpy(buffer, Data.data() + given, take);
            given += take;
            return take;
        };
        TArchiveFixedPart fixed;
        fixed.RecordKind = rkFile;
        EXPECT_EQ(ErrorOf([&] {
                      AddStreamToArchive(failing, 0, "stream", "t", fixed, TDbExtra{}, Main, Section(plNormal),
                                         "secret", nullptr);
                  }),
                  "the server went away");
        SetPackHoldLimit(limitBefore);
        EXPECT_EQ(int64_t(ReadBytes(Archive).size()), before);
        if (limit == 0) EXPECT_GE(PackHeldChunksWritten() - heldBefore, 2);
    }
}

// The encoder takes one thread per processor, fewer when their memory would pass the
// budget (a quarter of the machine's memory): at "normal" each thread needs some 280 MiB,
// so a machine with many processors would otherwise spend gigabytes. Data of one block
// gets no threads at all.
TEST(PackerThreads, TheEncoderThreadsStayWithinTheMemoryBudget) {
    constexpr uint64_t MiB = 1 << 20;
    constexpr int64_t Large = int64_t(1) << 30;
    TPackSettings normal16 = constPackSettingsNormal, fast8 = constPackSettingsFast, ultra4 = constPackSettingsUltra;
    normal16.Threads = 16;
    fast8.Threads = 8;
    ultra4.Threads = 4;
    struct TCase {
        const char* Name;
        TPackSettings Settings;
        int64_t Count;
        uint64_t Budget;
        uint32_t Threads;
    };
    const TCase cases[] = {
        {"normal, no bound", normal16, Large, 0, 16},
        {"normal, a large budget", normal16, Large, uint64_t(1) << 40, 16},
        {"normal, room for two", normal16, Large, 600 * MiB, 2},
        {"normal, room for one", normal16, Large, 300 * MiB, 1},
        {"normal, less than one needs", normal16, Large, 1, 1},
        {"normal, one block of data", normal16, 1 * MiB, 1, 0},
        {"fast, small threads", fast8, Large, 600 * MiB, 8},
        {"ultra, room for one", ultra4, Large, 2000 * MiB, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        uint64_t memory = 0;
        EXPECT_EQ(PackEncoderThreads(c.Settings, c.Count, c.Budget, &memory), c.Threads);
        // The estimate is of the encoder actually chosen: within the budget once there are
        // threads to take away.
        EXPECT_GT(memory, 0u);
        if (c.Threads > 1 && c.Budget) EXPECT_LE(memory, c.Budget);
    }
}
