#include "ArchiveTestSupport.h"

#include "archive/TPackAhead.h"
#include "core/EOrvError.h"
#include "platform/TPlatform.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace {

class PackAhead : public ::testing::Test, public TArchiveFixture {
protected:
    // Starts packing path ahead as a run does: a small file has its turn (packed at it)
    // and path comes next. Whether a packing runs for path.
    bool StartOne(TPackAhead& ahead, const std::string& path, const TPackSettings& settings,
                  const std::string& password) {
        const std::string turn = Source("turn", "the file at its turn");
        ahead.Plan({turn, path}, settings, password);
        ahead.Turn(turn);
        return ahead.Holds(path);
    }
    void SetUp() override {
        if (UsableProcessors() < 2) GTEST_SKIP() << "one processor: nothing is packed ahead";
    }
    struct TRecordAt {
        TArchivedFile Rec;
        int64_t DataOffset = 0;
        std::vector<uint8_t> Data;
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
            r.Data.resize(size_t(r.Rec.PackedSize));
            if (r.Rec.PackedSize > 0) in.ReadExact(r.Data.data(), r.Rec.PackedSize);
            if (r.Rec.RecordKind != rkManifest) list.push_back(r);
        }
        return list;
    }
};

} // namespace

// The record of a file packed ahead is the record the writer makes of the file at its turn:
// the same packed bytes (encrypted data differs only in its random stream header, so it is
// unpacked instead), checksum, sizes, attributes and date.
TEST_F(PackAhead, TheRecordIsTheOneThePackingAtItsTurnMakes) {
    struct TCase {
        const char* Name;
        std::string Content;
        uint8_t Level;
        std::string Password;
    };
    const TCase cases[] = {
        {"empty", "", plNormal, ""},
        {"a line", "a b c\n", plFast, ""},
        {"text at normal", RandomText(300000, 3).substr(0, 1000) + std::string(200000, 'x'), plNormal, ""},
        {"incompressible, one block at fast", RandomText(900 << 10, 7), plFast, ""},
        {"random at normal", RandomText(1 << 20, 9), plNormal, ""},
        {"encrypted", RandomText(1500 << 10, 11), plNormal, "secret"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string source = Source("s", c.Content);
        const TSectionParams section = Section(c.Level);
        const TPackSettings settings = PackSettingsOf(c.Level, source);
        WriteArchiveHeader(Main, Config);
        // The first record derives the archive's key, as in a run.
        AddFile(source, "s", rkFile, section, c.Password);
        TPackAhead ahead(Main.OutFile);
        ASSERT_TRUE(StartOne(ahead, source, settings, c.Password));
        std::vector<uint8_t> packed;
        TPackResult result;
        int64_t lastDone = -1, lastTotal = -1;
        TPackProgressEvent progress = [&](int64_t done, int64_t total, bool&) {
            lastDone = done;
            lastTotal = total;
        };
        ASSERT_TRUE(ahead.Take(source, settings, c.Password, progress, packed, result));
        EXPECT_FALSE(ahead.Holds(source));
        TArchiveFixedPart fixed;
        fixed.RecordKind = rkFile;
        AddPackedFileToArchive(source, "s", fixed, TDbExtra{}, Main, section, packed, result, progress);
        EXPECT_EQ(lastDone, int64_t(c.Content.size()));
        EXPECT_EQ(lastTotal, int64_t(c.Content.size()));
        FinishArchive(Main);
        auto recs = Records();
        ASSERT_EQ(recs.size(), 2u);
        const TArchivedFile &a = recs[0].Rec, &b = recs[1].Rec;
        EXPECT_EQ(a.Name, b.Name);
        EXPECT_EQ(a.DataCrc, b.DataCrc);
        EXPECT_EQ(a.SourceSize, b.SourceSize);
        EXPECT_EQ(a.Attributes, b.Attributes);
        EXPECT_EQ(a.FileDate, b.FileDate);
        EXPECT_EQ(a.Crypted, b.Crypted);
        if (c.Password.empty()) {
            EXPECT_EQ(a.PackedSize, b.PackedSize);
            EXPECT_TRUE(recs[0].Data == recs[1].Data) << "the packed bytes differ";
        } else {
            TOVFileStream in(Archive, fmOpenRead | fmShareDenyWrite);
            in.SetPosition(recs[1].DataOffset);
            EXPECT_EQ(UnpackTo(in, b, Install.Path("out"), c.Password), b.DataCrc);
            EXPECT_EQ(ReadTextFile(Install.Path("out")), c.Content);
        }
    }
}

// Take hands out nothing for a file that changed or went away since it was read, that was
// never started, or that is asked for with other settings or another password: the caller
// then packs the file at its turn. Start leaves what does not suit to its turn.
TEST_F(PackAhead, OnlyAnUnchangedFileIsHandedOut) {
    const TPackSettings normal = constPackSettingsNormal;
    const std::string text = std::string(100000, 'a') + "end";
    std::vector<uint8_t> packed;
    TPackResult result;
    auto take = [&](TPackAhead& ahead, const std::string& path, const TPackSettings& s = constPackSettingsNormal,
                    const std::string& password = "") {
        return ahead.Take(path, s, password, nullptr, packed, result);
    };
    WriteArchiveHeader(Main, Config);
    TPackAhead ahead(Main.OutFile);

    EXPECT_FALSE(take(ahead, Source("never", text))) << "never started";

    struct TCase {
        const char* Name;
        std::function<void(const std::string&)> Change;
        bool Handed;
    };
    const TCase cases[] = {
        {"unchanged", [](const std::string&) {}, true},
        {"rewritten with other bytes", [](const std::string& p) { WriteTextFile(p, "other"); }, false},
        {"another modification time",
         [](const std::string& p) {
             auto t = Platform().GetTimes(p);
             t->ModifyNs += 1000000000;
             Platform().SetTimes(p, *t);
         },
         false},
        {"other bytes of the same size, the modification time set back",
         [&](const std::string& p) {
             auto t = Platform().GetTimes(p);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::string other = text;
             other[0] = 'b';
             WriteTextFile(p, other);
             Platform().SetTimes(p, *t);
         },
         false},
        {"replaced by another file of the same size",
         [&](const std::string& p) {
             WriteTextFile(p + ".new", text);
             Platform().MoveFile(p + ".new", p);
         },
         false},
        {"deleted", [](const std::string& p) { Platform().DeleteFile(p); }, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Source("f", text);
        ASSERT_TRUE(StartOne(ahead, path, normal, ""));
        c.Change(path);
        EXPECT_EQ(take(ahead, path), c.Handed);
        EXPECT_FALSE(ahead.Holds(path));
        if (c.Handed) {
            EXPECT_EQ(result.SourceSize, int32_t(text.size()));
            EXPECT_EQ(result.Crypted, 0);
        }
    }

    const std::string path = Source("g", text);
    ASSERT_TRUE(StartOne(ahead, path, normal, ""));
    EXPECT_FALSE(take(ahead, path, constPackSettingsFast)) << "other settings";
    ASSERT_TRUE(StartOne(ahead, path, normal, ""));
    EXPECT_FALSE(take(ahead, path, normal, "secret")) << "another password";

    // Data of more than one block keeps every processor busy by itself; encrypted data
    // waits for the archive's key, which the first record at its turn derives.
    EXPECT_FALSE(StartOne(ahead, Source("large", RandomText(3 << 20, 4)), constPackSettingsFast, ""));
    EXPECT_FALSE(StartOne(ahead, path, normal, "secret"));
    EXPECT_FALSE(StartOne(ahead, Install.Path("missing"), normal, ""));
    EXPECT_EQ(ahead.Running(), 0u);
}

// A stop while packings run (an error or an abort of the run unwinds past the object) ends
// them: no thread is left behind, and an abort asked for while a record waits for its
// packing stops the wait with "Aborted by user".
TEST_F(PackAhead, AStopLeavesNoThreadBehind) {
    const int before = ThreadCount();
    const std::string data = RandomText(12 << 20, 8); // seconds of packing at "normal"
    WriteArchiveHeader(Main, Config);
    {
        TPackAhead ahead(Main.OutFile);
        ASSERT_TRUE(StartOne(ahead, Source("a", data), constPackSettingsNormal, ""));
        EXPECT_GT(ThreadCount(), before);
    }
    EXPECT_EQ(ThreadCount(), before);
    {
        TPackAhead ahead(Main.OutFile);
        const std::string path = Source("c", data);
        ASSERT_TRUE(StartOne(ahead, path, constPackSettingsNormal, ""));
        int calls = 0;
        TPackProgressEvent abortSoon = [&](int64_t, int64_t, bool& abort) { abort = ++calls >= 2; };
        std::vector<uint8_t> packed;
        TPackResult result;
        EXPECT_EQ(ErrorOf([&] { ahead.Take(path, constPackSettingsNormal, "", abortSoon, packed, result); }),
                  "Aborted by user");
        EXPECT_TRUE(packed.empty());
    }
    EXPECT_EQ(ThreadCount(), before);
}

// A packing thread never takes a stop signal: it must reach the thread that runs the backup
// (or wait for it while a database worker runs), never a handler the engine has in place
// for a moment while only a helper would take it.
TEST_F(PackAhead, APackingThreadLeavesStopSignalsToTheRun) {
    const auto before = ThreadsTakingSignal(SIGTERM);
    const std::string source = Source("s", RandomText(4 << 20, 5));
    const TPackSettings settings = PackSettingsOf(plNormal, source);
    TPackAhead ahead(Main.OutFile);
    ASSERT_TRUE(StartOne(ahead, source, settings, ""));
    // Until the packing ends, no thread but those before may take the signal; a packing
    // thread blocks it first thing, so one that still takes it a while later never will.
    std::vector<std::string> taking;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (ahead.Running() > 0 && std::chrono::steady_clock::now() < until) {
        taking.clear();
        for (const auto& tid : ThreadsTakingSignal(SIGTERM))
            if (std::find(before.begin(), before.end(), tid) == before.end()) taking.push_back(tid);
        if (taking.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(taking.empty()) << "thread " << taking.front() << " takes SIGTERM";
    std::vector<uint8_t> packed;
    TPackResult result;
    EXPECT_TRUE(ahead.Take(source, settings, "", {}, packed, result));
}
