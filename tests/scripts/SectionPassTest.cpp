/*
 * Runs backup scripts through the section functions and checks the archive they write, the status
 * and progress calls, and the log. A typical test makes files in the installation, then calls Run,
 * which leaves the parsed script, the main parameters and the file list in the fixture. Layout and
 * Records reopen MainRec.OutFile, so the archive has to be finished first. Tests that need one
 * step alone call ProcessSection, ProcessSectionFile, MakeStatusText or ReportFileError directly,
 * with the same recording status handler.
 */
#include "ScriptFixture.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPacker.h"
#include "core/EOrvError.h"
#include "core/TActivityLog.h"
#include "core/TOVFileStream.h"
#include "core/TUserInterface.h"
#include "scripts/FileCollection.h"
#include "scripts/SectionFile.h"
#include "support/TSilentUI.h"

#include <gtest/gtest.h>

#include <tuple>
#include "support/ErrorOf.h"

namespace {

// Records the boxes the engine shows; asks nothing.
class TRecordingUI : public TSilentUI {
public:
    std::vector<std::pair<TBoxKind, std::string>> Boxes;
    void ShowMessage(TBoxKind kind, const std::string& text) override {
        Boxes.push_back({kind, text});
    }
};

struct TStatusCall {
    bool Advance;
    std::string Text;
    bool Error;
};

class SectionPass : public ScriptFixture {
protected:
    TIniFile Ini;
    TMainSectionParams MainRec;
    TConfigInfoRecord ConfigRec;
    // Shared by the counting and the processing pass. After Run it holds the files the second pass
    // handled, ignored ones included.
    TRunFileList Files;
    std::vector<TStatusCall> StatusCalls;
    // Pairs of the current file's number and the total of the counting pass.
    std::vector<std::pair<int, int>> FileProgress;
    // Read at each status call, not when the handler is made, so a test can switch it between two
    // calls.
    bool AbortOnStatus = false;

    // The handler records the call before it asks for the abort, so an aborted step still shows in
    // StatusCalls. It captures the fixture and must not outlive it.
    TStatusEvent OnStatus() {
        return [this](bool advance, bool& abort, const std::string& text, bool error) {
            StatusCalls.push_back({advance, text, error});
            abort = AbortOnStatus;
        };
    }

    // Reads the script, writes the archive header and runs both passes over every section.
    void Run(const std::string& scriptText) {
        Ini = Script(scriptText);
        ReadMainSection(Ini, Install.Path("out.qkp"), MainRec);
        ConfigRec = Config();
        WriteArchiveHeader(MainRec, ConfigRec);
        std::vector<std::string> sections;
        GetScriptSections(Ini, sections);
        for (const auto& s : sections)
            CountSectionFiles(Ini, MainRec, s, ConfigRec, Files);
        // A file that several sections match counts once: two files for "s*.txt" and three for
        // "*.*" in the same folder give 3, not 5.
        int total = Files.Count();
        // The list is what keeps a file from being taken twice. Left filled by the counting pass,
        // it would make the second pass see its files as already handled.
        Files.Clear();
        for (const auto& s : sections)
            ProcessSection(
                Ini, MainRec, s, ConfigRec, Files, OnStatus(), nullptr, "", total,
                [this](int current, int all, uint32_t) {
                    FileProgress.push_back({current, all});
                },
                7);
        // Not reached when a section throws, so after a failed Run the archive is unfinished and
        // Records should not be used.
        FinishArchive(MainRec);
    }

