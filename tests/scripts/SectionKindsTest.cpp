// The per-kind handling of one collected file on real databases and
// table files: "qdb", "qmt", "verqdb" and "verqmt".
#include "KindsFixture.h"

#include "archive/TArchiveWriter.h"
#include "archive/TMemTable.h"
#include "archive/TTextScrambler.h"
#include "archive/WrappedTable.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TRollbackJournal.h"
#include "database/ThreadServices.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "scripts/SectionFile.h"
#include "support/TArchiveContents.h"
#include "support/TTestDatabases.h"
#include "support/TestHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string U = TTestDatabases::User;
const std::string P = TTestDatabases::Password;

bool StartsWith(const std::string& text, const std::string& part) {
    return text.compare(0, part.size(), part) == 0;
}

// The engine refuses a read-only file, so the checks make it writable for a moment.
bool Validates(const std::string& db) {
    bool readOnly = IsReadOnly(db);
    if (readOnly) MakeReadOnly(db, false);
    bool ok = true;
    try {
        ValidateDatabase(db, U, P);
    } catch (const std::exception&) {
        ok = false;
    }
    if (readOnly) MakeReadOnly(db, true);
    return ok;
}

std::vector<std::string> Rows(const std::string& db) {
    bool readOnly = IsReadOnly(db);
    if (readOnly) MakeReadOnly(db, false);
    auto rows = TTestDatabases::PeopleRows(db);
    if (readOnly) MakeReadOnly(db, true);
    return rows;
}

// The rows of a database stored in an archive entry: its backup restored to a new file.
std::vector<std::string> RowsOfStoredBackup(const TArchiveEntry& e, const std::string& folder) {
    const std::string backup = folder + "/stored.qbak", restored = folder + "/stored.qdb";
    WriteTextFile(backup, e.Content);
    RestoreDatabase(backup, restored, 0, false, U, P);
    EXPECT_TRUE(Validates(restored));
    return TTestDatabases::PeopleRows(restored);
}

TMemTable SmallTable() {
    TMemTable t({{"id", TFieldType::Integer, 0}, {"name", TFieldType::String, 30}});
    for (int i = 1; i <= 10; ++i) {
        size_t r = t.Append();
        t.SetValue(r, "id", i);
        t.SetValue(r, "name", "row " + std::to_string(i));
    }
    return t;
}

// The platform wrapper in force for one scope.
struct TFaultScope {
    TFaultPlatform Fault;
    TPlatform* Old;
    TFaultScope() : Fault(Platform()), Old(SetPlatform(&Fault)) {}
    ~TFaultScope() { SetPlatform(Old); }
};

const int64_t OldTime = 1600000000; // an even second, as file dates keep 2-second steps

} // namespace

class QdbKind : public KindsFixture {};
class QmtKind : public KindsFixture {};
class VerQdbKind : public KindsFixture {
protected:
    // A sample database of 20 rows at db, read-only and dated OldTime: its rows.
    static std::vector<std::string> OldReadOnlySample(const std::string& db) {
        TTestDatabases::CreateSample(db, 20);
        auto rows = TTestDatabases::PeopleRows(db);
        MakeReadOnly(db, true);
        SetMtime(db, OldTime);
        return rows;
    }
    // The database at db is read-only and dated OldTime, valid and holds rows; nothing is
    // left in the work folder.
    void ExpectWholeWithItsDateAndAttributes(const std::string& db, const std::vector<std::string>& rows) {
        // Date and attributes first: opening a database changes its date.
        EXPECT_TRUE(IsReadOnly(db));
        EXPECT_EQ(Mtime(db), OldTime);
        EXPECT_TRUE(Validates(db));
        EXPECT_EQ(Rows(db), rows);
        EXPECT_TRUE(WorkFolder().empty());
    }
};
class VerQmtKind : public KindsFixture {};

