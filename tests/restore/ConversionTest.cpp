/*
 * Checks that restoring a backup brings an installation to the archive's state and converts its
 * databases to the wanted revision, and that a failure puts the installation back as it was. The
 * fault cases mostly build an installation, take a snapshot, run the restore with a TFaultPlatform
 * in force and compare a second snapshot with the first. Conversion is reached three ways: through
 * a restore, by calling ConvertIt, and by running the program in mode "c". The platform in force
 * and the command line are shared by the whole process, so a test in this process that swaps one
 * has to put it back. The database steps run on real Firebird databases, some of them with both
 * the embedded engine and a server.
 */
#include "RestoreFixture.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TInstallState.h"
#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"
#include "database/ConvertIt.h"
#include "platform/TIniFile.h"
#include "restore/TRestore.h"
#include "support/TFirebirdServer.h"
#include "scripts/SectionFile.h"
#include "support/TTestDatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/ErrorOf.h"

namespace {

// An installation whose backup holds a real database (revision 100 in the archive). With
// an engine, its settings name that engine before the backup is made.
struct TConversionFixture : TRestoreFixture {
    // The callback gets the installation before the archive is written, so main.qdb and the
    // engine's settings both end up in the backup. Without an engine the settings stay as the base
    // fixture made them.
    explicit TConversionFixture(const TEngineUnderTest* engine = nullptr)
        : TRestoreFixture("[%COREPATH%\\db\\*.qdb]\ntype=qdb\n", [engine](TRestoreFixture& f) {
              if (engine) engine->UseIn(f.Inst);
              TTestDatabases::CreateSample(f.Core("db/main.qdb"), 20);
          }) {}

    // Conversion steps that each leave a mark row in PEOPLE; step "bad" fails.
    void WriteSteps(const std::string& step102 = "") {
        std::string s = "; conversion steps\n";
        // The script reaches past both ends of the range the tests convert. Going from 100 to 102
        // must leave marks 1101 and 1102; a mark 1100 or 1103 would show that the lower end was
        // taken in or the upper end overrun.
        for (int rev : {100, 101, 102, 103}) {
            s += "[" + std::to_string(rev) + "]\ndatabase=%COREPATH%\\db\\main.qdb\n";
            // The mark's ID is 1000 plus the revision, so step 101 inserts 1101. A statement given
            // for step 102 takes the place of its insert, which lets step 101 succeed before the
            // failure comes.
            s += rev == 102 && !step102.empty() ? "sql=" + step102 + "\n"
                                                : "sql=INSERT INTO PEOPLE (ID, NAME, NOTE, AMOUNT) VALUES (" +
                                                      std::to_string(1000 + rev) + ", 'step', '', 0)\n";
        }
        WriteTextFile(Core("db/convertdb.qdm"), s);
    }
    // Returns the IDs from 1000 up, in the order PeopleRows gives the rows; the sample's own rows
    // have to stay below 1000. A step run twice would be refused for its ID or leave a second
    // equal one, and either breaks the exact comparison in the tests.
    std::vector<int> MarkRows() {
        std::vector<int> ids;
        for (const auto& row : TTestDatabases::PeopleRows(Core("db/main.qdb"))) {
            // The ID is the text before the first '|'. A row that does not start with a number
            // makes stoi throw, which fails the test.
            int id = std::stoi(row.substr(0, row.find('|')));
            if (id >= 1000) ids.push_back(id);
        }
        return ids;
    }
    // Lets the restore's error out to the caller; a test that expects a failure wraps the call in
    // ErrorOf.
    void Restore() {
        RestoreBackup(Archive, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true, true);
    }
};

// The installation's work folder ("<core>/cache") moved to another file system, by a link,
// when one is at hand: /dev/shm when its device differs from the core's. Removed with the
// object.
struct TWorkElsewhere {
    // Empty as long as nothing was moved. Active() and the destructor both go by this.
    std::string Dir;
    // Equal device numbers would mean that a move to /dev/shm is a plain rename and shows nothing,
    // so the constructor then leaves the installation as it is and Dir empty.
    explicit TWorkElsewhere(TRestoreFixture& f) {
        struct stat shm {}, core {};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(f.Inst.Core().c_str(), &core) != 0 || shm.st_dev == core.st_dev)
            return;
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/dev/shm/orvtest-XXXXXX";
        if (!::mkdtemp(name)) return;
        // Set before the copy starts, so that the destructor removes the temporary folder even
        // when one of the checks below fails; EXPECT does not leave the constructor.
        Dir = name;
        const std::string cache = f.Core("cache");
        // The copy needs a source, and an installation that has not run yet may have no work
        // folder.
        if (!PathExists(cache)) Platform().ForceDirectories(cache + "/dbm");
        EXPECT_TRUE(Platform().CopyTree(cache, Dir + "/cache"));
        // The real folder has to be gone before the link is made: symlink does not replace what
        // already has the name.
        EXPECT_TRUE(Platform().DeleteTree(cache));
        EXPECT_EQ(::symlink((Dir + "/cache").c_str(), cache.c_str()), 0);
    }
    // Removes the folder in /dev/shm. The link in the core folder is left behind, leading nowhere,
    // for the fixture to deal with.
    ~TWorkElsewhere() {
        if (!Dir.empty()) Platform().DeleteTree(Dir);
    }
    bool Active() const { return !Dir.empty(); }
};

