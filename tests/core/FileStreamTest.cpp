#include "core/EOrvError.h"
#include "core/TOVFileStream.h"
#include "platform/TFaultPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include "support/ErrorOf.h"

namespace {
} // namespace

TEST(TOVFileStream, MessagesNameTheFileAndTheReason) {
    TTestInstall inst;
    std::string missing = inst.Path("missing.qkp");
    EXPECT_EQ(ErrorOf([&] { TOVFileStream s(missing, fmOpenRead | fmShareDenyWrite); }),
              "Error opening file " + missing + ". No such file or directory");
    std::string inFolderThatIsAFile = inst.Path("file/x");
    WriteTextFile(inst.Path("file"), "");
    EXPECT_EQ(ErrorOf([&] { TOVFileStream s(inFolderThatIsAFile, fmCreate); }),
              "Error creating file " + inFolderThatIsAFile + ". Not a directory");

    std::string f = inst.Path("f.bin");
    WriteTextFile(f, "abc");
    TOVFileStream s(f, fmOpenRead | fmShareDenyWrite);
    char buf[8];
    EXPECT_EQ(s.Read(buf, 8), 3);
    EXPECT_EQ(s.Read(buf, 8), 0);
    s.SetPosition(1);
    EXPECT_EQ(ErrorOf([&] { s.ReadExact(buf, 3); }), "Unexpected end of file " + f);
}

TEST(TOVFileStream, CreateEmptiesAndSetSizeMovesThePosition) {
    TTestInstall inst;
    std::string f = inst.Path("f.bin");
    WriteTextFile(f, "old content");
    {
        TOVFileStream s(f, fmCreate);
    }
    EXPECT_EQ(ReadTextFile(f), "");
    TOVFileStream s(f, fmOpenReadWrite | fmShareExclusive);
    s.WriteExact("0123456789", 10);
    s.SetSize(4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(s.Size(), 4);
    // Positions beyond 4 GiB work (a sparse file).
    const int64_t far = (int64_t(5) << 30) + 7;
    s.Seek(far, 0);
    s.WriteExact("z", 1);
    EXPECT_EQ(s.Size(), far + 1);
}

TEST(TOVFileStream, SharingModes) {
    TTestInstall inst;
    std::string f = inst.Path("a.qkp");
    WriteTextFile(f, "data");
    {
        TOVFileStream reader(f, fmOpenRead | fmShareDenyWrite);
        TOVFileStream secondReader(f, fmOpenRead | fmShareDenyWrite); // readers share
        std::string e = ErrorOf([&] { TOVFileStream w(f, fmOpenReadWrite | fmShareExclusive); });
        EXPECT_EQ(e.rfind("Error opening file " + f + ". ", 0), 0u) << e;
    }
    TOVFileStream writer(f, fmOpenReadWrite | fmShareExclusive); // free again
}

TEST(TOVFileStream, InjectedWriteFailureCarriesTheSystemText) {
    TTestInstall inst;
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    std::string f = inst.Path("w.bin");
    {
        TOVFileStream s(f, fmCreate);
        fault.FailAt(TFaultPlatform::Write, 1, ENOSPC);
        EXPECT_EQ(ErrorOf([&] { s.Write("x", 1); }), "Error writing to file " + f + ". No space left on device");
        s.WriteExact("y", 1);
    }
    SetPlatform(old);
    EXPECT_EQ(ReadTextFile(f), "y");
}

// A stream reading ahead gives what an unbuffered one gives, step by step: reads that fit
// in the block, that cross its end, that are larger than it, seeks inside it and outside,
// from each origin, past the end, and a write after reading.
TEST(TOVFileStream, ReadAheadGivesWhatUnbufferedReadsGive) {
    TTestInstall inst;
    std::string f = inst.Path("r.bin");
    std::string data;
    for (int i = 0; i < 3000; ++i) data += char('a' + i % 26) + std::to_string(i);
    WriteTextFile(f, data);
    const int64_t size = int64_t(data.size());

    struct TStep {
        char Op;        // 'r' read count, 's' seek offset from origin, 'p' position, 'z' size
        int64_t Value;  // count or offset
        int Origin;
    };
    const TStep steps[] = {
        {'r', 10, 0},   {'r', 50, 0},     {'p', 0, 0},      {'s', -30, 1},  {'r', 40, 0},  // inside the block
        {'r', 100, 0},  {'s', 5, 0},      {'r', 3, 0},      {'r', 200, 0},  {'z', 0, 0},   // crosses its end
        {'s', 1000, 0}, {'r', 5000, 0},   {'p', 0, 0},      {'s', -7, 2},   {'r', 20, 0},  // larger, from the end
        {'s', 0, 0},    {'r', 64, 0},     {'s', 64, 1},     {'r', 1, 0},    {'s', 4, 1},
        {'s', size + 10, 0}, {'r', 5, 0}, {'p', 0, 0},      {'s', 17, 0},   {'r', 63, 0},
    };
    {
        TOVFileStream plain(f, fmOpenRead | fmShareDenyWrite);
        TOVFileStream ahead(f, fmOpenRead | fmShareDenyWrite);
        ahead.BufferReads(64);
        for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
            const TStep& s = steps[i];
            SCOPED_TRACE(i);
            switch (s.Op) {
            case 'r': {
                std::string a(size_t(s.Value), '\0'), b(size_t(s.Value), '\0');
                const int64_t na = plain.Read(a.data(), s.Value);
                ASSERT_EQ(ahead.Read(b.data(), s.Value), na);
                EXPECT_EQ(a.substr(0, size_t(na)), b.substr(0, size_t(na)));
                break;
            }
            case 's': EXPECT_EQ(ahead.Seek(s.Value, s.Origin), plain.Seek(s.Value, s.Origin)); break;
            case 'p': EXPECT_EQ(ahead.Position(), plain.Position()); break;
            case 'z': EXPECT_EQ(ahead.Size(), size); break;
            }
            EXPECT_EQ(ahead.Position(), plain.Position());
        }
        // A place before the start fails as it does unbuffered, naming the file.
        EXPECT_EQ(ErrorOf([&] { ahead.Seek(-1, 0); }).rfind("Error seeking position in file " + f, 0), 0u)
            << ErrorOf([&] { ahead.Seek(-1, 0); });
    }

    // A write after reading ahead lands where the stream is, not where the handle read to.
    {
        TOVFileStream rw(f, fmOpenReadWrite | fmShareExclusive);
        rw.BufferReads(64);
        char two[2];
        rw.ReadExact(two, 2);
        rw.WriteExact("XY", 2);
        EXPECT_EQ(rw.Position(), 4);
        EXPECT_EQ(rw.Size(), size);
        rw.Seek(0, 2);
        rw.WriteExact("!", 1);
        EXPECT_EQ(rw.Size(), size + 1);
    }
    const std::string now = ReadTextFile(f);
    EXPECT_EQ(now.substr(0, 6), data.substr(0, 2) + "XY" + data.substr(4, 2));
    EXPECT_EQ(now.size(), data.size() + 1);
}