// Both ways of backing up a database: streamed from the engine into the archive while a
// trial restore takes the same bytes, and through a backup file when streams are switched
// off ("dbstream=0", what a server that cannot stream gets). The records restore to the
// same data.
TEST_F(QdbKind, StoresTheBackupUnderTheLiveNameWithItsAttributes) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 40);
    const auto rows = TTestDatabases::PeopleRows(db);
    MakeReadOnly(db, true);
    struct TWay {
        const char* Name;
        const char* Settings;
        std::vector<const char*> Stages;
        std::vector<std::string> LogLines;
    };
    const TWay ways[] = {
        {"streamed", "",
         {msg::DefVaText, msg::DefBaText, msg::DefAaText},
         {": backing up qdb from " + db + " straight into archive " + Out + " while restoring it on trial to " +
              Work + "/a.rest",
          ": streamed backup of qdb " + db + ": "}},
        {"through a file", "[main]\ndbstream=0\n",
         {msg::DefVaText, msg::DefBaText, msg::DefRaText, msg::DefAaText},
         {": backups are not streamed (\"dbstream=0\" in orvndbm.ini); backing up " + db + " through a file",
          ": backing up qdb from " + db + " to " + Work + "/a.qbak",
          ": restoring qdb from " + Work + "/a.qbak to " + Work + "/a.rest",
          ": adding file " + Work + "/a.qbak to archive"}},
    };
    std::vector<std::vector<std::string>> restored;
    for (const TWay& way : ways) {
        SCOPED_TRACE(way.Name);
        WriteTextFile(Install.Home() + "/orvndbm.ini", way.Settings);
        Calls.clear();
        CloseLogFile();
        WriteTextFile(LogFilePath(), "");
        OpenLogFile();
        // Links planted under the work files' names are never written through.
        const std::string victim = Install.Path("outside/victim.txt");
        WriteTextFile(victim, "the user's own file");
        fs::create_directories(Work);
        for (const char* name : {"/a.rest", "/a.qbak"})
            ASSERT_EQ(::symlink(victim.c_str(), (Work + name).c_str()), 0);
        WriteArchiveHeader(Main, Config);
        Process(db, Section("type=qdb\npagesize=8192\nrestusername=owner\nrestpassword=a-restore-secret\n"));
        FinishArchive(Main);
        EXPECT_EQ(ReadTextFile(victim), "the user's own file");
        // The restore password goes nowhere: not into the archive, scrambled or not, nor the log.
        const std::string bytes = ReadTextFile(Out);
        EXPECT_NE(bytes.find(XorEncode(ArchiveTextKey(), "owner")), std::string::npos);
        for (const std::string& text : {std::string("a-restore-secret"), XorEncode(ArchiveTextKey(), "a-restore-secret")})
            EXPECT_EQ(bytes.find(text), std::string::npos);
        EXPECT_FALSE(Contains(Log(), "a-restore-secret"));

        ASSERT_EQ(Calls.size(), way.Stages.size());
        for (size_t i = 0; i < Calls.size(); ++i) {
            EXPECT_EQ(Calls[i].Text, Stage(way.Stages[i], db));
            EXPECT_EQ(Calls[i].Advance, i + 1 == Calls.size());
            EXPECT_FALSE(Calls[i].Error);
        }
        auto entries = ReadArchiveContents(Out);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Name, "%COREPATH%\\db\\a.qdb");
        EXPECT_EQ(entries[0].Kind, 2);
        EXPECT_TRUE(entries[0].Attributes & faReadOnly);
        EXPECT_NE(entries[0].Content, ReadBytes(db)); // the backup, not the live file
        restored.push_back(RowsOfStoredBackup(entries[0], Install.Path(std::string("check-") + way.Name)));
        EXPECT_EQ(restored.back(), rows);

        EXPECT_TRUE(IsReadOnly(db));
        EXPECT_TRUE(WorkFolder().empty());
        const std::string log = Log();
        EXPECT_TRUE(Contains(log, ": validate qdb " + db));
        for (const std::string& line : way.LogLines) EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
    }
    EXPECT_EQ(restored[0], restored[1]);
}

