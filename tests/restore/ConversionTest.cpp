#include "RestoreFixture.h"

#include "core/TCommandLine.h"
#include "core/TInstallState.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "database/ConvertIt.h"
#include "platform/TIniFile.h"
#include "restore/TRestore.h"
#include "support/TFirebirdServer.h"
#include "support/TTestDatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include "support/ErrorOf.h"

namespace {

// An installation whose backup holds a real database (revision 100 in the archive). With
// an engine, its settings name that engine before the backup is made.
struct TConversionFixture : TRestoreFixture {
    explicit TConversionFixture(const TEngineUnderTest* engine = nullptr)
        : TRestoreFixture("[%COREPATH%\\db\\*.qdb]\ntype=qdb\n", [engine](TRestoreFixture& f) {
              if (engine) engine->UseIn(f.Inst);
              TTestDatabases::CreateSample(f.Core("db/main.qdb"), 20);
          }) {}

    // Conversion steps that each leave a mark row in PEOPLE; step "bad" fails.
    void WriteSteps(const std::string& step102 = "") {
        std::string s = "; conversion steps\n";
        for (int rev : {100, 101, 102, 103}) {
            s += "[" + std::to_string(rev) + "]\ndatabase=%COREPATH%\\db\\main.qdb\n";
            s += rev == 102 && !step102.empty() ? "sql=" + step102 + "\n"
                                                : "sql=INSERT INTO PEOPLE (ID, NAME, NOTE, AMOUNT) VALUES (" +
                                                      std::to_string(1000 + rev) + ", 'step', '', 0)\n";
        }
        WriteTextFile(Core("db/convertdb.qdm"), s);
    }
    std::vector<int> MarkRows() {
        std::vector<int> ids;
        for (const auto& row : TTestDatabases::PeopleRows(Core("db/main.qdb"))) {
            int id = std::stoi(row.substr(0, row.find('|')));
            if (id >= 1000) ids.push_back(id);
        }
        return ids;
    }
    void Restore() {
        RestoreBackup(Archive, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true, true);
    }
};


// The restore and conversion runs, once with the embedded engine and once with a server
// named in the settings, which then runs every database step including the conversion's.
struct ConversionOnEngine : ::testing::TestWithParam<TEngineKind> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Engine, ConversionOnEngine, ::testing::ValuesIn(AllEngineKinds),
                         [](const auto& info) { return EngineKindName(info.param); });

TEST_P(ConversionOnEngine, StepsAfterTheBackupsRevisionRunOnceEach) {
    TEngineUnderTest engine(GetParam());
    TConversionFixture f(&engine);
    f.WriteSteps();
    Platform().RegWriteInteger(CoreKey, "revision", 102);
    f.Restore();
    EXPECT_EQ(f.MarkRows(), (std::vector<int>{1101, 1102}));
    // "new_rev" names another target.
    SetCmdLine(TCommandLine({"orvndbm", "r", f.Archive, "-new_rev", "101"}));
    f.Restore();
    SetCmdLine(TCommandLine({"orvndbm"}));
    EXPECT_EQ(f.MarkRows(), (std::vector<int>{1101}));
}

TEST(Conversion, AFailingStepRollsTheWholeRestoreBack) {
    TConversionFixture f;
    f.WriteSteps("INSERT INTO NO_SUCH_TABLE VALUES (1)");
    Platform().RegWriteInteger(CoreKey, "revision", 102);
    f.ChangeInstallation();
    TTestDatabases::Execute(f.Core("db/main.qdb"), "DELETE FROM PEOPLE WHERE ID > 10");
    auto before = f.Snapshot();
    EXPECT_EQ(ErrorOf([&] { f.Restore(); }), "Error converting data files to current Orvane version");
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    EXPECT_EQ(Platform().RegReadInteger(CoreKey, "dbrevision").value_or(0), 10);
}