    // Walks the archive from the header to the end of the file, stepping over packed data without
    // unpacking it.
    std::vector<TArchivedFile> Records() {
        TOVFileStream s(MainRec.OutFile, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(s, info);
        std::vector<TArchivedFile> list;
        while (s.Position() < s.Size()) {
            TArchivedFile r;
            ReadArchiveRecord(s, info.RecordVersion, r);
            // Kinds 1 to 3 are followed by their packed data; the seek, relative to the current
            // position, lands on the next record. The folder records of cleardir (4 and 5) have
            // none.
            if (r.RecordKind >= 1 && r.RecordKind <= 3) s.Seek(r.PackedSize, 1);
            list.push_back(r);
        }
        return list;
    }

    // Kind and stored name of every record, in archive order.
    std::vector<std::pair<int, std::string>> Layout() {
        std::vector<std::pair<int, std::string>> l;
        for (const auto& r : Records())
            l.push_back({r.RecordKind, r.Name});
        return l;
    }

};

using TLayout = std::vector<std::pair<int, std::string>>;

} // namespace

// Expects one record of kind 4 for the cleared folder, then one of kind 5 for each folder from
// that one down, then the files. skip.dat does not match the mask, so it is neither stored nor
// counted and the total is 3.
TEST_F(SectionPass, ClearDirRecordsComeBeforeTheFiles) {
    MakeFile("core/db/a.txt", "A");
    MakeFile("core/db/sub1/b.txt", "B");
    MakeFile("core/db/sub2/.h/c.txt", "C");
    MakeFile("core/db/sub2/skip.dat");
    Run("[_Main]\n[%COREPATH%\\db\\*.txt]\ncleardir=yes\nscansubdirs=yes\n");

    EXPECT_EQ(Layout(), (TLayout{{4, "%COREPATH%\\db"},
                                 {5, "%COREPATH%\\db"},
                                 {5, "%COREPATH%\\db\\sub1"},
                                 {5, "%COREPATH%\\db\\sub2"},
                                 {5, "%COREPATH%\\db\\sub2\\.h"},
                                 {1, "%COREPATH%\\db\\a.txt"},
                                 {1, "%COREPATH%\\db\\sub1\\b.txt"},
                                 {1, "%COREPATH%\\db\\sub2\\.h\\c.txt"}}));
    auto records = Records();
    EXPECT_EQ(records[0].Attributes, 0);
    EXPECT_EQ(records[1].Attributes, int32_t(faDirectory));
    // Index 4 is the folder ".h": a leading dot makes it hidden on Linux.
    EXPECT_EQ(records[4].Attributes, int32_t(faDirectory | faHidden));
    EXPECT_EQ(FileProgress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(SectionPass, ClearDirOfAMissingFolderWritesOneRecord) {
    // failnofile=no is needed because the mask finds nothing here; without it the section would
    // end with "No such files found". With no folder to walk, no record of kind 5 follows.
    Run("[_Main]\n[%COREPATH%\\gone\\*.*]\ncleardir=yes\nscansubdirs=yes\nfailnofile=no\n");
    EXPECT_EQ(Layout(), (TLayout{{4, "%COREPATH%\\gone"}}));
}

TEST_F(SectionPass, FileOfTwoSectionsIsHandledOnceByTheFirst) {
    MakeFile("core/db/shared.txt", "S");
    // Differs from shared.txt in letter case alone, so the test needs a file system that tells the
    // two apart.
    MakeFile("core/db/Shared.txt", "other file on Linux");
    MakeFile("core/db/only.dat");
    // Masks ignore letter case, so "s*.txt" takes both files; names stay exact.
    Run("[_Main]\n"
        "[%COREPATH%\\db\\s*.txt]\nfilename=%RELPATH%first_%FILENAME%\n"
        "[%COREPATH%\\db\\*.*]\nfilename=%RELPATH%second_%FILENAME%\n");
    // The second mask matches all three files but gets just only.dat, as the first section already
    // took the others. The new name goes after %RELPATH%, which keeps the folder part.
    EXPECT_EQ(Layout(), (TLayout{{1, "%COREPATH%\\db\\first_Shared.txt"},
                                 {1, "%COREPATH%\\db\\first_shared.txt"},
                                 {1, "%COREPATH%\\db\\second_only.dat"}}));
    EXPECT_EQ(FileProgress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(Files.Count(), 3);
}

TEST_F(SectionPass, PlainFileRecordCarriesDataAttributesAndStatus) {
    const std::string path = MakeFile("core/db/notes.txt", "hello archive");
    Platform().SetAttributes(path, faReadOnly);
    Run("[_Main]\n[%COREPATH%\\db\\*.txt]\nname=Docs\nstatustext=[%SECTIONNAME%] %s\n"
        "comments=kept\n");

    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].RecordKind, 1);
    EXPECT_EQ(records[0].Comment, "kept");
    // Only the read-only attribute was set; the record is expected to carry the archive attribute
    // as well.
    EXPECT_EQ(records[0].Attributes, int32_t(faReadOnly | faArchive));
    EXPECT_EQ(uint32_t(records[0].FileDate), Platform().GetFileDate(path));
    ASSERT_EQ(StatusCalls.size(), 1u);
    EXPECT_TRUE(StatusCalls[0].Advance);
    EXPECT_FALSE(StatusCalls[0].Error);
    // The section name and the stage text both go into statustext: "[%SECTIONNAME%] %s" becomes
    // "[Docs] " and the stage text with the full path in it.
    EXPECT_EQ(StatusCalls[0].Text, "[Docs] Adding file " + path + " to archive...");

    // The packed data is the file's content.
    TOVFileStream s(MainRec.OutFile, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(s, info);
    TArchivedFile r;
    // Leaves the stream at the first byte of the packed data, which is where UnPackLZMA starts to
    // read.
    ReadArchiveRecord(s, info.RecordVersion, r);
    const std::string out = Install.Path("unpacked.txt");
    {
        // The inner block closes this stream before the file is read back below.
        TOVFileStream dest(out, fmCreate);
        int32_t crc =
            UnPackLZMA(s, dest, r.PackedSize, r.Crypted != 0, r.SourceSize, nullptr, std::string());
        EXPECT_EQ(crc, r.DataCrc);
    }
    EXPECT_EQ(ReadTextFile(out), "hello archive");
}

TEST_F(SectionPass, HeaderTypeQdbStoresTheRestoreSettings) {
    MakeFile("core/db/x.bin", "x");
    Run("[_Main]\n[%COREPATH%\\db\\*.bin]\nheadertype=qdb\npagesize=8192\nuseallspace=no\n"
        "restusername=restorer\nrestpassword=rpw\n");
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    // The kind follows headertype, not the file's extension: a .bin file is stored as kind 2 here.
    EXPECT_EQ(records[0].RecordKind, 2);
    EXPECT_EQ(records[0].PageSize, 8192);
    EXPECT_EQ(records[0].UseAllSpace, 0);
    EXPECT_EQ(records[0].RestUserName, "restorer");
    // The password stays out of the archive: an empty text, which a restore takes as "use
    // the installation's password".
    EXPECT_EQ(records[0].RestPassword, "");
    EXPECT_EQ(records[0].RestPasswordLength, 0);
}

TEST_F(SectionPass, IgnoredFilesAreOnlyLogged) {
    const std::string path = MakeFile("core/db/skip.tmp");
    OpenLogFile();
    Run("[_Main]\n[%COREPATH%\\db\\*.tmp]\ntype=ignore\n");
    // Closed before the file is read, so that the last line is there to be checked.
    CloseLogFile();
    EXPECT_EQ(Layout(), TLayout{});
    ASSERT_EQ(StatusCalls.size(), 1u);
    // An ignored file still makes one status call, with an empty text and no advance, which gives
    // the user a chance to abort.
    EXPECT_EQ(StatusCalls[0].Text, "");
    EXPECT_FALSE(StatusCalls[0].Advance);
    auto lines = ReadLines(LogFilePath());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(": ignoring file " + path), std::string::npos) << lines.back();
    // The ignored file is in the list too, so a later section that matches it finds it already
    // handled.
    EXPECT_EQ(Files.Count(), 1);
}

TEST_F(SectionPass, AbortAtTheStatusStepAddsNothing) {
    MakeFile("core/db/a.txt");
    AbortOnStatus = true;
    EXPECT_EQ(ErrorOf([&] { Run("[_Main]\n[%COREPATH%\\db\\*.txt]\n"); }), "Aborted by user");
    // Run emptied the list before the second pass, so 0 shows that a file enters it only after its
    // status step went through.
    EXPECT_EQ(Files.Count(), 0);
}

// Writes out the steps of Run without the counting pass, so that the failure comes from
// ProcessSection itself.
TEST_F(SectionPass, FailNoFileInTheProcessingPassAddsNoFile) {
    MakeFile("core/db/a.txt");
    Ini = Script("[_Main]\n[%COREPATH%\\db\\*.txt]\n[%COREPATH%\\db\\*.none]\n");
    ReadMainSection(Ini, Install.Path("out.qkp"), MainRec);
    ConfigRec = Config();
    WriteArchiveHeader(MainRec, ConfigRec);
    EXPECT_EQ(ErrorOf([&] {
                  ProcessSection(Ini, MainRec, "%COREPATH%\\db\\*.none", ConfigRec, Files, nullptr,
                                 nullptr, "", 1, nullptr, 0);
              }),
              "No such files found: %COREPATH%\\db\\*.none");
    // Finishing the archive after the failure makes it readable, so Layout can show that the
    // failed section left no record.
    FinishArchive(MainRec);
    EXPECT_EQ(Layout(), TLayout{});
}

TEST_F(SectionPass, UnknownKindsFail) {
    const std::string path = MakeFile("core/db/a.qdb");
    TMainSectionParams m;
    TConfigInfoRecord c = Config();
    // Values that no file kind has. The extension .qdb does not help: the kind comes from FileType
    // alone.
    for (uint8_t kind : {6, 200}) {
        SCOPED_TRACE(int(kind));
        TSectionParams s;
        s.FileType = kind;
        EXPECT_EQ(ErrorOf([&] { ProcessSectionFile(path, m, s, c, OnStatus(), nullptr, ""); }),
                  "Unknown File Type for file " + path);
    }
    // The kind is checked before the first status call, so nothing is announced for a file that
    // cannot be handled.
    EXPECT_TRUE(StatusCalls.empty());
}

TEST(SectionFileTexts, MakeStatusText) {
    // statustext, section name, stage text, expected
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"%s", "Docs", "Adding file %s to archive...", "Adding file /d/f.txt to archive..."},
        {"%SECTIONNAME%: %s", "Docs", "Verifying %s...", "Docs: Verifying /d/f.txt..."},
        {"%SECTIONNAME%/%SECTIONNAME% %s", "N", "%s", "N/N /d/f.txt"},
        {"fixed", "Docs", "Verifying %s...", "fixed"},
    };
    for (const auto& [statusText, name, stage, expected] : cases) {
        SCOPED_TRACE(statusText);
        EXPECT_EQ(MakeStatusText(statusText, name, stage, "/d/f.txt"), expected);
    }
}