// A cancel while the backup streams, and a trial restore that cannot write its copy: the
// record is cut back, nothing is left in the work folder, the live file keeps its
// attributes, and the engine has let go of everything (the next backup runs).
TEST_F(QdbKind, AStreamStoppedHalfWayLeavesNothingBehind) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 3000);
    MakeReadOnly(db, true);
    WriteArchiveHeader(Main, Config);
    const int64_t emptySize = int64_t(ReadBytes(Out).size());

    // The cancel comes from the packing's progress once some of the backup has been packed.
    int calls = 0;
    PackProgress = [&](int64_t done, int64_t, bool& abort) { abort = done > 0 && ++calls >= 2; };
    EXPECT_EQ(ErrorOf([&] { Process(db, Section("type=qdb\n")); }), msg::AbortedByUser);
    EXPECT_GE(calls, 2);
    EXPECT_EQ(int64_t(ReadBytes(Out).size()), emptySize);
    EXPECT_TRUE(IsReadOnly(db));
    EXPECT_TRUE(WorkFolder().empty());
    PackProgress = nullptr;

    // The trial copy's name is taken by a folder: the trial restore fails while the backup
    // streams.
    fs::create_directories(Work + "/a.rest/inside");
    std::string e = ErrorOf([&] { Process(db, Section("type=qdb\n")); });
    EXPECT_TRUE(StartsWith(e, "Error backing up database " + db + ": its trial restore into " + Work +
                                  "/a.rest failed.\r\nError message:\r\n"))
        << e;
    EXPECT_EQ(int64_t(ReadBytes(Out).size()), emptySize);
    EXPECT_TRUE(IsReadOnly(db));
    EXPECT_TRUE(PathExists(Work + "/a.rest/inside")); // not the run's to delete
    fs::remove_all(Work + "/a.rest");

    Process(db, Section("type=qdb\n"));
    FinishArchive(Main);
    auto entries = ReadArchiveContents(Out);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(RowsOfStoredBackup(entries[0], Install.Path("check")), Rows(db));
    EXPECT_TRUE(WorkFolder().empty());
}

TEST_F(QdbKind, AFailureKeepsTheAttributesAndLeavesNoTemporaries) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 40);
    // An abort at the adding step, after the backup and the trial restore.
    MakeReadOnly(db, true);
    WriteArchiveHeader(Main, Config);
    AbortWhen = [](const TStatusCall& c) { return c.Advance; };
    EXPECT_EQ(ErrorOf([&] { Process(db, Section("type=qdb\n")); }), msg::AbortedByUser);
    EXPECT_TRUE(IsReadOnly(db));
    EXPECT_TRUE(WorkFolder().empty());

    // A damaged data page: the validation fails.
    AbortWhen = nullptr;
    Aborted = false;
    MakeReadOnly(db, false);
    TTestDatabases::DamageDataPage(db);
    MakeReadOnly(db, true);
    std::string e = ErrorOf([&] { Process(db, Section("type=qdb\n")); });
    EXPECT_TRUE(StartsWith(e, "Error validating database " + db + ".\r\nError message:\r\n")) << e;
    EXPECT_TRUE(IsReadOnly(db));
    EXPECT_TRUE(WorkFolder().empty());
    FinishArchive(Main);
    EXPECT_TRUE(ReadArchiveContents(Out).empty());
}

class ScannedKinds : public KindsFixture {};