// Runs a check twice: once with the work folder on another file system, where one is at
// hand, and once with every move forced the way it goes between file systems (so that it
// runs, and can fail, everywhere). check(fixture, fault platform) runs with the fault
// platform in force.
void BetweenFileSystems(const std::function<void(TRestoreFixture&, TWorkElsewhere&)>& prepare,
                        const std::function<void(TRestoreFixture&, TFaultPlatform&)>& check) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "moves forced through a copy" : "the work folder on another file system");
        // A new installation for each pass, so that the second does not start from what the first
        // check left. It is declared before TWorkElsewhere and so outlives it.
        TRestoreFixture f;
        TWorkElsewhere elsewhere(f);
        // Without a second device the unforced pass would do plain renames and test nothing, so it
        // is skipped; the forced pass needs no such device.
        if (!forced && !elsewhere.Active()) {
            std::cout << "no other file system at hand (/dev/shm); only the forced way runs" << std::endl;
            continue;
        }
        // Runs before the fault platform exists, so that what it does is neither counted nor made
        // to fail.
        if (prepare) prepare(f, elsewhere);
        TFaultPlatform fault(Platform());
        fault.SetCrossDevice(forced);
        // SetPlatform returns the platform that was in force. It has to come back before fault
        // leaves its scope, or the process would go on with a pointer to a dead object. An ASSERT
        // failing inside check returns from check alone, so the line that puts it back is still
        // reached.
        TPlatform* old = SetPlatform(&fault);
        check(f, fault);
        SetPlatform(old);
    }
}

// Restores f's archive and returns the error's text, or an empty string when the restore
// succeeded. The tests read the result both ways.
std::string Restored(TRestoreFixture& f) {
    return ErrorOf([&] {
        RestoreBackup(f.Archive, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true, true);
    });
}

// The time as nanoseconds since the epoch, or -1 when it cannot be read, so that a missing path
// fails a comparison with the expected time instead of reading an empty optional.
int64_t ModifiedNs(const std::string& path) {
    auto t = Platform().GetTimes(path);
    return t ? t->ModifyNs : -1;
}

// Sets the access and the modification time to the same value. AT_SYMLINK_NOFOLLOW makes this act
// on a link itself, which matters for forms/link.frm: otherwise the file it leads to would get the
// time. A failure is recorded, but the calling test goes on.
void SetModifiedNs(const std::string& path, int64_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type:
// 0100600 gives 0600. A link is not followed. A missing path gives 0, which matches none of the
// modes the tests expect.
uint32_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? uint32_t(st.st_mode & 07777) : 0;
}

// A restore of f's archive that fails at its first write to the registry rolls back to the
// installation as it was.
void ExpectAFailedRestoreLeavesItAsItWas(TRestoreFixture& f) {
    // Taken before the fault platform is in force, as the second snapshot is taken after it is
    // gone, so that neither reading meets the fault.
    auto before = f.Snapshot();
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    // The registry comes late enough in a restore that files were already set aside and replaced,
    // so the rollback has real moves to undo.
    fault.FailAt(TFaultPlatform::RegWrite, 1, EIO);
    std::string error = Restored(f);
    SetPlatform(old);
    // An empty error would mean that the fault was not met, and the comparison below would then
    // say nothing about a rollback.
    EXPECT_NE(error, "");
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
}