TEST(Conversion, ScriptErrorsAreClear) {
    TConversionFixture f;
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {"[next]\nsql=x\n", "Wrong conversion step \"next\" in " + f.Core("db/convertdb.qdm") +
                                ": a step is named by its revision number"},
        {"[101]\nsql=DELETE FROM PEOPLE\n",
         "Conversion step 101 of " + f.Core("db/convertdb.qdm") + " has a statement before any \"database\" line"},
        {"[101]\ndatabase=%COREPATH%\\db\\main.qdb\nstatement=x\n",
         "Unknown key \"statement\" in conversion step 101 of " + f.Core("db/convertdb.qdm")},
    };
    for (const auto& c : cases) {
        WriteTextFile(f.Core("db/convertdb.qdm"), c.script);
        EXPECT_EQ(ErrorOf([&] { ConvertIt(f.Core("db/convertdb.qdm"), 100, 101, f.Inst.Core(), "", nullptr, nullptr); }),
                  c.expected);
    }
    EXPECT_EQ(ErrorOf([&] { ConvertIt(f.Core("db/convertdb.qdm"), 101, 100, f.Inst.Core(), "", nullptr, nullptr); }),
              "Data files of revision 101 cannot be converted down to revision 100");
    std::string failed = ErrorOf([&] {
        WriteTextFile(f.Core("db/convertdb.qdm"), "[101]\ndatabase=%COREPATH%\\db\\main.qdb\nsql=SELEC nonsense\n");
        ConvertIt(f.Core("db/convertdb.qdm"), 100, 101, f.Inst.Core(), "", nullptr, nullptr);
    });
    EXPECT_EQ(failed.rfind("Conversion step 101 failed on database " + f.Core("db/main.qdb") + ".\r\n", 0), 0u)
        << failed;
    EXPECT_NE(failed.find("Token unknown"), std::string::npos) << failed;
}