// A file swapped for a link to a file outside once the scan has found it: each kind that
// stores it fails naming it, and the file behind the link is read neither by the packing
// nor by the kind's tools (the engine, the table loader), nor stored.
TEST_F(ScannedKinds, AFileSwappedForALinkAfterTheScanIsNotReadThroughIt) {
    struct Row {
        const char* Kind;
        const char* Keys;
        std::function<void(const std::string&)> Make;
    } rows[] = {
        {"file", "", [](const std::string& path) { WriteTextFile(path, "a plain file"); }},
        {"qmt", "type=qmt\n", [](const std::string& path) { SaveWrappedTableToFile(path, SmallTable(), 2, 0); }},
        {"qdb", "type=qdb\n", [](const std::string& path) { TTestDatabases::CreateSample(path, 5); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Kind);
        const std::string file = Core + "/db/x." + row.Kind;
        const std::string bait = Install.Path(std::string("bait.") + row.Kind);
        row.Make(file);
        row.Make(bait);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, bait.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB), 0);
        bool swapped = false;
        AbortWhen = [&](const TStatusCall&) {
            if (!swapped) {
                swapped = true;
                fs::rename(file, file + ".real");
                fs::create_symlink(bait, file);
            }
            return false;
        };
        Platform().DeleteFile(Out);
        WriteArchiveHeader(Main, Config);
        const std::string error = ErrorOf([&] { ProcessScanned(file, row.Keys); });
        AbortWhen = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_NE(error.find(file), std::string::npos) << error;
        alignas(inotify_event) char events[4096];
        EXPECT_LE(::read(watch, events, sizeof events), 0) << "the file behind the link was touched";
        ::close(watch);
        FinishArchive(Main);
        EXPECT_TRUE(ReadArchiveContents(Out).empty());
        fs::remove(file);
        fs::rename(file + ".real", file);
    }
}

TEST_F(QmtKind, ValidatesThenStoresTheFileAsItIs) {
    const std::string table = Core + "/db/t.qmt";
    SaveWrappedTableToFile(table, SmallTable(), 2, 0);
    MakeReadOnly(table, true);
    WriteArchiveHeader(Main, Config);
    Process(table, Section("type=qmt\n"));
    FinishArchive(Main);
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Text, Stage(msg::DefOaText, table));
    EXPECT_FALSE(Calls[0].Advance);
    EXPECT_EQ(Calls[1].Text, Stage(msg::DefAaText, table));
    EXPECT_TRUE(Calls[1].Advance);
    auto entries = ReadArchiveContents(Out);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Kind, 3);
    EXPECT_EQ(entries[0].Content, ReadBytes(table));
    EXPECT_TRUE(IsReadOnly(table));
    EXPECT_TRUE(Contains(Log(), ": validating qmt " + table));
}

TEST_F(QmtKind, ADamagedTableStopsTheFileAndKeepsItsAttributes) {
    const std::string table = Core + "/db/t.qmt";
    SaveWrappedTableToFile(table, SmallTable(), 2, 0);
    std::string bytes = ReadBytes(table);
    bytes[bytes.size() - 3] ^= 0x5A;
    WriteTextFile(table, bytes);
    MakeReadOnly(table, true);
    WriteArchiveHeader(Main, Config);
    std::string e = ErrorOf([&] { Process(table, Section("type=qmt\n")); });
    EXPECT_TRUE(StartsWith(e, "Error validating file " + table + ".\r\nError message:\r\n")) << e;
    EXPECT_TRUE(IsReadOnly(table));
    FinishArchive(Main);
    EXPECT_TRUE(ReadArchiveContents(Out).empty());
}

TEST_F(VerQdbKind, RebuildsADamagedDatabaseInPlaceKeepingDateAndAttributes) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 60);
    TTestDatabases::DamageIndex(db);
    ASSERT_FALSE(Validates(db));
    MakeReadOnly(db, true);
    SetMtime(db, OldTime);

    Process(db, Section("type=verqdb\nrunproc=RAISE_AMOUNTS\n"));

    // The validation error is shown once and the file goes on.
    auto boxes = Ui.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Contains(boxes[0], "Error validating database " + db + ".")) << boxes[0];
    ASSERT_EQ(Calls.size(), 4u);
    EXPECT_EQ(Calls[0].Text, Stage(msg::DefVaText, db));
    EXPECT_EQ(Calls[1].Text, boxes[0]);
    EXPECT_TRUE(Calls[1].Error);
    EXPECT_EQ(Calls[2].Text, Stage(msg::DefBaText, db));
    EXPECT_EQ(Calls[3].Text, Stage(msg::DefRaText, db));
    for (const auto& c : Calls)
        EXPECT_FALSE(c.Advance);

    // The rebuilt copy is in place, with the procedure's change and the old date and
    // attributes.
    // Date and attributes first: opening a database changes its date.
    EXPECT_TRUE(IsReadOnly(db));
    EXPECT_EQ(Mtime(db), OldTime);
    EXPECT_TRUE(Validates(db));
    auto rows = Rows(db);
    ASSERT_EQ(rows.size(), 60u);
    EXPECT_EQ(rows.front(), "1|Name-1-QZXW|note 1 with some text that fills the data pages|11");
    EXPECT_TRUE(WorkFolder().empty());

    const std::string log = Log();
    for (const std::string& line :
         {"verifying qdb " + db, "backing up qdb from " + db + " to " + Work + "/f0.tmp",
          "restoring qdb from " + Work + "/f0.tmp to " + Work + "/f1.tmp",
          "deleting file " + Work + "/f0.tmp",
          "running procedure RAISE_AMOUNTS on file " + Work + "/f1.tmp",
          "done with procedure RAISE_AMOUNTS on file " + Work + "/f1.tmp",
          "renaming " + db + " to " + Work + "/f0.tmp", "renaming " + Work + "/f1.tmp to " + db})
        EXPECT_TRUE(Contains(log, ": " + line + "\r\n")) << line;
}