// Runs the restore of f in a child process that is killed right after its first
// announcement of journal entries is durable, before any of their actions ran; returns the
// child's exit code (9: killed there).
int RestoreKilledAfterItsFirstAnnouncement(TRestoreFixture& f) {
    // The child works on a copy of this process's memory but on the same files. Its fault platform
    // therefore never takes force in the parent, while what it wrote to disk stays there for the
    // parent to recover.
    pid_t pid = fork();
    if (pid == 0) {
        TFaultPlatform fault(Platform());
        // The journal takes its name by the first move; the announcement is the next write
        // and sync.
        bool named = false, announced = false;
        // KindCount is no operation, so a sync that came first could not be taken for one that
        // follows a write.
        TFaultPlatform::TKind previous = TFaultPlatform::KindCount;
        fault.OnOperation = [&](TFaultPlatform::TKind kind, int) {
            // Tested before anything else, so the exit comes at the operation after the sync and
            // not at the sync itself, which has to be done for the journal to be on disk. In the
            // sequence Move, Write, Sync, Move the first three set named, previous and announced,
            // and the second Move ends the process.
            if (announced) _exit(9);
            if (kind == TFaultPlatform::Move) named = true;
            if (named && kind == TFaultPlatform::Sync && previous == TFaultPlatform::Write) announced = true;
            previous = kind;
        };
        SetPlatform(&fault);
        // _exit runs no destructors or exit handlers, so the child neither tears down the fixture
        // its parent still uses nor goes on with the rest of the tests. Codes 0 (restored) and 2
        // (failed) both tell the caller that the point of the kill was not reached.
        _exit(Restored(f).empty() ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which keeps a crash apart from the
    // planned exit with 9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The platform as a user sees a folder of another user's: owned by somebody else, and its
// mode not this process's to change.
class TOtherUsersFolder : public TFaultPlatform {
public:
    TOtherUsersFolder(TPlatform& inner, const std::string& folder) : TFaultPlatform(inner), FFolder(folder) {}
    // Changes what is reported and nothing on disk. Adding to the real owner gives a different one
    // whoever runs the test. The path is compared as text, so entries below the folder, or the
    // same folder spelled another way, keep their true owner.
    std::optional<TLook> Look(const std::string& path) const override {
        auto look = TFaultPlatform::Look(path);
        if (look && path == FFolder) look->Permissions.Owner += 4321;
        return look;
    }
    bool SetPermissions(const std::string& path, const TPermissions& permissions) override {
        if (path != FFolder) return TFaultPlatform::SetPermissions(path, permissions);
        // The error has to be set as a real refusal would set it, because the restore's message
        // takes its reason from there; the test expects the text of EPERM when it runs as root.
        SetLastError(EPERM);
        return false;
    }

private:
    std::string FFolder;
};

// "verqdb" on one database, in this process.
void VerifyQdb(const std::string& db) {
    // The section is put together in code, with no script file. Callers judge the result by the
    // database afterwards: the same rows, the same mode, and a link that is still a link.
    TMainSectionParams main;
    TSectionParams section;
    section.FileType = ftVerQdb;
    section.StatusText = "%s";
    section.UserName = TTestDatabases::User;
    section.Password = TTestDatabases::Password;
    TConfigInfoRecord config;
    ReadConfigInfo(config);
    ProcessSectionFile(db, main, section, config, nullptr, nullptr, "");
}

// The restore and conversion runs, once with the embedded engine and once with a server
// named in the settings, which then runs every database step including the conversion's.
struct ConversionOnEngine : ::testing::TestWithParam<TEngineKind> {};

} // namespace

// Makes one instance of each TEST_P below per engine kind. The generator's result becomes part of
// the test's name, so EngineKindName has to give distinct names without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Engine, ConversionOnEngine, ::testing::ValuesIn(AllEngineKinds),
                         [](const auto& info) { return EngineKindName(info.param); });

TEST_P(ConversionOnEngine, StepsAfterTheBackupsRevisionRunOnceEach) {
    TEngineUnderTest engine(GetParam());
    TConversionFixture f(&engine);
    f.WriteSteps();
    // The registered revision is the target of the conversion that ends a restore. The archive is
    // at 100, so steps 101 and 102 are due, 100 is already behind and 103 lies beyond.
    Platform().RegWriteInteger(CoreKey, "revision", 102);
    f.Restore();
    EXPECT_EQ(f.MarkRows(), (std::vector<int>{1101, 1102}));
    // "new_rev" names another target.
    SetCmdLine(TCommandLine({"orvndbm", "r", f.Archive, "-new_rev", "101"}));
    // This restore brings main.qdb from the archive again, without marks, so the row 1101 found
    // afterwards comes from this run. Had the registry's 102 been used in place of the option's
    // 101, there would be a 1102 too.
    f.Restore();
    // Back to a bare command line before anything else runs, since later restores in this process
    // would otherwise read the option as well.
    SetCmdLine(TCommandLine({"orvndbm"}));
    EXPECT_EQ(f.MarkRows(), (std::vector<int>{1101}));
}

TEST(Conversion, AFailingStepRollsTheWholeRestoreBack) {
    TConversionFixture f;
    f.WriteSteps("INSERT INTO NO_SUCH_TABLE VALUES (1)");
    Platform().RegWriteInteger(CoreKey, "revision", 102);
    f.ChangeInstallation();
    // Makes the installed database differ from the one in the archive. Without this, a rollback
    // that left the archive's copy in place could pass unnoticed.
    TTestDatabases::Execute(f.Core("db/main.qdb"), "DELETE FROM PEOPLE WHERE ID > 10");
    auto before = f.Snapshot();
    EXPECT_EQ(ErrorOf([&] { f.Restore(); }), "Error converting data files to current Orvane version");
    auto after = f.Snapshot();
    EXPECT_EQ(after, before) << Describe(before, after);
    // Neither the archive's revision 100 nor the target 102 may stay registered for databases that
    // were put back. A missing value reads as 0 and fails too.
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
    // The conversion goes from 100 to 101, so step 101 is due in the cases that have one. Each
    // case writes over the script of the one before.
    for (const auto& c : cases) {
        WriteTextFile(f.Core("db/convertdb.qdm"), c.script);
        EXPECT_EQ(ErrorOf([&] { ConvertIt(f.Core("db/convertdb.qdm"), 100, 101, f.Inst.Core(), "", nullptr, nullptr); }),
                  c.expected);
    }
    // The script of the last case, with its unknown key, is still in place. The answer is
    // nevertheless about the direction, so going down is refused without regard to what the script
    // holds.
    EXPECT_EQ(ErrorOf([&] { ConvertIt(f.Core("db/convertdb.qdm"), 101, 100, f.Inst.Core(), "", nullptr, nullptr); }),
              "Data files of revision 101 cannot be converted down to revision 100");
    std::string failed = ErrorOf([&] {
        WriteTextFile(f.Core("db/convertdb.qdm"), "[101]\ndatabase=%COREPATH%\\db\\main.qdb\nsql=SELEC nonsense\n");
        ConvertIt(f.Core("db/convertdb.qdm"), 100, 101, f.Inst.Core(), "", nullptr, nullptr);
    });
    // rfind with position 0 matches at the start alone, so this is a test for a prefix: first come
    // the step and the database, then a line break, and the engine's own message follows. "Token
    // unknown" is what Firebird says of a statement it cannot parse.
    EXPECT_EQ(failed.rfind("Conversion step 101 failed on database " + f.Core("db/main.qdb") + ".\r\n", 0), 0u)
        << failed;
    EXPECT_NE(failed.find("Token unknown"), std::string::npos) << failed;
}

TEST_P(ConversionOnEngine, ModeC) {
    TEngineUnderTest engine(GetParam());
    TConversionFixture f(&engine);
    f.WriteSteps();
    // Runs the program itself, so errors are read from its exit code and its log and not from an
    // exception.
    auto r = f.Inst.Run({"c", "abc", "-e"});
    EXPECT_EQ(r.ExitCode, 255);
    EXPECT_NE(ReadTextFile(f.Inst.LogFile()).find("'abc' is not a valid integer value"), std::string::npos);
    EXPECT_TRUE(f.MarkRows().empty());

    r = f.Inst.Run({"c", "102", "-e", "-q"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << ReadTextFile(f.Inst.LogFile());
    // No mark 1100: the installation counts as being at revision 100 already, and that step is not
    // repeated.
    EXPECT_EQ(f.MarkRows(), (std::vector<int>{1101, 1102}));

    // A failing step: exit 255 with the fixed text, the server's message in the log.
    f.WriteSteps("INSERT INTO NO_SUCH_TABLE VALUES (1)");
    // The next run is meant to fail at the missing table in step 102. Marks left by the run before
    // could make an insert fail on its ID first, so they go.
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
        // The failed run may have left marks. They have to go, or the check that no step ran would
        // look at old rows.
        TTestDatabases::Execute(f.Core("db/main.qdb"), "DELETE FROM PEOPLE WHERE ID >= 1000");
        const std::string settings = f.Inst.Home() + "/orvndbm.ini";
        TIniFile ini;
        ini.LoadFromFile(settings);
        ini.WriteString("main", "defaultdbpassword", "not-the-password");
        // Fatal on purpose: had the settings not been saved, the program would log in with the
        // right password and the checks below would fail for a misleading reason.
        ASSERT_TRUE(ini.SaveToFile(settings));
        r = f.Inst.Run({"c", "103", "-e", "-q"});
        EXPECT_EQ(r.ExitCode, 255);
        log = ReadTextFile(f.Inst.LogFile());
        EXPECT_NE(log.find("Your user name and password are not defined"), std::string::npos) << log;
        EXPECT_TRUE(f.MarkRows().empty());
        // A failed login must not put the engine's real password in the log.
        EXPECT_EQ(log.find(engine.Password()), std::string::npos);
    }
}

// One row per fault of a restore or of the recovery that was found by trying to break them
// (numbered as they were found); each row failed before its fix.
TEST(RestoreFaults, EachFaultOnce) {
    // Rows share no fixture: every check builds its own and puts back the platform it swapped. An
    // ASSERT inside a check returns from that lambda only, so the rows after it still run.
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
             // Names main.qdb alone as brought by the restore. Step 102 covers both databases, so
             // the choice to skip has to be made for each database and not for the step as a
             // whole.
             const std::vector<std::string> restored = {f.Core("db/main.qdb")};
             ConvertIt(f.Core("db/convertdb.qdm"), 100, 102, f.Inst.Core(), "",
                       [&](const std::string& line) { log.push_back(line); }, &restored);
             EXPECT_TRUE(f.MarkRows().empty()); // main.qdb: skipped
             // kept.qdb: converted, the column of revision 102 is there.
             EXPECT_NO_THROW(TTestDatabases::Execute(f.Core("db/kept.qdb"), "UPDATE PEOPLE SET REV102 = 1"));
             // Compares whole lines, so the wording of both log messages is part of what is
             // checked.
             auto has = [&](const std::string& text) { return std::find(log.begin(), log.end(), text) != log.end(); };
             EXPECT_TRUE(has("skipping " + f.Core("db/main.qdb") +
                             ": restored from the backup, it is already at revision 102"));
             EXPECT_TRUE(has("converting " + f.Core("db/kept.qdb") + ": kept from the installation at revision 100"));
         }},
        {"4: a conversion failing half-way leaves a database the restore did not bring as before",
         [] {
             // Step 101 succeeds on late.qdb before step 102 fails on main.qdb. The archive does
             // not hold late.qdb, so undoing the restore's own replacements is not enough: the
             // change made by the conversion has to be undone as well.
             TConversionFixture f;
             TTestDatabases::CreateSample(f.Core("db/late.qdb"), 5); // made after the backup
             WriteTextFile(f.Core("db/convertdb.qdm"),
                           "[101]\ndatabase=%COREPATH%\\db\\late.qdb\n"
                           "sql=INSERT INTO PEOPLE (ID, NAME, NOTE, AMOUNT) VALUES (2101, 'step', '', 0)\n"
                           "[102]\ndatabase=%COREPATH%\\db\\main.qdb\nsql=INSERT INTO NO_SUCH_TABLE VALUES (1)\n");
             Platform().RegWriteInteger(CoreKey, "revision", 102);
             // The rows are compared besides the snapshot, which shows that the database put back
             // can be opened and no longer holds row 2101.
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
             // The cast comes before the multiplication, since the product does not fit in 32
             // bits. A time cut to microseconds would end in 123456000 and fail here.
             EXPECT_EQ(after.at("db/main.txt").TimeNs, int64_t(1710000001) * 1000000000 + 123456789);
             EXPECT_EQ(after, before) << Describe(before, after);
         }},
        {"9: what killed runs leave in the work folder goes at the next start",
         [] {
             // Leftovers are told by their names. One of each kind is planted beside a foreign
             // file, notes.txt, so that emptying the whole folder would fail as surely as leaving
             // something behind.
             TRestoreFixture f;
             const std::string w = f.WorkFolder();
             WriteTextFile(w + "/corerest/f0.tmp", "a restore's extracted file");
             WriteTextFile(w + "/qdbbkp.tmp", "a trial backup");
             WriteTextFile(w + "/main.qdb.qbak", "a database backup");
             WriteTextFile(w + "/main.qdb.rest", "its trial restore");
             WriteTextFile(w + "/notes.txt", "not the program's");
             // A move between file systems killed while it copied leaves its staging copy.
             WriteTextFile(w + "/f3.tmp.orvndbm-copy/sub/x.txt", "half a folder's copy");
             WriteTextFile(w + "/f4.tmp.orvndbm-copy", "half a file's copy");
             // Links planted under the program's fixed names go as links; what they lead
             // to stays.
             WriteTextFile(f.Inst.Path("outside/victim.txt"), "the user's own file");
             WriteTextFile(f.Inst.Path("outside/folder/keep.txt"), "the user's own file");
             // Both names would be removed as files. Opening or clearing them through the link
             // would damage victim.txt, whose content is checked at the end.
             for (const char* name : {"stock.qdb.rest", "stock.qdb.qbak"})
                 ASSERT_EQ(::symlink(f.Inst.Path("outside/victim.txt").c_str(), (w + "/" + name).c_str()), 0);
             // A folder's name this time: a recursive delete that followed the link would take
             // keep.txt with it.
             ASSERT_EQ(::symlink(f.Inst.Path("outside/folder").c_str(), (w + "/corerest-1").c_str()), 0);
             RecoverInterruptedOperations(w);
             std::vector<std::string> left;
             Platform().ListDirectory(w, left);
             EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/victim.txt")), "the user's own file");
             EXPECT_EQ(ReadTextFile(f.Inst.Path("outside/folder/keep.txt")), "the user's own file");
         }},
        {"9: an old work folder that cannot be deleted does not stop the next restore",
         [] {
             // The stuck folder holds the name the restore wants, so the restore has to work in
             // corerest-1 beside it and clear that away when done. Once deletion works again, the
             // next start removes the old folder.
             TRestoreFixture f;
             WriteTextFile(f.WorkFolder() + "/corerest/stuck.tmp", "will not go");
             TFaultPlatform fault(Platform());
             TPlatform* old = SetPlatform(&fault);
             // Fails the first removal of a folder tree, the one aimed at the old corerest; that
             // failure must not become the restore's error.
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
        {"9: files set aside under a journal that was not trusted stay, and the next restore goes beside them",
         [] {
             TRestoreFixture f;
             const std::string w = f.WorkFolder();
             // A killed restore's journal that the next start could not trust (here: one
             // that does not parse) is set aside unreplayed; its folder may hold the only
             // copies of the user's files.
             WriteTextFile(w + "/restore-0.journal", "not a journal this installation wrote\n");
             WriteTextFile(w + "/corerest/f0.tmp", "the only copy of a user's file");
             RecoverInterruptedOperations(w);
             // The journal is renamed and not deleted. In the row on killed runs a corerest with
             // no such journal beside it is cleared; here the folder has to stay.
             EXPECT_TRUE(PathExists(w + "/restore-0.journal.untrusted"));
             EXPECT_EQ(ReadTextFile(w + "/corerest/f0.tmp"), "the only copy of a user's file");
             EXPECT_EQ(ErrorOf([&] {
                           RestoreBackup(f.Archive, 0, nullptr, nullptr, nullptr, nullptr, true, true, -1, -1, true,
                                         true);
                       }),
                       "");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "main data v1");
             // A second start no longer finds restore-0.journal under its old name, but it must
             // still not take corerest for a leftover.
             RecoverInterruptedOperations(w); // the next start
             EXPECT_EQ(ReadTextFile(w + "/corerest/f0.tmp"), "the only copy of a user's file");
         }},
        {"6: a move between file systems keeps links as links and folder times; a link leading nowhere stops nothing",
         [] {
             BetweenFileSystems(
                 [](TRestoreFixture& f, TWorkElsewhere&) {
                     ASSERT_EQ(::symlink("a.frm", f.Core("forms/link.frm").c_str()), 0);
                     ASSERT_EQ(::symlink("nowhere", f.Core("forms/gone").c_str()), 0);
                     // Leads from inside forms/ to a folder that has to stay. Following it while
                     // copying would duplicate db, and following it while deleting would empty db.
                     ASSERT_EQ(::symlink("../../db", f.Core("forms/sub/db").c_str()), 0);
                     // The times are set after the links are made, because adding an entry changes
                     // the modification time of its folder.
                     SetModifiedNs(f.Core("forms/link.frm"), 1690000000, 111);
                     SetModifiedNs(f.Core("forms/sub"), 1690000001, 222);
                     SetModifiedNs(f.Core("forms"), 1690000002, 333);
                 },
                 [](TRestoreFixture& f, TFaultPlatform& fault) {
                     auto before = f.Snapshot();
                     // The restore fails after forms/ was set aside: it is put back.
                     fault.FailAt(TFaultPlatform::RegWrite, 1, EIO);
                     std::string error = Restored(f);
                     EXPECT_NE(error, "");
                     // This text would mean that the copy tried to open what forms/gone points to,
                     // and that the restore failed for that and not for the planned registry
                     // fault.
                     EXPECT_EQ(error.find("No such file"), std::string::npos) << error;
                     auto after = f.Snapshot();
                     EXPECT_EQ(after, before) << Describe(before, after);
                     EXPECT_EQ(after.at("forms/gone").Content, "<link to nowhere>");
                     EXPECT_EQ(after.at("forms/sub/db").Content, "<link to ../../db>");
                     // Filling a folder changes its time, so a copied folder keeps the old one
                     // only if it is set again after its contents are in. The odd 222 and 333
                     // nanoseconds show any rounding.
                     EXPECT_EQ(ModifiedNs(f.Core("forms/sub")), int64_t(1690000001) * 1000000000 + 222);
                     EXPECT_EQ(ModifiedNs(f.Core("forms")), int64_t(1690000002) * 1000000000 + 333);
                     // And the restore itself goes through.
                     EXPECT_EQ(Restored(f), "");
                     EXPECT_EQ(ReadTextFile(f.Core("forms/sub/b.frm")), "form b v1");
                     // The archive has no link.frm, so its absence shows that forms/ was cleared
                     // first and not just written over.
                     EXPECT_FALSE(PathExists(f.Core("forms/link.frm")));
                 });
         }},
        {"7: a restored or rebuilt file keeps the permissions, owner and group of the one it replaces; a new one "
         "gets the umask",
         [] {
             TRestoreFixture f;
             ASSERT_EQ(::chmod(f.Core("db/main.txt").c_str(), 0600), 0);
             // Giving a file to another owner takes root, so the owner and group are checked only
             // then; the mode is checked for any user.
             const bool root = ::geteuid() == 0;
             if (root) ASSERT_EQ(::chown(f.Core("db/main.txt").c_str(), 4321, 4322), 0);
             // With no file to replace there is no mode to keep, so third.txt stands for the new
             // file, which has to get NewFileMode.
             ASSERT_TRUE(Platform().DeleteFile(f.Core("db/sub/deep/third.txt")));
             EXPECT_EQ(Restored(f), "");
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "main data v1");
             EXPECT_EQ(ModeOf(f.Core("db/main.txt")), 0600u);
             if (root) {
                 auto perm = Platform().GetPermissions(f.Core("db/main.txt"));
                 ASSERT_TRUE(perm);
                 EXPECT_EQ(perm->Owner, 4321u);
                 EXPECT_EQ(perm->Group, 4322u);
             }
             EXPECT_EQ(ModeOf(f.Core("db/sub/deep/third.txt")), Platform().NewFileMode());
             {
                 // A folder the restore makes below one that hands its group down
                 // (set-group-ID) takes that group and the bit, as one made in place does.
                 TRestoreFixture g;
                 // With db/sub gone the restore has to make two levels. The bit 02000 must pass
                 // from db to sub and from there to deep, so losing it at the first level would
                 // show at the second.
                 ASSERT_TRUE(Platform().DeleteTree(g.Core("db/sub")));
                 ASSERT_EQ(::chmod(g.Core("db").c_str(), ModeOf(g.Core("db")) | 02000), 0);
                 EXPECT_EQ(Restored(g), "");
                 EXPECT_EQ(ModeOf(g.Core("db/sub")) & 02000, 02000u);
                 EXPECT_EQ(ModeOf(g.Core("db/sub/deep")) & 02000, 02000u);
                 EXPECT_EQ(ReadTextFile(g.Core("db/sub/deep/third.txt")), "third v1");
             }
             // verqdb's rebuilt database.
             const std::string db = f.Core("db/v.qdb");
             TTestDatabases::CreateSample(db, 5);
             ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
             const auto rows = TTestDatabases::PeopleRows(db);
             // The rebuild puts a new file in the place of the old one, which would take the
             // default mode unless 0600 were carried over.
             VerifyQdb(db);
             EXPECT_EQ(TTestDatabases::PeopleRows(db), rows);
             EXPECT_EQ(ModeOf(db), 0600u);
         }},
        {"a read-only folder of the archive comes back read-only with its files in, also over the read-only folder "
         "an earlier restore made, which is moved aside and then deleted with the work folder",
         [] {
             TRestoreFixture f("", TRestoreFixture::ReadOnlyForms);
             // The first run meets the installation's folders, the second the read-only ones the
             // first has left. An ordinary user can neither add nor remove entries in a 0555
             // folder, so it has to be made writable for the work and get its mode back after the
             // last file.
             for (int run = 1; run <= 2; ++run) {
                 SCOPED_TRACE("restore " + std::to_string(run));
                 EXPECT_EQ(Restored(f), "");
                 EXPECT_EQ(ModeOf(f.Core("forms")), 0555u);
                 EXPECT_EQ(ModeOf(f.Core("forms/sub")), 0555u);
                 EXPECT_EQ(ReadTextFile(f.Core("forms/a.frm")), "form a v1");
                 EXPECT_EQ(ReadTextFile(f.Core("forms/sub/b.frm")), "form b v1");
                 EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
             }
         }},
        {"a read-only folder that stands takes the restored files and folders and keeps its mode; a restore that "
         "fails leaves it as it was",
         [] {
             TRestoreFixture f;
             f.ChangeInstallation(); // db/sub is gone: the restore makes it again in db
             ASSERT_EQ(::chmod(f.Core("db").c_str(), 0555), 0);
             // The failing restore comes first, while db is still as the test set it. It must
             // leave the mode 0555 as well as the files, and the successful restore then starts
             // from that same state.
             ExpectAFailedRestoreLeavesItAsItWas(f);
             EXPECT_EQ(Restored(f), "");
             EXPECT_EQ(ModeOf(f.Core("db")), 0555u);
             EXPECT_EQ(ReadTextFile(f.Core("db/main.txt")), "main data v1");
             EXPECT_EQ(ReadTextFile(f.Core("db/sub/deep/third.txt")), "third v1");
         }},
        {"a read-only folder that this user may not make writable (to clear, or one that stands and takes files) "
         "stops the restore, naming the folder and why; the installation stays as it was",
         [] {
             // One folder for each way a restore treats them: forms is cleared and filled again,
             // db stands and takes files. Both are read-only in either pass, and the one refused
             // is picked by name.
             for (const char* folder : {"forms", "db"}) {
                 SCOPED_TRACE(folder);
                 TRestoreFixture f("", TRestoreFixture::ReadOnlyForms);
                 f.ChangeInstallation();
                 ASSERT_EQ(::chmod(f.Core("db").c_str(), 0555), 0);
                 const auto before = f.Snapshot();
                 TOtherUsersFolder other(Platform(), f.Core(folder));
                 TPlatform* old = SetPlatform(&other);
                 const std::string error = Restored(f);
                 // The refusing platform goes out of force before the second snapshot, which would
                 // otherwise see the changed owner that Look reports.
                 SetPlatform(old);
                 // Another user's folder is told before anything moves (only the journal takes
                 // its name); root may change any folder's mode, and meets the refusal at the
                 // folder's turn, after which the rollback puts back what moved before.
                 const std::string named = OrvFormat(msg::FolderCannotBeMadeWritable, f.Core(folder), "");
                 // named is the message with an empty reason at its end, so the two branches
                 // differ just in the reason appended to it.
                 if (::geteuid() != 0) {
                     EXPECT_EQ(error, named + "It belongs to another user");
                     EXPECT_EQ(other.Count(TFaultPlatform::Move), 1);
                 } else {
                     EXPECT_EQ(error, named + SystemErrorText(EPERM));
                 }
                 const auto after = f.Snapshot();
                 EXPECT_EQ(after, before) << Describe(before, after);
                 EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
             }
         }},
        {"10: a move between file systems whose removal stops half-way loses no file",
         [] {
             BetweenFileSystems(
                 [](TRestoreFixture& f, TWorkElsewhere&) {
                     // Several files, so that removing forms/ after the copy takes many single
                     // deletions and can be stopped with some gone and some left.
                     for (int i = 0; i < 6; ++i) f.Write("forms/late/f" + std::to_string(i) + ".frm", "late form");
                 },
                 [](TRestoreFixture& f, TFaultPlatform& fault) {
                     fault.SetCrossDevice(true); // so that each removal is counted and can fail
                     auto before = f.Snapshot();
                     // Every removal of the restore fails in turn, until one fails no more.
                     int halfWay = 0;
                     // Fails deletion 1, then 2, and so on, with a full restore each time. The
                     // loop ends at the first n whose restore reports no error; 200 is just a
                     // bound against running on without end.
                     for (int n = 1; n < 200; ++n) {
                         SCOPED_TRACE("removal " + std::to_string(n) + " fails");
                         // Starts the count afresh, so that n is the n-th removal of this restore
                         // and not of all the runs so far.
                         fault.Reset();
                         fault.FailAt(TFaultPlatform::Delete, n, EPERM);
                         std::string error = Restored(f);
                         if (error.empty()) break;
                         // An error that names a path below forms/ means the removal of its
                         // contents had already begun. These are the cases the row is about, and
                         // at least one has to occur.
                         if (error.find(f.Core("forms") + "/") != std::string::npos) ++halfWay;
                         auto after = f.Snapshot();
                         // Each pass relies on the rollback of the one before, since the snapshot
                         // is taken once, ahead of the loop. A difference is therefore fatal:
                         // later passes would start from a wrong state.
                         ASSERT_EQ(after, before) << error << "\n" << Describe(before, after);
                         std::vector<std::string> left;
                         Platform().ListDirectory(f.WorkFolder(), left);
                         // A journal left here would be taken up at the next start, although the
                         // rollback has already finished.
                         for (const auto& name : left) EXPECT_EQ(name.find(".journal"), std::string::npos) << name << ": " << error;
                     }
                     // Some of them stopped the removal of forms/ half-way, and said where.
                     EXPECT_GT(halfWay, 0);
                 });
         }},
        {"11: a data file that is a symbolic link is written through by r and by verqdb; one leading nowhere is "
         "refused",
         [] {
             TRestoreFixture f;
             ASSERT_TRUE(Platform().ForceDirectories(f.Core("data")));
             // The real file moves to data/ and a relative link takes its name, resolved from db/.
             // The new text "v2" is there so that finding "v1" afterwards proves the restore wrote
             // through the link.
             ASSERT_TRUE(Platform().MoveFile(f.Core("db/main.txt"), f.Core("data/main.txt")));
             ASSERT_EQ(::symlink("../data/main.txt", f.Core("db/main.txt").c_str()), 0);
             f.Write("data/main.txt", "main data v2");
             EXPECT_EQ(Restored(f), "");
             EXPECT_EQ(f.Snapshot().at("db/main.txt").Content, "<link to ../data/main.txt>");
             EXPECT_EQ(ReadTextFile(f.Core("data/main.txt")), "main data v1");
             // A link that leads nowhere is not replaced, and nothing else is either.
             ASSERT_TRUE(Platform().DeleteFile(f.Core("db/second.txt")));
             ASSERT_EQ(::symlink("missing.txt", f.Core("db/second.txt").c_str()), 0);
             // db/main.txt could be restored on its own, but the one bad link has to stop the
             // whole restore. If main.txt had been written anyway, "v3" would be gone and the
             // snapshots would differ.
             f.Write("data/main.txt", "main data v3");
             auto before = f.Snapshot();
             std::string error = Restored(f);
             EXPECT_NE(error.find(f.Core("db/second.txt") + " is a symbolic link that does not lead to a file"),
                       std::string::npos)
                 << error;
             auto after = f.Snapshot();
             EXPECT_EQ(after, before) << Describe(before, after);
             // verqdb rebuilds the database the link leads to.
             TTestDatabases::CreateSample(f.Core("data/v.qdb"), 5);
             ASSERT_EQ(::symlink("../data/v.qdb", f.Core("db/v.qdb").c_str()), 0);
             // A changed identity shows that a new file took the place of the old one in data/.
             // Together with the link still standing and equal rows, it shows that the rebuild
             // happened behind the link.
             const std::string ident = Platform().FileIdentity(f.Core("data/v.qdb"));
             const auto rows = TTestDatabases::PeopleRows(f.Core("data/v.qdb"));
             VerifyQdb(f.Core("db/v.qdb"));
             EXPECT_TRUE(Platform().IsSymbolicLink(f.Core("db/v.qdb")));
             EXPECT_NE(Platform().FileIdentity(f.Core("data/v.qdb")), ident); // the rebuilt file
             EXPECT_EQ(TTestDatabases::PeopleRows(f.Core("data/v.qdb")), rows);
         }},
        {"a folder to be cleared that is a symbolic link stays a link; the folder it leads to is cleared",
         [] {
             TRestoreFixture f;
             f.ChangeInstallation();
             // The installation then reaches its forms through a link to formsreal. Moving the
             // link aside would leave the real folder uncleared, and the rollback has to put back
             // the contents behind it.
             ASSERT_TRUE(Platform().MoveFile(f.Core("forms"), f.Core("formsreal")));
             ASSERT_EQ(::symlink("formsreal", f.Core("forms").c_str()), 0);
             ExpectAFailedRestoreLeavesItAsItWas(f);
             EXPECT_EQ(Restored(f), "");
             EXPECT_TRUE(Platform().IsSymbolicLink(f.Core("forms")));
             EXPECT_EQ(ReadTextFile(f.Core("formsreal/a.frm")), "form a v1");
             // The archive lacks new.frm, so it would still be here if the files had just been
             // written over the old contents.
             EXPECT_FALSE(PathExists(f.Core("formsreal/new.frm")));
         }},
        {"a file a restore brings where there was none goes again when the restore rolls back",
         [] {
             // Nothing was set aside for main.txt, so there is no old file to move back; the
             // rollback has to delete the one the restore brought.
             TRestoreFixture f;
             ASSERT_TRUE(Platform().DeleteFile(f.Core("db/main.txt")));
             ExpectAFailedRestoreLeavesItAsItWas(f);
         }},
        {"12: a restore killed after announcing its files: what a user puts at their paths before the next "
         "start stays, and a file set aside never gives its attributes to what stands there since",
         [] {
             const std::string theirs = "the user's own file";
             {
                 // A file and two folders the restore was to make where none stood.
                 TRestoreFixture f;
                 f.ChangeInstallation(); // db/sub is gone: db/sub and db/sub/deep are to be made
                 ASSERT_TRUE(Platform().DeleteFile(f.Core("db/main.txt")));
                 ASSERT_EQ(RestoreKilledAfterItsFirstAnnouncement(f), 9);
                 // The journal announces a file and two folders to be made here, but none was made
                 // before the kill. Recovery that took the announcement for the deed would delete
                 // what the user put there since, the empty folders included.
                 WriteTextFile(f.Core("db/main.txt"), theirs);
                 ASSERT_TRUE(Platform().ForceDirectories(f.Core("db/sub/deep")));
                 auto before = f.Snapshot();
                 RecoverInterruptedOperations(f.WorkFolder()); // the next start
                 auto after = f.Snapshot();
                 EXPECT_EQ(after, before) << Describe(before, after);
                 EXPECT_FALSE(PathExists(f.WorkFolder() + "/corerest"));
             }
             {
                 // A read-only file the restore was to set aside, replaced by the user with a
                 // link to a file of theirs.
                 TRestoreFixture f; // db/second.txt is read-only
                 const std::string victim = f.Inst.Path("outside/victim.txt");
                 WriteTextFile(victim, theirs);
                 ASSERT_EQ(RestoreKilledAfterItsFirstAnnouncement(f), 9);
                 // The read-only attribute is taken off first so that the user's deletion of the
                 // file goes through.
                 Platform().SetAttributes(f.Core("db/second.txt"), 0);
                 ASSERT_TRUE(Platform().DeleteFile(f.Core("db/second.txt")));
                 ASSERT_EQ(::symlink(victim.c_str(), f.Core("db/second.txt").c_str()), 0);
                 auto before = f.Snapshot();
                 RecoverInterruptedOperations(f.WorkFolder());
                 auto after = f.Snapshot();
                 EXPECT_EQ(after, before) << Describe(before, after);
                 // Recovery that restored the announced file's read-only attribute through the
                 // link would mark victim.txt read-only, a file outside the installation.
                 EXPECT_EQ(Platform().GetAttributes(victim) & faReadOnly, 0);
                 EXPECT_EQ(ReadTextFile(victim), theirs);
             }
         }},
    };
    for (const auto& row : rows) {
        // Adds the row's text to any failure reported while its check runs, which is how a failed
        // line is traced to its row.
        SCOPED_TRACE(row.fault);
        row.check();
    }
}
