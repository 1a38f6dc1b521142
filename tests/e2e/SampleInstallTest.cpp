// The backup and check run end to end on a sample installation (tests/support/
// TSampleInstall.h) with the scripts the product ships, through the orvndbm program as an
// installer or scheduler runs it: no terminal, exit codes, log, stderr.
#include "archive/TMemTable.h"
#include "archive/TTextScrambler.h"
#include "archive/WrappedTable.h"
#include "database/ThreadServices.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "restore/ArchiveExtraction.h"
#include "support/TArchiveContents.h"
#include "support/TFirebirdServer.h"
#include "support/TSampleInstall.h"
#include "support/TTestDatabases.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const std::string U = TTestDatabases::User;
const std::string P = TTestDatabases::Password;

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa", since the search goes on
// behind each match. The part must not be empty, or the search would stay at the same place.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string Qkp() {
    return std::string(ORVNDBM_BUILD_DIR) + "/qkp";
}

// A file that cannot be opened reads as an empty string, so comparing two results does not by
// itself prove that the files exist.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds, or -1 when the file cannot be examined, which no date set by these tests equals.
int64_t Mtime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

// Sets the access and the modification time to the same second. A failed assertion leaves only
// this helper; the calling test is marked as failed but goes on.
void SetMtime(const std::string& path, int64_t seconds) {
    struct timespec t[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Looks at the owner's write bit alone. A missing file counts as not read-only, so a false result
// says nothing about its existence.
bool IsReadOnly(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

// Turns the exception by which ValidateDatabase reports a bad database into false, so tests can
// expect either outcome. Only exceptions derived from std::exception are taken as that answer.
bool Validates(const std::string& db, const std::string& user, const std::string& password) {
    try {
        ValidateDatabase(db, user, password);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The log lines from the first that contains `from` up to (not including) the next line
// that starts a file of the check ("verifying qdb", "validating qmt").
std::vector<std::string> LinesOfFile(const std::vector<std::string>& lines,
                                     const std::string& from) {
    std::vector<std::string> r;
    bool in = false;
    for (const auto& l : lines) {
        // The end is tested before the start. The first wanted line may itself contain ":
        // verifying qdb ", and in this order it opens the block instead of ending it at once.
        // Without a match the result is empty.
        if (in && (Contains(l, ": verifying qdb ") || Contains(l, ": validating qmt "))) break;
        if (!in && Contains(l, from)) in = true;
        if (in) r.push_back(l);
    }
    return r;
}

const int64_t OldTime = 1500000000; // an even second: file dates keep 2-second steps

// A value in section "main" of the installation's orvndbm.ini.
void SetSetting(TSampleInstall& s, const std::string& key, const std::string& value) {
    const std::string file = s.Install.Home() + "/orvndbm.ini";
    TIniFile ini;
    // Loads the existing file before writing, so the other settings are carried over when it is
    // saved.
    ini.LoadFromFile(file);
    ini.WriteString("main", key, value);
    ASSERT_TRUE(ini.SaveToFile(file));
}

// The restore password that the archives of the "earlier version" rows record.
const std::string OldArchiveSecret = "old-archive-secret";

// The runs that reach the databases, once with the embedded engine and once with a
// server named in the settings ("dbserver"), which then does every database step.
struct SampleInstallOnEngine : ::testing::TestWithParam<TEngineKind> {};

// The sample installation one engine serves, that engine's user and password, and the rows
// the two databases hold at the start.
struct TSampleOnEngine {
    // The order of these members matters: Sample is built from Inst, so Inst must come before it,
    // and destruction runs backwards, with the engine going last. The structured bindings in the
    // tests follow this order too.
    TEngineUnderTest Engine;
    TTestInstall Inst;
    TSampleInstall Sample;
    std::string User, Password;
    std::vector<std::string> PeopleRows, EntryRows;

    explicit TSampleOnEngine(TEngineKind kind) : Engine(kind), Sample(Inst) {
        // Points the installation at the engine before a test runs the program in it.
        Engine.UseIn(Inst);
        User = Engine.User();
        Password = Engine.Password();
        // Read before a test damages or changes anything, so these rows are what a rebuild or
        // restore has to bring back.
        PeopleRows = TTestDatabases::PeopleRows(Sample.MainDb);
        EntryRows = TSampleInstall::EntryRows(Sample.SecondDb);
    }
};

} // namespace

// Runs each TEST_P of this suite once for every engine kind. The name function supplies the last
// part of the test name, which must differ between kinds.
INSTANTIATE_TEST_SUITE_P(Engine, SampleInstallOnEngine, ::testing::ValuesIn(AllEngineKinds),
                         [](const auto& info) { return EngineKindName(info.param); });

TEST_P(SampleInstallOnEngine, BackupWritesAnArchiveThatRestoresEveryFile) {
    TSampleOnEngine on(GetParam());
    // Binds all seven members by reference in the order of their declaration, so adding or moving
    // one means changing this list. U and P here hide the constants of the same names above and
    // stand for the tested engine's user and password.
    auto& [engine, inst, s, U, P, peopleRows, entryRows] = on;

    // With -e an error does not appear on stderr, so a failure here has to be looked up in the
    // log.
    auto r = inst.Run({"b", s.BackupScript, "-e", "-q"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    ASSERT_TRUE(PathExists(s.Archive));
    EXPECT_TRUE(Contains(ReadTextFile(inst.LogFile()),
                         "Backup file " + s.Archive + " successfully created"));
    EXPECT_TRUE(s.WorkFolderEntries().empty());
    EXPECT_FALSE(Contains(ReadTextFile(inst.LogFile()), P));
    // The database records keep the restore user (the scripts' default) but not its
    // password, not even scrambled.
    EXPECT_TRUE(Contains(ReadBytes(s.Archive), XorEncode(DefaultArchiveTextKey(), "sysdba")));
    // The line above shows that a scrambled text can be found in the archive this way, which gives
    // the failed search for the password its meaning.
    EXPECT_FALSE(Contains(ReadBytes(s.Archive), XorEncode(DefaultArchiveTextKey(), P)));

    auto test = TTestInstall::RunProgram(Qkp(), {"test", s.Archive});
    EXPECT_EQ(test.ExitCode, 0) << test.Stdout << test.Stderr;
    // The tool counts databases, tables and plain files. Folder records are in the archive as well
    // but do not add to this total.
    const size_t files = s.Databases.size() + s.Tables.size() + s.PlainFiles.size();
    EXPECT_TRUE(Contains(test.Stdout, std::to_string(files) + " files, 0 failed")) << test.Stdout;

    auto entries = ReadArchiveContents(s.Archive);
    // Plain files: byte for byte.
    for (const auto& f : s.PlainFiles) {
        const TArchiveEntry* e = FindEntry(entries, s.StoredName(f));
        ASSERT_NE(e, nullptr) << f;
        // The record kinds told apart in this test are 1 for a plain file, 2 for a database, 3 for
        // a memory table and 4 for a folder cleared on restore.
        EXPECT_EQ(e->Kind, 1);
        EXPECT_EQ(e->Content, ReadBytes(f)) << f;
    }
    // The forms folder is cleared on restore: its records come before its files.
    const TArchiveEntry* clear = FindEntry(entries, "%COREPATH%\\forms");
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->Kind, 4);
    ASSERT_NE(FindEntry(entries, "%COREPATH%\\forms\\reports\\yearly"), nullptr);
    // Memory tables: as they were, and they load.
    const std::string out = inst.Path("extracted");
    fs::create_directories(out);
    for (const auto& t : s.Tables) {
        const TArchiveEntry* e = FindEntry(entries, s.StoredName(t));
        ASSERT_NE(e, nullptr) << t;
        EXPECT_EQ(e->Kind, 3);
        // Only the file name is kept, so the extracted copies lie side by side in one folder and
        // their names must differ.
        const std::string copy = out + "/" + fs::path(t).filename().string();
        WriteTextFile(copy, e->Content);
        EXPECT_NO_THROW(ValidateMemTableFile(copy));
        TMemTable loaded;
        ASSERT_TRUE(LoadWrappedTableFromFile(copy, loaded, true));
        // Compares the serialised tables, not the files: the loaded content has to equal the
        // sample table, however the wrapping around it looks.
        EXPECT_EQ(loaded.SaveToBytes(), TSampleInstall::SampleTable(t).SaveToBytes());
    }
    // Databases: the stored backups restore to databases that validate and hold the rows.
    for (const auto& db : s.Databases) {
        const TArchiveEntry* e = FindEntry(entries, s.StoredName(db));
        ASSERT_NE(e, nullptr) << db;
        EXPECT_EQ(e->Kind, 2);
        // A database "x.ext" gives "x.qbak" for the stored backup and "x.ext" for its restored
        // copy, both in the extraction folder and away from the original.
        const std::string backup = out + "/" + fs::path(db).stem().string() + ".qbak";
        const std::string restored = out + "/" + fs::path(db).filename().string();
        WriteTextFile(backup, e->Content);
        // Must succeed before the test goes on, since the lines below open the restored file.
        ASSERT_NO_THROW(RestoreDatabase(backup, restored, 0, false, U, P));
        EXPECT_TRUE(Validates(restored, U, P)) << db;
        // Every database that is not the main one is compared with the rows of the second, so a
        // third sample database would need its own branch.
        if (db == s.MainDb)
            EXPECT_EQ(TTestDatabases::PeopleRows(restored), peopleRows);
        else
            EXPECT_EQ(TSampleInstall::EntryRows(restored), entryRows);
    }

    // The program's restore puts the databases back over changed ones.
    TTestDatabases::Execute(s.MainDb, "delete from PEOPLE where ID > 10");
    // Both databases now differ from the archive, one by missing rows and one by changed text, so
    // a restore that did nothing would be noticed.
    TTestDatabases::Execute(s.SecondDb, "update ENTRIES set TEXT = 'changed'");
    auto restore = inst.Run({"r", s.Archive, "-e", "-q"});
    // The log is added to the failure message because -e keeps the reason off stderr.
    ASSERT_EQ(restore.ExitCode, 0) << restore.Stderr << ReadTextFile(inst.LogFile());
    EXPECT_TRUE(Contains(ReadLines(inst.LogFile()).back(), "Restore process completed"));
    EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb), peopleRows);
    EXPECT_EQ(TSampleInstall::EntryRows(s.SecondDb), entryRows);
    for (const auto& db : s.Databases)
        EXPECT_TRUE(Validates(db, U, P)) << db;
    EXPECT_TRUE(s.WorkFolderEntries().empty());
    EXPECT_FALSE(Contains(ReadTextFile(inst.LogFile()), P));
}

TEST_P(SampleInstallOnEngine, CheckRebuildsEveryDatabaseInPlaceAndReportsTheDamagedOneOnce) {
    TSampleOnEngine on(GetParam());
    auto& [engine, inst, s, U, P, peopleRows, entryRows] = on;
    // This damage makes validation fail but leaves the rows recoverable, as the comparison with
    // peopleRows after the rebuild requires.
    TTestDatabases::DamageIndex(s.MainDb);
    // Makes sure the damage is really detected; otherwise the single error report expected below
    // could not be put down to it.
    ASSERT_FALSE(Validates(s.MainDb, U, P));
    std::map<std::string, std::string> before;
    for (const auto& db : s.Databases) {
        // Done after the validation above, because opening a database changes its date. Reading
        // the bytes afterwards leaves the modification time alone.
        SetMtime(db, OldTime);
        before[db] = ReadBytes(db);
    }
    // Makes the second database read-only, to show that the check can still rebuild it and puts
    // the attribute back.
    ASSERT_EQ(chmod(s.SecondDb.c_str(), 0444), 0);
    const std::string tablesBefore = ReadBytes(s.Tables[0]) + ReadBytes(s.Tables[1]);

    // Without -e, so that the validation error reaches stderr. The exit code is 0 all the same: a
    // damaged database that could be rebuilt does not fail the check.
    auto r = inst.Run({"v", s.CheckScript, "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    // Reported once: the box of the validation error (no display: a line on stderr).
    EXPECT_EQ(Count(r.Stderr, "Safekeep Error:"), 1u) << r.Stderr;
    EXPECT_TRUE(Contains(r.Stderr, "Safekeep Error: Error validating database " + s.MainDb + "."))
        << r.Stderr;

    EXPECT_FALSE(PathExists(s.CheckArchive));
    EXPECT_TRUE(s.WorkFolderEntries().empty());
    // Rebuilt in place with the date and attributes kept (looked at before the checks
    // below open the files, which changes their dates).
    for (const auto& db : s.Databases) {
        EXPECT_EQ(Mtime(db), OldTime) << db;
        // Different bytes under an unchanged date show that the file was really rebuilt and its
        // date put back, not that it was skipped.
        EXPECT_NE(ReadBytes(db), before[db]) << db;
    }
    EXPECT_TRUE(IsReadOnly(s.SecondDb));
    EXPECT_FALSE(IsReadOnly(s.MainDb));
    // Writable again before the checks below open the database.
    ASSERT_EQ(chmod(s.SecondDb.c_str(), 0644), 0);
    for (const auto& db : s.Databases)
        EXPECT_TRUE(Validates(db, U, P)) << db;
    EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb), peopleRows); // COUNT_PEOPLE changes nothing
    EXPECT_EQ(TSampleInstall::EntryRows(s.SecondDb), entryRows);
    // Both tables are compared in one string. The check validates them but, unlike the databases,
    // does not rewrite them.
    EXPECT_EQ(ReadBytes(s.Tables[0]) + ReadBytes(s.Tables[1]), tablesBefore);

    const auto lines = ReadLines(inst.LogFile());
    const std::string log = ReadTextFile(inst.LogFile());
    EXPECT_TRUE(Contains(log, ": Orvane data files check completed\r\n"));
    // The main database's section runs its procedure; the blank runproc runs nothing.
    auto mainLines = LinesOfFile(lines, ": verifying qdb " + s.MainDb);
    auto secondLines = LinesOfFile(lines, ": verifying qdb " + s.SecondDb);
    ASSERT_FALSE(mainLines.empty());
    ASSERT_FALSE(secondLines.empty());
    size_t procedures = 0;
    for (const auto& l : mainLines)
        procedures += Contains(l, ": running procedure COUNT_PEOPLE on file ");
    // One call among the main database's lines and, further down, one in the whole log: together
    // they rule out a call for any other file.
    EXPECT_EQ(procedures, 1u);
    for (const auto& l : secondLines)
        EXPECT_FALSE(Contains(l, "procedure")) << l;
    EXPECT_EQ(Count(log, "running procedure"), 1u);
    for (const auto& t : s.Tables)
        EXPECT_TRUE(Contains(log, ": validating qmt " + t));
}

TEST(SampleInstall, AFailedBackupOverAnExistingArchiveLeavesIt) {
    struct Case {
        const char* Name;
        std::function<void(TSampleInstall&, TEngineUnderTest&)> Prepare;
        std::string Expected; // the start of the error
        // A row that names no engine runs with the embedded one; the rows about a server set this
        // field and the reason after it.
        TEngineKind Engine = TEngineKind::Embedded;
        std::string Reason = ""; // the server's text, somewhere in the log
    };
    const auto setting = [](TSampleInstall& s, const std::string& key, const std::string& value) {
        const std::string file = s.Install.Home() + "/orvndbm.ini";
        TIniFile ini;
        ini.LoadFromFile(file);
        ini.WriteString("main", key, value);
        ASSERT_TRUE(ini.SaveToFile(file));
    };
    // The rows fail at different stages: while files are collected, while a database is validated,
    // and in the last row while it is backed up. The expected start of the error tells these
    // stages apart.
    const Case cases[] = {
        {"no match for failnofile",
         [](TSampleInstall& s, TEngineUnderTest&) {
             // Appends a section whose pattern matches nothing; failnofile=yes is what turns that
             // into an error.
             WriteTextFile(s.BackupScript, ReadTextFile(s.BackupScript) +
                                               "\n[%COREPATH%\\reports\\*.rpt]\nfailnofile=yes\n");
         },
         "No such files found: %COREPATH%\\reports\\*.rpt"},
        {"a damaged database in a qdb section",
         [](TSampleInstall& s, TEngineUnderTest&) { TTestDatabases::DamageDataPage(s.MainDb); },
         "Error validating database "},
        {"the server is down",
         [](TSampleInstall&, TEngineUnderTest& e) { e.Server()->Stop(); },
         "Error validating database ", TEngineKind::Server, "Unable to complete network request to host"},
        {"a wrong password for the server",
         [&](TSampleInstall& s, TEngineUnderTest&) { setting(s, "defaultdbpassword", "not-the-password"); },
         "Error validating database ", TEngineKind::Server, "Your user name and password are not defined"},
        {"a server that refuses the databases' folder",
         [](TSampleInstall& s, TEngineUnderTest& e) {
             // The only folder the server may use is one that holds no database, so the run
             // already fails at validation.
             e.Server()->Reconfigure("DatabaseAccess = Restrict " + s.Install.Path("elsewhere") + "\n");
         },
         "Error validating database ", TEngineKind::Server, "is not allowed by server configuration"},
        {"a server that refuses the work folder (the trial restore)",
         [](TSampleInstall& s, TEngineUnderTest& e) {
             // Here the databases' own folder is allowed, so validation passes. The work folder
             // lies outside it, and the failure comes only when the backup is restored there on
             // trial.
             e.Server()->Reconfigure("DatabaseAccess = Restrict " + s.Core + "/db\n");
         },
         "Error backing up database ", TEngineKind::Server, "is not allowed by server configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new engine for each row, since Prepare may stop or reconfigure the server and that
        // must not carry over to the next row.
        TEngineUnderTest engine(c.Engine);
        TTestInstall inst;
        TSampleInstall s(inst, 50);
        engine.UseIn(inst);
        // Stands in the place where the backup would write, so the test can tell an untouched file
        // from a replaced or deleted one.
        WriteTextFile(s.Archive, PreviousArchive);
        // Runs after UseIn and the other set-up, so the settings and scripts it changes are the
        // ones the program finds.
        c.Prepare(s, engine);
        auto r = inst.Run({"b", s.BackupScript, "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        EXPECT_EQ(r.Stderr, "");
        // The program's own error must be the last line of the log, while the server's reason may
        // stand anywhere in it.
        EXPECT_TRUE(Contains(ReadLines(inst.LogFile()).back(), ": " + c.Expected))
            << ReadLines(inst.LogFile()).back();
        const std::string log = ReadTextFile(inst.LogFile());
        EXPECT_TRUE(Contains(log, c.Reason)) << log;
        // There is a server object only for the server rows, and only there is its password looked
        // for in the log.
        if (engine.Server()) {
            EXPECT_FALSE(Contains(log, engine.Password()));
        }
        EXPECT_EQ(ReadTextFile(s.Archive), PreviousArchive);
        std::vector<std::string> left;
        Platform().ListDirectory(fs::path(s.Archive).parent_path().string(), left);
        // The exact listing shows that no partial or temporary archive was left beside the old
        // one.
        EXPECT_EQ(left, std::vector<std::string>{"fullbackup.qkp"});
        EXPECT_TRUE(s.WorkFolderEntries().empty());
    }
}

// A restore whose databases the server cannot restore fails with the server's reason and
// leaves the installation as it was: the current databases stay in place, unchanged.
TEST(SampleInstall, ARestoreTheServerFailsRollsBack) {
    struct Case {
        const char* Name;
        TEngineKind BackupEngine; // the engine the archive is made with
        // Prepare gets the server itself, not the engine, because every row of this test restores
        // through one.
        std::function<void(TSampleInstall&, TFirebirdServer&)> Prepare;
        std::string Reason;
    };
    const Case cases[] = {
        {"the server is down", TEngineKind::Server,
         [](TSampleInstall&, TFirebirdServer& server) { server.Stop(); },
         "Unable to complete network request to host"},
        {"a server that refuses the databases' folder", TEngineKind::Server,
         [](TSampleInstall& s, TFirebirdServer& server) {
             server.Reconfigure("DatabaseAccess = Restrict " + s.Install.Path("elsewhere") + "\n");
         },
         "is not allowed by server configuration"},
        // Archives hold no password: the restoring installation's own is the one used.
        {"an installation whose database password is not the server's", TEngineKind::Server,
         [](TSampleInstall& s, TFirebirdServer&) { SetSetting(s, "defaultdbpassword", "not-the-password"); },
         "Your user name and password are not defined"},
        // An archive of an earlier version restores with the password it records.
        {"an earlier archive that records a password the server does not take", TEngineKind::Server,
         [](TSampleInstall& s, TFirebirdServer&) { StoreRestorePassword(s.Archive, OldArchiveSecret); },
         "Your user name and password are not defined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TEngineUnderTest engine(TEngineKind::Server);
        TTestInstall inst;
        TSampleInstall s(inst, 30);
        // BackupEngine decides whether the server is already in the settings for the backup; the
        // restore below uses it in any case.
        if (c.BackupEngine == TEngineKind::Server) engine.UseIn(inst);
        auto r = inst.Run({"b", s.BackupScript, "-e", "-q"});
        ASSERT_EQ(r.ExitCode, 0) << ReadTextFile(inst.LogFile());
        engine.UseIn(inst);
        // Makes the current database differ from the archived one. The 10 rows found at the end
        // are then those from before the restore, not restored ones.
        TTestDatabases::Execute(s.MainDb, "delete from PEOPLE where ID > 10");
        std::map<std::string, std::string> before;
        // Taken after the deletion and before Prepare, so it is exactly the state the failed
        // restore has to leave.
        for (const auto& db : s.Databases)
            before[db] = ReadBytes(db);
        c.Prepare(s, *engine.Server());

        r = inst.Run({"r", s.Archive, "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        const std::string log = ReadTextFile(inst.LogFile());
        EXPECT_TRUE(Contains(log, c.Reason)) << log;
        EXPECT_FALSE(Contains(log, engine.Password()));
        EXPECT_FALSE(Contains(log, OldArchiveSecret));
        // The bytes are compared before PeopleRows opens the main database, since opening a
        // database can alter its file.
        for (const auto& db : s.Databases)
            EXPECT_EQ(ReadBytes(db), before[db]) << db;
        EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb).size(), 10u);
        EXPECT_TRUE(s.WorkFolderEntries().empty());
    }
}

// Which password a restore and a check of an archive attach with: the restoring
// installation's for archives that hold none (every archive made now), the recorded one for
// archives of earlier versions, whatever that text is.
TEST(SampleInstall, ARestoreAttachesWithThePasswordOfTheInstallationOrOfAnEarlierArchive) {
    struct Case {
        const char* Name;
        TEngineKind BackupEngine, RestoreEngine;
        std::string Stored;  // the archive as an earlier version wrote it; {SERVER}: the server's password
        std::string Setting; // "defaultdbpassword" of the restoring installation, when set
        std::string Reason;  // "": the restore goes through
    };
    // In the second row the password in the settings is wrong on purpose, so the restore can
    // succeed only with the recorded one. The last row records 318 characters, 18 of the secret
    // and 300 of 'p', which the engine refuses as too long.
    const Case cases[] = {
        {"an archive made with the embedded engine, restored through a server", TEngineKind::Embedded,
         TEngineKind::Server},
        {"an earlier archive that records the server's password, another one in the settings",
         TEngineKind::Server, TEngineKind::Server, "{SERVER}", "not-the-password"},
        // The engine takes the password as UTF-8 even where it checks none.
        {"an earlier archive whose password is not UTF-8", TEngineKind::Embedded, TEngineKind::Embedded,
         "\xff\xfe\x80" + OldArchiveSecret, "", "Bad international character in tag isc_spb_password"},
        {"an earlier archive whose password is longer than the engine takes", TEngineKind::Embedded,
         TEngineKind::Embedded, OldArchiveSecret + std::string(300, 'p'), "", "Database password is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // One engine object serves both runs, so it has to be a server as soon as either of them
        // needs one. UseIn is then called only before the runs that are to go through it.
        const bool server = c.BackupEngine == TEngineKind::Server || c.RestoreEngine == TEngineKind::Server;
        TEngineUnderTest engine(server ? TEngineKind::Server : TEngineKind::Embedded);
        TTestInstall inst;
        TSampleInstall s(inst, 30);
        if (c.BackupEngine == TEngineKind::Server) engine.UseIn(inst);
        auto r = inst.Run({"b", s.BackupScript, "-e", "-q"});
        ASSERT_EQ(r.ExitCode, 0) << ReadTextFile(inst.LogFile());
        std::string stored = c.Stored;
        // The table cannot hold the server's password, which is asked from the engine object made
        // for this row, so the placeholder is replaced here.
        if (stored == "{SERVER}") stored = engine.Password();
        // Changes the archive after the backup, because a backup made now records no password.
        if (!stored.empty()) StoreRestorePassword(s.Archive, stored);
        if (c.RestoreEngine == TEngineKind::Server) engine.UseIn(inst);
        // Comes after UseIn so that this value is the one in force when the restore starts.
        if (!c.Setting.empty()) SetSetting(s, "defaultdbpassword", c.Setting);
        // The rows before the deletion, which a successful restore has to bring back.
        const auto rows = TTestDatabases::PeopleRows(s.MainDb);
        TTestDatabases::Execute(s.MainDb, "delete from PEOPLE where ID > 10");

        // The tool's test of an archive depends on the recorded password too, so a bad one is
        // expected to give the same reason here as in the restore.
        auto test = TTestInstall::RunProgram(Qkp(), {"test", s.Archive});
        r = inst.Run({"r", s.Archive, "-e", "-q"});
        const std::string log = ReadTextFile(inst.LogFile());
        // Both secrets are looked for in every row, whichever password it uses, and in the output
        // of both programs as well as the log.
        for (const std::string& secret : {OldArchiveSecret, engine.Password()}) {
            EXPECT_FALSE(Contains(log, secret));
            EXPECT_FALSE(Contains(test.Stdout + test.Stderr + r.Stderr, secret));
        }
        if (c.Reason.empty()) {
            EXPECT_EQ(test.ExitCode, 0) << test.Stdout;
            EXPECT_EQ(r.ExitCode, 0) << log;
            EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb), rows);
        } else {
            // The two programs signal failure differently: the tool with 1, the main program with
            // 255.
            EXPECT_EQ(test.ExitCode, 1) << test.Stdout;
            EXPECT_TRUE(Contains(test.Stdout, c.Reason)) << test.Stdout;
            EXPECT_EQ(r.ExitCode, 255);
            EXPECT_TRUE(Contains(log, c.Reason)) << log;
            // Still the 10 rows left by the deletion, so the refused restore did not replace the
            // database.
            EXPECT_EQ(TTestDatabases::PeopleRows(s.MainDb).size(), 10u);
        }
        EXPECT_TRUE(s.WorkFolderEntries().empty());
    }
}

TEST(SampleInstall, WithoutTheIdentityLibraryEveryRunFailsAtOnce) {
    TTestInstall inst;
    TSampleInstall s(inst, 20);
    const std::string bare = inst.Path("bare");
    fs::create_directories(bare);
    const std::string program = bare + "/orvndbm";
    // Copies the program alone into an empty folder, so the library it expects beside it is
    // missing there.
    fs::copy_file(OrvndbmBinary(), program);
    ASSERT_FALSE(PathExists(bare + "/libovident.so"));
    const std::string mainBefore = ReadBytes(s.MainDb);

    for (const auto& [mode, script] : std::vector<std::pair<std::string, std::string>>{
             {"b", s.BackupScript}, {"v", s.CheckScript}}) {
        SCOPED_TRACE(mode);
        // Starts each mode with an empty log, so the last line and the missing start message
        // belong to this run.
        WriteTextFile(inst.LogFile(), "");
        // Starts the copied program directly; inst.Run would start the one that has its library.
        auto r = TTestInstall::RunProgram(program, {mode, script, "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        EXPECT_EQ(r.Stderr, "Safekeep Error: Database ident check phase error\n");
        const std::string log = ReadTextFile(inst.LogFile());
        EXPECT_TRUE(
            Contains(ReadLines(inst.LogFile()).back(), ": Database ident check phase error"));
        // The start message is absent because the run ends before the backup or check begins.
        EXPECT_FALSE(Contains(log, "backup or verifying started"));
        EXPECT_TRUE(Contains(log, "the identity library libovident.so could not be loaded")) << log;
        // The same failure with -e: the exit code stays 255, but stderr is empty.
        r = TTestInstall::RunProgram(program, {mode, script, "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        EXPECT_EQ(r.Stderr, "");
    }
    EXPECT_FALSE(PathExists(s.Archive));
    EXPECT_FALSE(PathExists(s.CheckArchive));
    EXPECT_EQ(ReadBytes(s.MainDb), mainBefore);
    EXPECT_TRUE(s.WorkFolderEntries().empty());
    // The same installation with the library beside the program runs.
    EXPECT_EQ(inst.Run({"b", s.BackupScript, "-e", "-q"}).ExitCode, 0);
}

TEST(SampleInstall, APasswordProtectedArchive) {
    TTestInstall inst;
    TSampleInstall s(inst, 20);
    const std::string secret = "Tr0ub4dor&3";
    std::string script = ReadTextFile(s.BackupScript);
    const std::string plain = "cryptpasswordtype=no";
    // The replacement below relies on this text being there: without it find returns npos and
    // replace throws.
    ASSERT_TRUE(Contains(script, plain));
    script.replace(script.find(plain), plain.size(),
                   "cryptpasswordtype=here\ncryptpassword=" + secret);
    // The changed script gets its own file, and the sample's own script stays as it was.
    const std::string locked = inst.Core() + "/bin/locked.ini";
    WriteTextFile(locked, script);

    auto r = inst.Run({"b", locked, "-e", "-q"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    ASSERT_TRUE(IsBackupCrypted(s.Archive));
    EXPECT_FALSE(Contains(ReadTextFile(inst.LogFile()), secret));

    // Makes a password callback that gives pw and agrees to go on. The text is copied into the
    // callback, so it does not depend on the argument, which for "wrong" is a temporary string.
    auto giving = [](const std::string& pw) {
        return [pw](std::string& password, bool& proceed) {
            password = pw;
            proceed = true;
        };
    };
    EXPECT_TRUE(VerifyBackupPassword(s.Archive, giving(secret)));
    // Looked at after the right and after the wrong password, since verification must leave no
    // work files either way.
    EXPECT_TRUE(s.WorkFolderEntries().empty());
    EXPECT_FALSE(VerifyBackupPassword(s.Archive, giving("wrong")));
    EXPECT_TRUE(s.WorkFolderEntries().empty());

    setenv("ORVNDBM_PASSWORD", "wrong", 1);
    auto bad = TTestInstall::RunProgram(Qkp(), {"test", s.Archive});
    EXPECT_EQ(bad.ExitCode, 1);
    EXPECT_TRUE(Contains(bad.Stdout + bad.Stderr, "Invalid password")) << bad.Stdout << bad.Stderr;
    // The last argument lets setenv replace the wrong value still set from the run before.
    setenv("ORVNDBM_PASSWORD", secret.c_str(), 1);
    auto good = TTestInstall::RunProgram(Qkp(), {"test", s.Archive});
    // Removed right after the run that needs it, so that programs started later do not inherit the
    // password.
    unsetenv("ORVNDBM_PASSWORD");
    EXPECT_EQ(good.ExitCode, 0) << good.Stdout << good.Stderr;

    auto entries = ReadArchiveContents(s.Archive, secret);
    // Takes the second plain file as the sample, so the installation must have at least two.
    const TArchiveEntry* e = FindEntry(entries, s.StoredName(s.PlainFiles[1]));
    ASSERT_NE(e, nullptr);
    // The flag shows that the entry was stored encrypted, and the content check after it that the
    // password brings back the original bytes.
    EXPECT_TRUE(e->Crypted);
    EXPECT_EQ(e->Content, ReadBytes(s.PlainFiles[1]));
}