TEST_F(VerQdbKind, ABlankRunProcRunsNothing) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 20);
    const auto rows = TTestDatabases::PeopleRows(db);
    const std::string before = ReadBytes(db);
    TSectionParams s = Section("type=verqdb\n");
    s.RunProc = "   ";
    Process(db, s);
    EXPECT_TRUE(Ui.Boxes.empty());
    EXPECT_NE(ReadBytes(db), before); // rebuilt
    EXPECT_TRUE(Validates(db));
    EXPECT_EQ(Rows(db), rows);
    EXPECT_FALSE(Contains(Log(), "running procedure"));
    EXPECT_TRUE(WorkFolder().empty());
}

TEST_F(VerQdbKind, AFailedSwapPutsTheOldDatabaseBack) {
    const std::string db = Core + "/db/a.qdb";
    const auto rows = OldReadOnlySample(db);
    {
        TFaultScope f;
        f.Fault.FailAt(TFaultPlatform::Move, 3, EACCES); // journal into its name, old aside, rebuilt copy in <- fails
        Process(db, Section("type=verqdb\n"));
    }
    auto boxes = Ui.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              OrvFormat(msg::ErrorRenamingFile, Work + "/f1.tmp", db, SystemErrorText(EACCES)));
    ExpectWholeWithItsDateAndAttributes(db, rows);
}

TEST_F(VerQdbKind, AnOldDatabaseThatCannotBePutBackIsKeptAndRecoveredAtTheNextStart) {
    const std::string db = Core + "/db/a.qdb";
    const auto rows = OldReadOnlySample(db);
    {
        TFaultScope f;
        f.Fault.FailAt(TFaultPlatform::Move, 3, EACCES, true); // the rebuilt copy in, and every move after it
        Process(db, Section("type=verqdb\n"));
    }
    const std::string kept = Work + "/f0.tmp";
    auto boxes = Ui.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], OrvFormat(msg::ErrorRenamingRollback, kept, db, SystemErrorText(EACCES)));
    EXPECT_FALSE(PathExists(db));
    ASSERT_TRUE(PathExists(kept)); // the only copy of the old database
    EXPECT_EQ(WorkFolder(), (std::vector<std::string>{"f0.tmp", "verqdb-0.journal"}));

    RecoverInterruptedOperations(Work);
    ExpectWholeWithItsDateAndAttributes(db, rows);
}

TEST_F(VerQdbKind, AnAbortIsShownOnceAndStopsWithTheDatabaseUntouched) {
    const std::string db = Core + "/db/a.qdb";
    const auto rows = OldReadOnlySample(db);
    const std::string restoreStage = Stage(msg::DefRaText, db);
    AbortWhen = [&](const TStatusCall& c) { return c.Text == restoreStage; };
    EXPECT_EQ(ErrorOf([&] { Process(db, Section("type=verqdb\n")); }), msg::AbortedByUser);
    EXPECT_EQ(Ui.ErrorBoxes(), std::vector<std::string>{msg::AbortedByUser});
    ExpectWholeWithItsDateAndAttributes(db, rows);
}

