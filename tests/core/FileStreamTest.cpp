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