TEST_P(ConversionOnEngine, ModeC) {
    TEngineUnderTest engine(GetParam());
    TConversionFixture f(&engine);
    f.WriteSteps();
    auto r = f.Inst.Run({"c", "abc", "-e"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_NE(ReadTextFile(f.Inst.LogFile()).find("'abc' is not a valid integer value"), std::string::npos);
    EXPECT_TRUE(f.MarkRows().empty());

    r = f.Inst.Run({"c", "102", "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << ReadTextFile(f.Inst.LogFile());
    EXPECT_EQ(f.MarkRows(), (std::vector<int>{1101, 1102}));

    // A failing step: exit 255 with the fixed text, the server's message in the log.
    f.WriteSteps("INSERT INTO NO_SUCH_TABLE VALUES (1)");
    TTestDatabases::Execute(f.Core("db/main.qdb"), "DELETE FROM PEOPLE WHERE ID >= 1000");
    r = f.Inst.Run({"c", "103", "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 255);
    std::string log = ReadTextFile(f.Inst.LogFile());
    EXPECT_NE(log.find("NO_SUCH_TABLE"), std::string::npos);
    EXPECT_NE(log.rfind("Error converting data files to current Orvane version"), std::string::npos);

    if (engine.Server()) {
        // The conversion's attachment goes to the server as well: a password the server
        // refuses fails it (the embedded engine checks none), and no step runs.
        f.WriteSteps();
        TTestDatabases::Execute(f.Core("db/main.qdb"), "DELETE FROM PEOPLE WHERE ID >= 1000");
        const std::string settings = f.Inst.Home() + "/orvndbm.ini";
        TIniFile ini;
        ini.LoadFromFile(settings);
        ini.WriteString("main", "defaultdbpassword", "not-the-password");
        ASSERT_TRUE(ini.SaveToFile(settings));
        r = f.Inst.Run({"c", "103", "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        log = ReadTextFile(f.Inst.LogFile());
        EXPECT_NE(log.find("Your user name and password are not defined"), std::string::npos) << log;
        EXPECT_TRUE(f.MarkRows().empty());
        EXPECT_EQ(log.find(engine.Password()), std::string::npos);
    }
}

// One row per fault of a restore or of the recovery that was found by trying to break them
// (numbered as they were found); each row failed before its fix.
TEST(RestoreFaults, EachFaultOnce) {
    struct Row {
        const char* fault;
        std::function<void()> check;
    };
    Row rows[] = {
        {"3: files restored from a newer archive are current; the kept ones are converted",
         [] {
             TConversionFixture f;
             TTestDatabases::CreateSample(f.Core("db/kept.qdb"), 5);
             WriteTextFile(f.Core("db/convertdb.qdm"),
                           "[102]\ndatabase=%COREPATH%\\db\\main.qdb\n"
                           "sql=INSERT INTO PEOPLE (ID, NAME, NOTE, AMOUNT) VALUES (1102, 'step', '', 0)\n"
                           "database=%COREPATH%\\db\\kept.qdb\n"
                           "sql=ALTER TABLE PEOPLE ADD REV102 INTEGER\n");
             std::vector<std::string> log;
             const std::vector<std::string> restored = {f.Core("db/main.qdb")};
             ConvertIt(f.Core("db/convertdb.qdm"), 100, 102, f.Inst.Core(), "",
                       [&](const std::string& line) { log.push_back(line); }, &restored);
             EXPECT_TRUE(f.MarkRows().empty()); // main.qdb: skipped
             // kept.qdb: converted, the column of revision 102 is there.
             EXPECT_NO_THROW(TTestDatabases::Execute(f.Core("db/kept.qdb"), "UPDATE PEOPLE SET REV102 = 1"));
             auto has = [&](const std::string& text) { return std::find(log.begin(), log.end(), text) != log.end(); };
             EXPECT_TRUE(has("skipping " + f.Core("db/main.qdb") +
                             ": restored from the backup, it is already at revision 102"));
             EXPECT_TRUE(has("converting " + f.Core("db/kept.qdb") + ": kept from the installation at revision 100"));
         }},
        {"4: a conversion failing half-way leaves a database the restore did not bring as before",
         [] {
             TConversionFixture f;
             TTestDatabases::CreateSample(f.Core("db/late.qdb"), 5); // made after the backup
             WriteTextFile(f.Core("db/convertdb.qdm"),
                           "[101]\ndatabase=%COREPATH%\\db\\late.qdb\n"
                           "sql=INSERT INTO PEOPLE (ID, NAME, NOTE, AMOUNT) VALUES (2101, 'step', '', 0)\n"
                           "[102]\ndatabase=%COREPATH%\\db\\main.qdb\nsql=INSERT INTO NO_SUCH_TABLE VALUES (1)\n");
             Platform().RegWriteInteger(CoreKey, "revision", 102);
             const auto lateRows = TTestDatabases::PeopleRows(f.Core("db/late.qdb"));
             auto before = f.Snapshot();
             EXPECT_EQ(ErrorOf([&] { f.Restore(); }), "Error converting data files to current Orvane version");
             auto after = f.Snapshot();
             EXPECT_EQ(after, before) << Describe(before, after);
             EXPECT_EQ(TTestDatabases::PeopleRows(f.Core("db/late.qdb")), lateRows);
             EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
         }},
        {"5: a rollback puts a file back with its time to the nanosecond",
         [] {
             TRestoreFixture f;
             f.ChangeInstallation(); // db/main.txt: 1710000001.123456789
             auto before = f.Snapshot();
             TFaultPlatform fault(Platform());
             TPlatform* old = SetPlatform(&fault);
             fault.FailAt(TFaultPlatform::Move, 4, EIO); // after main.txt was set aside and replaced
             std::string error = ErrorOf([&] {
                 RestoreBackup(f.Archive, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true, true);
             });
             SetPlatform(old);
             EXPECT_NE(error, "");
             auto after = f.Snapshot();
             EXPECT_EQ(after.at("db/main.txt").TimeNs, int64_t(1710000001) * 1000000000 + 123456789);
             EXPECT_EQ(after, before) << Describe(before, after);
         }},
        {"9: what killed runs leave in the work folder goes at the next start",
         [] {
             TRestoreFixture f;
             const std::string w = f.WorkFolder();
             WriteTextFile(w + "/corerest/f0.tmp", "a restore's extracted file");
             WriteTextFile(w + "/qdbbkp.tmp", "a trial backup");
             WriteTextFile(w + "/main.qdb.qbak", "a database backup");
             WriteTextFile(w + "/main.qdb.rest", "its trial restore");
             WriteTextFile(w + "/notes.txt", "not the program's");
             RecoverInterruptedOperations(w);
             std::vector<std::string> left;
             Platform().ListDirectory(w, left);
             EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
         }},
        {"9: an old work folder that cannot be deleted does not stop the next restore",
         [] {
             TRestoreFixture f;
             WriteTextFile(f.WorkFolder() + "/corerest/stuck.tmp", "will not go");
             TFaultPlatform fault(Platform());
             TPlatform* old = SetPlatform(&fault);
             fault.FailAt(TFaultPlatform::RemoveTree, 1, EPERM);
             std::string error = ErrorOf([&] {
                 RestoreBackup(f.Archive, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true, true);
             });
             SetPlatform(old);
             EXPECT_EQ(error, "");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "main data v1");
             EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest-1"));
             RecoverInterruptedOperations(f.WorkFolder()); // the next start
             EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        row.check();
    }
}