TEST_F(VerQdbKind, AFailedRebuildIsReportedAndTheRunGoesOn) {
    // A damaged data page: validation and backup fail; both are reported, the file stays.
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 20);
    TTestDatabases::DamageDataPage(db);
    const std::string before = ReadBytes(db);
    Process(db, Section("type=verqdb\n"));
    auto boxes = Ui.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(Contains(boxes[0], "Error validating database " + db)) << boxes[0];
    EXPECT_TRUE(
        Contains(boxes[1], "Error backing up database " + db + " to file " + Work + "/f0.tmp"))
        << boxes[1];
    EXPECT_TRUE(PathExists(db));
    EXPECT_EQ(ReadBytes(db).size(), before.size());
    EXPECT_TRUE(WorkFolder().empty());
}

TEST_F(VerQmtKind, ReportsADamagedTableAndGoesOn) {
    const std::string good = Core + "/db/good.qmt", bad = Core + "/db/bad.qmt";
    SaveWrappedTableToFile(good, SmallTable(), 2, 0);
    SaveWrappedTableToFile(bad, SmallTable(), 1, 0);
    std::string bytes = ReadBytes(bad);
    bytes[bytes.size() - 2] ^= 0x21;
    WriteTextFile(bad, bytes);
    const std::string goodBefore = ReadBytes(good);

    Process(good, Section("type=verqmt\n"));
    EXPECT_TRUE(Ui.Boxes.empty());
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].Text, Stage(msg::DefOaText, good));

    Process(bad, Section("type=verqmt\n"));
    auto boxes = Ui.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Contains(boxes[0], "Error validating file " + bad + ".")) << boxes[0];
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_TRUE(Calls[2].Error);
    EXPECT_EQ(ReadBytes(good), goodBefore);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, ": validating qmt " + bad));
    EXPECT_TRUE(Contains(log, ": Error validating file " + bad));
}

// A database that asks the engine to keep it open after the last detach: the program's own
// attachments (validation, backup, the rebuilt copy's restore) do not keep it in use, so
// the rebuilt copy gets its date and moves in, and nothing is left for the next start.
TEST_F(VerQdbKind, ADatabaseWithLingerIsRebuiltAndSwappedIn) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 20);
    TTestDatabases::Execute(db, "alter database set linger to 60");
    const auto rows = TTestDatabases::PeopleRows(db);
    MakeReadOnly(db, true);
    SetMtime(db, OldTime);
    const std::string before = ReadBytes(db);
    Process(db, Section("type=verqdb\nrunproc=COUNT_PEOPLE\n"));
    EXPECT_EQ(Ui.ErrorBoxes(), std::vector<std::string>{});
    EXPECT_NE(ReadBytes(db), before); // rebuilt
    ExpectWholeWithItsDateAndAttributes(db, rows);
}

// An application attaches to the database while the rebuild runs: swapping the rebuilt
// copy in would leave it writing to the old file, which is then deleted. The swap is
// refused naming the file, the database stays where it is, and what the application
// commits afterwards is kept.
TEST_F(VerQdbKind, ADatabaseAnotherProcessOpensDuringTheRebuildIsNotSwapped) {
    const std::string db = Core + "/db/a.qdb";
    TTestDatabases::CreateSample(db, 20);
    MakeReadOnly(db, true);
    SetMtime(db, OldTime);
    std::unique_ptr<TDatabaseHolder> application;
    const std::string restoreStage = Stage(msg::DefRaText, db);
    AbortWhen = [&](const TStatusCall& c) {
        if (c.Text == restoreStage && !application) {
            MakeReadOnly(db, false); // the engine refuses a read-only file
            application = std::make_unique<TDatabaseHolder>(db);
        }
        return false;
    };
    Process(db, Section("type=verqdb\n"));
    ASSERT_TRUE(application);
    auto boxes = Ui.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Contains(boxes[0], "being used by another process")) << boxes[0];
    EXPECT_TRUE(StartsWith(boxes[0], "Error renaming file " + db + " to ")) << boxes[0];
    EXPECT_EQ(application->Execute("insert into PEOPLE values (1000, 'later', 'committed after the swap', 1)"),
              "done");
    EXPECT_EQ(application->Finish(), 0);
    auto rows = Rows(db);
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows.back(), "1000|later|committed after the swap|1");
    EXPECT_TRUE(WorkFolder().empty());
}