TEST_F(SectionPass, ReportFileErrorShowsReportsAndLogs) {
    TRecordingUI ui;
    TUserInterface* old = SetUI(&ui);
    OpenLogFile();
    ReportFileError("Database x is broken", OnStatus());
    AbortOnStatus = true;
    // ErrorOf catches the abort, so the log is closed and the old interface put back even though
    // the call throws.
    std::string error = ErrorOf([&] { ReportFileError("Second problem", OnStatus()); });
    CloseLogFile();
    // ui is a local object; left in place, the global interface would point to a dead object after
    // the test.
    SetUI(old);

    EXPECT_EQ(error, "Aborted by user");
    ASSERT_EQ(ui.Boxes.size(), 2u);
    EXPECT_EQ(ui.Boxes[0].first, TBoxKind::Error);
    EXPECT_EQ(ui.Boxes[0].second, "Database x is broken");
    ASSERT_EQ(StatusCalls.size(), 2u);
    EXPECT_TRUE(StatusCalls[0].Error);
    EXPECT_FALSE(StatusCalls[0].Advance);
    EXPECT_EQ(StatusCalls[0].Text, "Database x is broken");
    std::string log = ReadTextFile(LogFilePath());
    EXPECT_NE(log.find(": Database x is broken"), std::string::npos);
    // The second problem reached the box and the status handler but not the log: the log line is
    // written last, and the abort comes before it.
    EXPECT_EQ(log.find("Second problem"), std::string::npos);
}
