/*
 * Runs backup, restore, validation and stored procedures against real sample databases, then reads
 * the rows back or checks the error text. The fixture supplies an install with its own paths,
 * where a test creates its database before handing it to the workers. Expected failures pass
 * through FailureOf, which turns the exception into text, and mostly on to ExpectMessage, which
 * splits that text into the fixed part and the server's part. The streamed backup has to be
 * started, read and stopped in that order, and two plain tests check the parsing of server output
 * without a sample database.
 */
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "database/TFbConnection.h"
#include "database/TFbService.h"
#include "database/TStreamedBackup.h"
#include "database/TdbmDataModule.h"
#include "database/ThreadServices.h"
#include "support/TTestDatabases.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

const std::string U = TTestDatabases::User;
const std::string P = TTestDatabases::Password;

// Runs the operation and returns its error text, failing the test when it succeeds.
std::string FailureOf(const std::function<void()>& operation) {
    // Only EOrvError is caught. Another exception type passes through and fails the test in
    // GoogleTest itself.
    try {
        operation();
    } catch (const EOrvError& e) {
        return e.what();
    }
    // ADD_FAILURE doesn't end the function, so an empty string goes back to the caller, whose own
    // checks then run on it.
    ADD_FAILURE() << "the operation did not fail";
    return std::string();
}

// The text before the server's message, and the server's message.
void ExpectMessage(const std::string& message, const std::string& prefix,
                   const std::string& reason) {
    // The ASSERT returns from this helper when the prefix differs. That also covers a message
    // shorter than the prefix, for which the substr on the next line would throw out_of_range.
    ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
    std::string server = message.substr(prefix.size());
    EXPECT_FALSE(server.empty()) << message;
    EXPECT_NE(server.find(reason), std::string::npos) << message;
}

std::string ServerPart(const char* tmpl) {
    // Every worker text ends with "Error message:\r\n" and the server's message.
    std::string t = tmpl;
    // Drops the template's last two characters, the place of the server's message, so callers can
    // format the rest with names alone and get the exact prefix that ExpectMessage compares.
    return t.substr(0, t.size() - 2);
}

// GoogleTest builds a new fixture object for each test, so FInstall is constructed before a test
// body and destroyed after it. Db only forms a path and creates no file.
class DatabaseWorkers : public ::testing::Test {
protected:
    TTestInstall FInstall;
    std::string Db(const std::string& name) const { return FInstall.Path(name); }
};

// Asks the engine for the page size through a monitoring table. The cast is there because
// QueryStrings delivers text, and at(0) throws if no row comes back.
int RestoredPageSize(const std::string& path) {
    TFbConnection db(path, U, P);
    return std::stoi(
        db.QueryStrings("select cast(mon$page_size as varchar(8)) from mon$database").at(0));
}

// Gives 1 when the engine keeps free space on data pages for later row versions, and 0 when the
// database was restored to use all space.
int ReserveSpace(const std::string& path) {
    TFbConnection db(path, U, P);
    return std::stoi(
        db.QueryStrings("select cast(mon$reserve_space as varchar(8)) from mon$database").at(0));
}

} // namespace

TEST_F(DatabaseWorkers, BackupRestoreValidateAndProcedureKeepTheData) {
    const std::string live = Db("live.qdb"), backup = Db("live.qbak"), copy = Db("copy.rest");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live));
    const auto before = TTestDatabases::PeopleRows(live);
    // The later checks name row 200 as the last one, so the default sample size is pinned here.
    ASSERT_EQ(before.size(), 200u);

    // The workers report failure by throwing, so a plain call is already a check: an exception
    // ends the test.
    ValidateDatabase(live, U, P);
    BackupDatabase(live, backup, U, P);
    ASSERT_TRUE(PathExists(backup));
    RestoreDatabase(backup, copy, 0, false, U, P);
    ValidateDatabase(copy, U, P);
    EXPECT_EQ(TTestDatabases::PeopleRows(copy), before);

    // The procedure changes the copy only, and its change is committed.
    RunDatabaseProcedure(copy, "RAISE_AMOUNTS", U, P);
    const auto after = TTestDatabases::PeopleRows(copy);
    ASSERT_EQ(after.size(), before.size());
    // The last column ends as the row's number plus ten: 1 gives 11 and 200 gives 210. Using front
    // and back relies on PeopleRows returning the rows in number order.
    EXPECT_EQ(after.front(), "1|Name-1-QZXW|note 1 with some text that fills the data pages|11");
    EXPECT_EQ(after.back(),
              "200|Name-200-QZXW|note 200 with some text that fills the data pages|210");
    EXPECT_EQ(TTestDatabases::PeopleRows(live), before);
}