// A database named through a symbolic link is rebuilt where the link leads while that lies in
// the installation (the link stays as it is); one that leads out of it is refused naming both,
// and the file there is left as it was.
TEST_F(VerQdbKind, ADatabaseNamedThroughALinkIsRebuiltOnlyWhereItLeadsInside) {
    const std::string outside = std::filesystem::path(Core).parent_path().string() + "/outside";
    struct TRow {
        const char* Name;
        std::string Target;
        bool Rebuilt;
    };
    const TRow rows[] = {
        {"a link to a database in the installation", Core + "/db/real/a.qdb", true},
        {"a link to a database outside the installation", outside + "/a.qdb", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Ui.Boxes.clear();
        const std::string link = Core + "/db/linked.qdb";
        std::filesystem::remove(link);
        std::filesystem::create_directories(std::filesystem::path(row.Target).parent_path());
        TTestDatabases::CreateSample(row.Target, 20);
        const auto people = TTestDatabases::PeopleRows(row.Target);
        const std::string before = ReadBytes(row.Target);
        ASSERT_EQ(::symlink(row.Target.c_str(), link.c_str()), 0);

        Process(link, Section("type=verqdb\n"));

        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), row.Target);
        if (row.Rebuilt) {
            EXPECT_EQ(Ui.ErrorBoxes(), std::vector<std::string>{});
            EXPECT_TRUE(ReadBytes(row.Target) != before);
            EXPECT_TRUE(Validates(row.Target));
            EXPECT_EQ(Rows(row.Target), people);
        } else {
            EXPECT_EQ(Ui.ErrorBoxes(),
                      std::vector<std::string>{OrvFormat(msg::LinkLeadsOutside, link, row.Target)});
            EXPECT_TRUE(ReadBytes(row.Target) == before);
        }
        EXPECT_TRUE(WorkFolder().empty());
    }
}

// The work folder swapped for a link to a folder outside the installation while the rebuild
// runs (before its backup): the temporaries are made, and the swap done, in the work folder
// the rebuild holds; nothing of the rebuild's lands where the link leads.
TEST_F(VerQdbKind, AWorkFolderSwappedForALinkDuringTheRebuildIsNotWrittenThrough) {
    const std::string db = Core + "/db/a.qdb";
    const auto rows = OldReadOnlySample(db);
    const std::string outside = std::filesystem::path(Core).parent_path().string() + "/outside";
    const std::string moved = Core + "/cache/dbm.moved";
    std::filesystem::create_directories(outside);
    const std::string backupStage = Stage(msg::DefBaText, db),
                      restoreStage = Stage(msg::DefRaText, db);
    auto names = [](const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> outsideAtRestore, heldAtRestore;
    AbortWhen = [&](const TStatusCall& c) {
        if (c.Text == backupStage) {
            std::filesystem::rename(Work, moved);
            std::filesystem::create_directory_symlink(outside, Work);
        }
        // The backup is made by now: in the folder held, not where the link leads.
        if (c.Text == restoreStage) {
            outsideAtRestore = names(outside);
            heldAtRestore = names(moved);
        }
        return false;
    };
    Process(db, Section("type=verqdb\n"));
    EXPECT_EQ(outsideAtRestore, std::vector<std::string>{});
    EXPECT_EQ(heldAtRestore, (std::vector<std::string>{"f0.tmp", "verqdb-0.journal"}));
    EXPECT_EQ(names(outside), std::vector<std::string>{});
    EXPECT_TRUE(IsReadOnly(db));
    EXPECT_EQ(Mtime(db), OldTime);
    EXPECT_TRUE(Validates(db));
    EXPECT_EQ(Rows(db), rows);
}