TEST_F(DatabaseWorkers, RestoreOverwritesAndAppliesPageSizeAndUseAllSpace) {
    const std::string live = Db("a.qdb"), backup = Db("a.qbak"), copy = Db("b.qdb");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 20));
    BackupDatabase(live, backup, U, P);

    // Both settings differ from the plain restore further down: an explicit page size, and use of
    // all space, which shows up as a space reserve of 0.
    RestoreDatabase(backup, copy, 8192, true, U, P);
    EXPECT_EQ(RestoredPageSize(copy), 8192);
    EXPECT_EQ(ReserveSpace(copy), 0);

    // Over the existing file: replaced, with the stored page size and space reserve.
    TTestDatabases::Execute(copy, "delete from PEOPLE");
    // The rows were just deleted from the copy, so the final comparison with the live database can
    // hold only if this restore really replaced the file. A page size of 0 means the one stored in
    // the backup, not the 8192 of the file being overwritten.
    RestoreDatabase(backup, copy, 0, false, U, P);
    EXPECT_EQ(RestoredPageSize(copy), TTestDatabases::PageSize);
    EXPECT_EQ(ReserveSpace(copy), 1);
    EXPECT_EQ(TTestDatabases::PeopleRows(copy), TTestDatabases::PeopleRows(live));
}

TEST_F(DatabaseWorkers, FailuresCarryTheFixedTextAndTheServersReason) {
    const std::string live = Db("ok.qdb"), missing = Db("missing.qdb"),
                      notBackup = Db("plain.qbak");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 10));
    WriteTextFile(notBackup, "this is not a backup file\n");
    const std::string backup = Db("ok.qbak");
    // A good backup is needed so that the restore below a file fails because of its target and not
    // its source.
    BackupDatabase(live, backup, U, P);

    // Prefix is the fixed text with the names filled in, and Reason a fragment expected in the
    // server's part. The operations capture locals by reference, so the cases must not outlive
    // this test body.
    struct TCase {
        const char* Name;
        std::function<void()> Operation;
        std::string Prefix;
        std::string Reason;
    };
    const std::string underFile = notBackup + "/x.qdb"; // a folder that is a file
    // The order of names differs by template: a restore puts the target before the backup, a
    // procedure failure puts the procedure before the database.
    const TCase cases[] = {
        {"backup of a missing database", [&] { BackupDatabase(missing, Db("m.qbak"), U, P); },
         OrvFormat(ServerPart(msg::ErrorBackingUpDatabase), missing, Db("m.qbak")),
         "No such file or directory"},
        {"validation of a missing database", [&] { ValidateDatabase(missing, U, P); },
         OrvFormat(ServerPart(msg::ErrorValidatingDatabase), missing), "No such file or directory"},
        {"restore of a file that is no backup",
         [&] { RestoreDatabase(notBackup, Db("n.qdb"), 0, false, U, P); },
         OrvFormat(ServerPart(msg::ErrorRestoringDatabase), Db("n.qdb"), notBackup),
         "expected backup description record"},
        {"restore below a file", [&] { RestoreDatabase(backup, underFile, 0, false, U, P); },
         OrvFormat(ServerPart(msg::ErrorRestoringDatabase), underFile, backup), "Not a directory"},
        {"procedure on a missing database",
         [&] { RunDatabaseProcedure(missing, "RAISE_AMOUNTS", U, P); },
         OrvFormat(ServerPart(msg::ErrorRunningProcedure), "RAISE_AMOUNTS", missing),
         "No such file or directory"},
        {"unknown procedure", [&] { RunDatabaseProcedure(live, "NO_SUCH_PROC", U, P); },
         OrvFormat(ServerPart(msg::ErrorRunningProcedure), "NO_SUCH_PROC", live), "NO_SUCH_PROC"},
    };
    for (const TCase& c : cases) {
        // The trace names the case in a failure report. A failed ASSERT inside ExpectMessage
        // leaves only that helper, so the remaining cases still run.
        SCOPED_TRACE(c.Name);
        ExpectMessage(FailureOf(c.Operation), c.Prefix, c.Reason);
    }
}

// Root may write into a folder without write permission, so the folder that refuses the
// new file is one the kernel refuses to everybody: sysfs allows no new files.
TEST_F(DatabaseWorkers, RestoreIntoAFolderThatRefusesNewFiles) {
    // The test also skips when the target already exists, since the final check that no file was
    // created would then mean nothing.
    if (access("/sys", F_OK) != 0 || access("/sys/orvtest.qdb", F_OK) == 0)
        GTEST_SKIP() << "no sysfs";
    const std::string live = Db("ro.qdb"), backup = Db("ro.qbak"), target = "/sys/orvtest.qdb";
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 5));
    BackupDatabase(live, backup, U, P);
    ExpectMessage(FailureOf([&] { RestoreDatabase(backup, target, 0, false, U, P); }),
                  OrvFormat(ServerPart(msg::ErrorRestoringDatabase), target, backup),
                  "Permission denied");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(DatabaseWorkers, DamagedIndexFailsValidationAndARebuildValidatesClean) {
    const std::string live = Db("hurt.qdb"), backup = Db("hurt.qbak"), rebuilt = Db("hurt.rest");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live));
    // The rows are read before the damage, so they are a sound reference for the rebuilt database.
    const auto rows = TTestDatabases::PeopleRows(live);
    // DamageIndex can fail by a fatal assertion, which ends only that helper. This wrapper stops
    // the test too, so validation isn't tried on an undamaged file.
    ASSERT_NO_FATAL_FAILURE(TTestDatabases::DamageIndex(live));

    ExpectMessage(FailureOf([&] { ValidateDatabase(live, U, P); }),
                  OrvFormat(ServerPart(msg::ErrorValidatingDatabase), live),
                  "Summary of validation errors");

    // A backup holds the rows and the index definitions, not the index pages. It therefore
    // succeeds despite the damage, and the restore builds the index anew.
    BackupDatabase(live, backup, U, P);
    RestoreDatabase(backup, rebuilt, 0, false, U, P);
    ValidateDatabase(rebuilt, U, P);
    EXPECT_EQ(TTestDatabases::PeopleRows(rebuilt), rows);
}

TEST_F(DatabaseWorkers, DamagedDataPageFailsValidationAndBackup) {
    const std::string live = Db("broken.qdb");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live));
    ASSERT_NO_FATAL_FAILURE(TTestDatabases::DamageDataPage(live));
    ExpectMessage(FailureOf([&] { ValidateDatabase(live, U, P); }),
                  OrvFormat(ServerPart(msg::ErrorValidatingDatabase), live),
                  "Summary of validation errors");
    // Unlike index damage, a bad data page stops the backup as well, because the backup has to
    // read the rows on it.
    ExpectMessage(FailureOf([&] { BackupDatabase(live, Db("broken.qbak"), U, P); }),
                  OrvFormat(ServerPart(msg::ErrorBackingUpDatabase), live, Db("broken.qbak")),
                  "wrong page type");
}

TEST_F(DatabaseWorkers, ProcedureNamesCannotChangeTheStatement) {
    const std::string live = Db("proc.qdb");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 3));
    // A plain name is folded to upper case like a name typed in SQL; a procedure with
    // output values runs too.
    RunDatabaseProcedure(live, " raise_amounts ", U, P);
    // COUNT_PEOPLE returns a value and leaves the amounts alone, so the 11 checked next comes from
    // the single raise before it.
    RunDatabaseProcedure(live, "COUNT_PEOPLE", U, P);
    EXPECT_EQ(TTestDatabases::PeopleRows(live).at(0),
              "1|Name-1-QZXW|note 1 with some text that fills the data pages|11");

    // This is no plain identifier, so it is quoted whole and the server looks for one procedure of
    // that name, which doesn't exist.
    const std::string attack = "RAISE_AMOUNTS; delete from PEOPLE";
    const std::string message = FailureOf([&] { RunDatabaseProcedure(live, attack, U, P); });
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the prefix, including the name as it was passed.
    EXPECT_EQ(message.rfind(OrvFormat(ServerPart(msg::ErrorRunningProcedure), attack, live), 0), 0u)
        << message;
    // Three rows show that the delete didn't run. The amount of 11 checked next shows that the
    // raise before the semicolon didn't run either, as it would have increased it again.
    EXPECT_EQ(TTestDatabases::PeopleRows(live).size(), 3u);
    EXPECT_EQ(TTestDatabases::PeopleRows(live).at(0),
              "1|Name-1-QZXW|note 1 with some text that fills the data pages|11");

    // A plain name goes in unquoted with its case kept, leaving the folding to the server. The
    // other name is wrapped in double quotes and its inner quote doubled, so the text after it
    // stays part of the identifier.
    EXPECT_EQ(TdbmDataModule::ProcedureStatement("Raise_1$"), "EXECUTE PROCEDURE Raise_1$");
    EXPECT_EQ(TdbmDataModule::ProcedureStatement("x\" ; drop table T; --"),
              "EXECUTE PROCEDURE \"x\"\" ; drop table T; --\"");
}

TEST_F(DatabaseWorkers, PasswordsAppearInNoMessage) {
    const std::string secret = "Pw-7f3c-secret";
    // The database doesn't exist, which makes each operation fail and produce a message to search.
    const std::string missing = Db("none.qdb");
    const std::function<void()> operations[] = {
        [&] { ValidateDatabase(missing, "SYSDBA", secret); },
        [&] { BackupDatabase(missing, Db("none.qbak"), "SYSDBA", secret); },
        [&] { RestoreDatabase(missing, Db("none.rest"), 0, false, "SYSDBA", secret); },
        [&] { RunDatabaseProcedure(missing, "P", "SYSDBA", secret); },
    };
    for (const auto& op : operations) {
        std::string message = FailureOf(op);
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
}

TEST_F(DatabaseWorkers, ANamedServerIsUsedInsteadOfTheEmbeddedEngine) {
    const std::string live = Db("srv.qdb");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 3));
    // Port 1 on the loopback address: nothing listens there, so the client must fail to
    // reach the named server although the file is local and sound.
    WriteTextFile(FInstall.Home() + "/orvndbm.ini", "[main]\ndbserver=127.0.0.1/1\n");
    // A new data module picks up the setting just written to the ini file. The host and port form
    // is passed on unchanged, without the line end.
    EXPECT_EQ(TdbmDataModule().Server(), "127.0.0.1/1");
    // Finding the host in the server's part shows the failure came from the connection attempt.
    // The embedded engine would have opened this local file.
    ExpectMessage(FailureOf([&] { ValidateDatabase(live, U, P); }),
                  OrvFormat(ServerPart(msg::ErrorValidatingDatabase), live), "127.0.0.1");
    ExpectMessage(FailureOf([&] { RunDatabaseProcedure(live, "RAISE_AMOUNTS", U, P); }),
                  OrvFormat(ServerPart(msg::ErrorRunningProcedure), "RAISE_AMOUNTS", live),
                  "127.0.0.1");
}

TEST(ValidationFindings, LinesThatReportProblemsFailTheValidation) {
    // An empty result stands for a database without problems, and blank lines count as no output.
    EXPECT_EQ(TFbService::ValidationFindings({}), "");
    EXPECT_EQ(TFbService::ValidationFindings({"", "  "}), "");
    // Lines are trimmed at the ends and joined with CR LF. The leading tab goes, while the tab
    // before the colon stays.
    EXPECT_EQ(TFbService::ValidationFindings(
                  {"Summary of validation errors", "\tNumber of index page errors\t: 3"}),
              "Summary of validation errors\r\nNumber of index page errors\t: 3");
    // The relation line is kept ahead of the warning, so the message tells which table the orphan
    // page was reported under.
    EXPECT_EQ(
        TFbService::ValidationFindings({"Relation 128 (T)", "Warning: Page 231 is an orphan"}),
        "Relation 128 (T)\r\nWarning: Page 231 is an orphan");
    EXPECT_EQ(TFbService::ValidationFindings({"Relation 128 (T) is ok"}), "");
}

TEST(ServerStreams, OnlyFromVersionThreeOn) {
    // The cases fix how the version text is read: 10 counts as ten and not as one, "V3" without a
    // dot is refused, and so is a number without the platform prefix.
    struct TCase {
        const char* Version;
        bool Streams;
    } cases[] = {
        {"LI-V3.0.11.33637 Firebird 3.0", true},
        {"WI-V4.0.2.2816 Firebird 4.0", true},
        {"LI-V5.0.0.1306 Firebird 5.0", true},
        {"LI-V2.5.9.27139 Firebird 2.5", false},
        {"WI-V2.1.7.18553 Firebird 2.1", false},
        {"WI-V6.3.1.4 Other server", false},
        {"LI-V10.0.1.1 Firebird 10.0", true},
        {"LI-V3 Firebird", false},
        {"", false},
        {"Firebird 3.0", false},
    };
    for (const TCase& c : cases) EXPECT_EQ(TFbService::StreamsData(c.Version), c.Streams) << c.Version;
    // The embedded engine of this build streams.
    EXPECT_TRUE(TFbService::StreamsData(TFbService("", U, P).ServerVersion()));
}

// The streamed backup read to its end holds what a backup file holds: restored, the same
// rows; the trial restore made on the way validates and holds them too.
TEST_F(DatabaseWorkers, AStreamedBackupRestoresLikeTheFileOne) {
    const std::string live = Db("live.qdb"), trial = Db("trial.rest"), streamed = Db("streamed.qbak"),
                      fromStream = Db("fromstream.qdb"), file = Db("file.qbak");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 2000));
    const auto rows = TTestDatabases::PeopleRows(live);
    // Declared outside the block so that the bytes outlive the stream object, which is gone before
    // the files are compared and restored.
    std::string bytes;
    {
        TStreamedBackup stream(live, trial, 0, false, U, P);
        ASSERT_TRUE(stream.ServerStreams());
        stream.Start();
        std::vector<uint8_t> buffer(100000);
        // Read returns the number of bytes it put into the buffer, and 0 at the end of the backup.
        // Only n bytes are appended because a read may fill less than the buffer. "archive" is the
        // target name used in error texts.
        while (size_t n = stream.Read(buffer.data(), buffer.size(), "archive"))
            bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
        stream.Stop();
        EXPECT_FALSE(stream.Refused());
        // The stream's own count must equal the sum of the sizes returned by Read.
        EXPECT_EQ(stream.BytesDelivered(), int64_t(bytes.size()));
    }
    BackupDatabase(live, file, U, P);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The empty
    // braces make the default iterator that marks the end of the file.
    const std::string fileBytes((std::istreambuf_iterator<char>(in)), {});
    // The same size: only the backup's time differs.
    EXPECT_EQ(bytes.size(), fileBytes.size());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the restore opens it.
    std::ofstream(streamed, std::ios::binary) << bytes;
    RestoreDatabase(streamed, fromStream, 0, false, U, P);
    EXPECT_EQ(TTestDatabases::PeopleRows(fromStream), rows);
    // The trial database is opened only after Stop, when the restore that was writing it has
    // ended.
    ValidateDatabase(trial, U, P);
    EXPECT_EQ(TTestDatabases::PeopleRows(trial), rows);
}

// A backup that fails half-way ends the stream with the backup's error; a stop in the
// middle returns once both services have ended, and the database is free again.
TEST_F(DatabaseWorkers, AStreamEndsWithTheBackupsErrorOrAStop) {
    const std::string broken = Db("broken.qdb"), live = Db("live.qdb");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(broken, 500));
    ASSERT_NO_FATAL_FAILURE(TTestDatabases::DamageDataPage(broken));
    {
        TStreamedBackup stream(broken, Db("broken.rest"), 0, false, U, P);
        stream.Start();
        std::vector<uint8_t> buffer(4096);
        // A return of 0 would end the loop normally, and FailureOf would then report that nothing
        // failed. The error therefore has to come out of Read itself, not be mistaken for the end
        // of the data.
        ExpectMessage(FailureOf([&] {
                          while (stream.Read(buffer.data(), buffer.size(), "archive")) {
                          }
                      }),
                      OrvFormat(ServerPart(msg::ErrorBackingUpDatabase), broken, "archive"), "wrong page type");
    }

    // The sample is large so that a single read of at most 4096 bytes leaves most of the backup
    // undelivered when Stop is called.
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 3000));
    {
        TStreamedBackup stream(live, Db("live.rest"), 0, false, U, P);
        stream.Start();
        std::vector<uint8_t> buffer(4096);
        // Data must have arrived first, otherwise the stop would not fall in the middle of a
        // transfer.
        ASSERT_GT(stream.Read(buffer.data(), buffer.size(), "archive"), 0u);
        stream.Stop();
        // Breaking off the transfer through Stop does not count as a refusal.
        EXPECT_FALSE(stream.Refused());
    }
    // Nothing holds the database: it validates and backs up to a file.
    ValidateDatabase(live, U, P);
    BackupDatabase(live, Db("after.qbak"), U, P);
}

// The service manager splits the user name it passes on at blanks: a name that would add
// options (here one that writes the service's report to a file of its choosing) is refused
// before any service runs.
TEST_F(DatabaseWorkers, UserNamesCannotAddOptionsToAService) {
    const std::string live = Db("user.qdb"), backup = Db("user.qbak"), planted = Db("planted.txt");
    ASSERT_NO_THROW(TTestDatabases::CreateSample(live, 3));
    BackupDatabase(live, backup, U, P);
    // Besides the blank, the names cover a leading dash, a tab, both kinds of quote, a backslash
    // and a line break, each of which is enough for a refusal.
    const std::string names[] = {"A -v -y " + planted, "-y", "A\t-y", "\"A\"", "A'B", "A\\B", "A\nB"};
    for (const std::string& user : names) {
        SCOPED_TRACE(user);
        const std::function<void()> operations[] = {
            [&] { RestoreDatabase(backup, Db("user.rest"), 0, false, user, P); },
            [&] { BackupDatabase(live, Db("user2.qbak"), user, P); },
            [&] { ValidateDatabase(live, user, P); },
        };
        for (const auto& op : operations) {
            const std::string message = FailureOf(op);
            // The refusal is searched for anywhere in the message, so the worker's own text may
            // surround it.
            EXPECT_NE(message.find(OrvFormat(msg::DbUserNameRefused, user)), std::string::npos) << message;
        }
        // The missing report and the missing restored file show that no service got as far as
        // writing anything.
        EXPECT_NE(access(planted.c_str(), F_OK), 0);
        EXPECT_NE(access(Db("user.rest").c_str(), F_OK), 0);
    }
    // Ordinary names still pass.
    for (const std::string user : {"SYSDBA", "backup_user$1"}) {
        SCOPED_TRACE(user);
        EXPECT_NO_THROW(RestoreDatabase(backup, Db("user.rest"), 0, false, user, P));
        // Removes the result so that the next name also starts without an existing target.
        unlink(Db("user.rest").c_str());
    }
}
