// Rotation of automatic backups: the rules, the calendar arithmetic and the keep mark.
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "list/BackupRotation.h"
#include "list/ListTestSupport.h"
#include "list/TBackupFileList.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Noon by default: table rows without a time then agree on the time of day, and a single extra
// second is enough to cross a limit.
TLocalDateTime At(int y, int m, int d, int hh = 12, int mm = 0, int ss = 0) {
    return {y, m, d, hh, mm, ss};
}

// Dates are compared as text so that a failed check prints both of them readably.
std::string Text(const TLocalDateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
    return buf;
}

// A list with one archive per age (oldest first in age order given), none parked unless
// named in parked.
struct RotationFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse, so the test install exists before
    // the user interface and the list and outlives both.
    TTestInstall Inst;
    TRecordingUI Ui;
    TBackupFileList List;
    std::string Backup;

    void SetUp() override {
        Backup = List.BackupFolder();
        OpenLogFile();
    }
    void TearDown() override { CloseLogFile(); }

    // The age is set after the archive is written, because writing gives the file the current
    // time. The path is returned for tests that go on to touch the file itself.
    std::string Add(const std::string& name, std::chrono::seconds age, bool parked = false) {
        std::string path = MakeArchive(Backup + "/" + name, name);
        SetAge(path, age);
        List.AddFile(path, parked);
        return path;
    }
    // Names come in list order and without their folder, so entries stored with a full path and
    // entries stored bare compare alike.
    std::vector<std::string> Listed() const {
        std::vector<std::string> names;
        for (size_t r = 0; r < List.Count(); ++r)
            names.push_back(ExtractFileName(List.FileName(r)));
        return names;
    }
    // Returns the whole log since the start of the test, so lines from earlier rotations are still
    // in it. A test that rotates twice needs texts that differ, such as another number.
    std::string Log() const { return ReadTextFile(Inst.LogFile()); }
};

} // namespace

// A month step keeps the day where the target month has it and otherwise takes that month's last
// day: 31 January plus 3 months is 30 April. The time of day is carried over unchanged, also
// across a year's end.
TEST(RotationDates, CalendarArithmetic) {
    struct Case {
        TLocalDateTime From;
        const char* Unit;
        int N;
        TLocalDateTime Expected;
    } cases[] = {
        {At(2024, 3, 31), "m", -1, At(2024, 2, 29)}, // leap year
        {At(2023, 3, 31), "m", -1, At(2023, 2, 28)},
        {At(2023, 1, 31), "m", 1, At(2023, 2, 28)},
        {At(2023, 1, 31), "m", 3, At(2023, 4, 30)},
        {At(2023, 11, 30), "m", 3, At(2024, 2, 29)},
        {At(2024, 1, 15, 8, 30, 10), "m", -13, At(2022, 12, 15, 8, 30, 10)},
        {At(2023, 12, 31, 23, 59, 58), "d", 1, At(2024, 1, 1, 23, 59, 58)},
        {At(2024, 2, 28), "d", 1, At(2024, 2, 29)},
        {At(2024, 3, 1), "d", -1, At(2024, 2, 29)},
        {At(2024, 12, 25), "w", 2, At(2025, 1, 8)},
    };
    for (const auto& c : cases) {
        // The first letter of the unit picks the function; whatever is neither "m" nor "d" counts
        // as weeks.
        TLocalDateTime got = c.Unit[0] == 'm'   ? AddMonths(c.From, c.N)
                             : c.Unit[0] == 'd' ? AddDays(c.From, c.N)
                                                : AddWeeks(c.From, c.N);
        EXPECT_EQ(Text(got), Text(c.Expected)) << Text(c.From) << " " << c.Unit << c.N;
    }
}

// A file is chosen only when now is later than its own date plus N units. The direction matters
// for months: 31 January plus one month is 29 February 12:00, so one second later the file is
// chosen. Counting back from now would give 29 January, before the file's date, and would keep it.
TEST(RotationDates, AgeLimitsKeepAFileExactlyAtTheLimit) {
    struct Case {
        const char* Rule;
        int N;
        TLocalDateTime File, Now;
        bool Chosen;
    } cases[] = {
        {"deld", 3, At(2024, 5, 1), At(2024, 5, 4), false}, // exactly 3 days
        {"deld", 3, At(2024, 5, 1), At(2024, 5, 4, 12, 0, 1), true},
        {"DELD", 0, At(2024, 5, 1), At(2024, 5, 1, 12, 0, 1), true},
        {"deld", 0, At(2024, 5, 1), At(2024, 5, 1), false},
        {"delw", 1, At(2024, 5, 1), At(2024, 5, 8), false},
        {"delw", 1, At(2024, 5, 1), At(2024, 5, 9), true},
        {"delm", 1, At(2024, 1, 31), At(2024, 2, 29), false}, // limit is 29 February
        {"delm", 1, At(2024, 1, 31), At(2024, 2, 29, 12, 0, 1), true},
        {"delm", 1, At(2024, 3, 31), At(2024, 4, 30, 12, 0, 1), true},
        {"delm", 2, At(2024, 3, 31), At(2024, 5, 30), false},
        // Huge limits are far in the future, never wrapped round into the past.
        {"delw", 400000000, At(2024, 5, 1), At(2024, 5, 9), false},
        {"delw", 2147483647, At(2024, 5, 1), At(2024, 5, 9), false},
        {"deld", 2147483647, At(2024, 5, 1), At(2024, 5, 9), false},
        {"delm", 2147483647, At(2024, 5, 1), At(2024, 5, 9), false},
        {"delc", 1, At(2000, 1, 1), At(2024, 1, 1), false}, // not an age rule
        {"other", 1, At(2000, 1, 1), At(2024, 1, 1), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PastAgeLimit(c.Rule, c.N, c.File, c.Now), c.Chosen)
            << c.Rule << " " << c.N << " " << Text(c.Now);
}

TEST_F(RotationFixture, KeepCountDeletesTheOldestAndNeverAParkedOne) {
    Add("p.qkp", 500h, true); // the oldest, parked
    Add("1.qkp", 400h);
    Add("2.qkp", 300h);
    Add("3.qkp", 200h);
    Add("4.qkp", 100h);
    Add("5.qkp", 1h);
    // Five archives are not parked and three are kept, so the two oldest go. The parked one is
    // neither deleted nor counted among the three.
    DeleteOldBackups(List, "delc", 3);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"p.qkp", "3.qkp", "4.qkp", "5.qkp"}));
    EXPECT_FALSE(Platform().FileExists(Backup + "/1.qkp"));
    EXPECT_FALSE(Platform().FileExists(Backup + "/2.qkp"));
    EXPECT_TRUE(Platform().FileExists(Backup + "/p.qkp"));
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "save only 3 last files"));
    EXPECT_TRUE(Contains(log, "deleting file " + Backup + "/1.qkp"));
    EXPECT_TRUE(Contains(log, "deleting file " + Backup + "/1.qkp from list"));
    EXPECT_LT(log.find("/1.qkp"), log.find("/2.qkp")); // oldest first

    // As many as kept or more: nothing goes, the line is still written.
    DeleteOldBackups(List, "delc", 5);
    // Three unparked archives are left, fewer than the five to keep.
    EXPECT_EQ(List.Count(), 4u);
    EXPECT_TRUE(Contains(Log(), "save only 5 last files"));
    // Zero keeps none but the parked one.
    DeleteOldBackups(List, "DelC", 0);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"p.qkp"}));
}

// What rotation removed is saved at once, also a list it leaves empty: the list saved at
// the end of a run is not written when empty, and the next start would list the deleted
// archives as missing.
TEST_F(RotationFixture, AListRotationEmptiesIsSavedEmpty) {
    Add("1.qkp", 400h);
    Add("2.qkp", 300h);
    // Puts a list with two entries on disk first. Without it the last check would pass even if
    // rotation saved nothing.
    List.SaveFileList();
    DeleteOldBackups(List, "delc", 0);
    EXPECT_EQ(List.Count(), 0u);
    List.SaveAtExit();
    // A second list sees only what was saved, so its count shows the state on disk and not the one
    // in memory.
    TBackupFileList later;
    later.LoadAtStartup();
    EXPECT_EQ(later.Count(), 0u);
}

TEST_F(RotationFixture, NoNumberOrANegativeOneChoosesNothing) {
    Add("1.qkp", 400h);
    Add("2.qkp", 300h);
    for (int n : {-1, -5}) {
        for (const char* rule : {"delc", "deld", "delw", "delm"})
            DeleteOldBackups(List, rule, n);
    }
    // With "delc" a zero would delete both archives, so here it is the unknown rule name alone
    // that keeps them.
    DeleteOldBackups(List, "delx", 0);
    EXPECT_EQ(List.Count(), 2u);
    // A valid rule writes its line even when it deletes nothing, so the missing lines show that
    // these calls chose no rule at all.
    EXPECT_FALSE(Contains(Log(), "save only"));
    EXPECT_FALSE(Contains(Log(), "delete files older"));
}

// The ages lie well clear of the limits, so the result does not depend on today's date: two months
// are at most 62 days, which 70 exceeds and 20 does not. Two weeks then take the 20-day file and
// one day the 8-day file, while the parked one stays at 400 days.
TEST_F(RotationFixture, AgeRulesOneAfterAnother) {
    Add("old.qkp", 24h * 70);
    Add("month.qkp", 24h * 20);
    Add("week.qkp", 24h * 8);
    Add("new.qkp", 1h);
    Add("kept.qkp", 24h * 400, true);
    DeleteOldBackups(List, "delm", 2);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"month.qkp", "week.qkp", "new.qkp", "kept.qkp"}));
    DeleteOldBackups(List, "delw", 2);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"week.qkp", "new.qkp", "kept.qkp"}));
    DeleteOldBackups(List, "deld", 1);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"new.qkp", "kept.qkp"}));
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "delete files older than 2 month(s)"));
    EXPECT_TRUE(Contains(log, "delete files older than 2 week(s)"));
    EXPECT_TRUE(Contains(log, "delete files older than 1 day(s)"));
}

TEST_F(RotationFixture, FileThatCannotBeDeletedIsLoggedAndStays) {
    Add("1.qkp", 300h);
    Add("2.qkp", 200h);
    Add("3.qkp", 100h);
    // An entry whose file is gone is no candidate and stays in the list.
    std::string gone = Add("gone.qkp", 500h);
    std::filesystem::remove(gone);
    TFaultPlatform fault(Platform());
    TPlatform* old = SetPlatform(&fault);
    // Only the first delete fails. Candidates go oldest first, so it hits 1.qkp, and 2.qkp and
    // 3.qkp are still deleted after the failure. The missing file is older still, but uses up no
    // delete.
    fault.FailAt(TFaultPlatform::Delete, 1, 13 /* EACCES */);
    DeleteOldBackups(List, "delc", 0);
    // The real platform goes back before the checks, and before the fault object it replaces
    // leaves scope.
    SetPlatform(old);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1.qkp", "gone.qkp"}));
    EXPECT_TRUE(Platform().FileExists(Backup + "/1.qkp"));
    EXPECT_TRUE(Contains(Log(), "Permission denied"));
}

TEST_F(RotationFixture, BareNamesLieInTheBackupFolder) {
    std::string path = Add("bare.qkp", 300h);
    Add("new.qkp", 1h);
    ASSERT_TRUE(List.MoveCurrentFileTo(Backup + "/new2.qkp")); // stored bare
    // The first move acted on the entry just added; this selects the older one, so that both end
    // up with bare names.
    List.SetCurrent(0);
    ASSERT_TRUE(List.MoveCurrentFileTo(Backup + "/bare2.qkp"));
    // The rotation below proves something only if the entry really has no folder in its name.
    ASSERT_EQ(List.FileName(0), "bare2.qkp");
    DeleteOldBackups(List, "delc", 1);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"new2.qkp"}));
    // The file is gone from the backup folder, so the bare name was looked up there and not in the
    // working directory.
    EXPECT_FALSE(Platform().FileExists(Backup + "/bare2.qkp"));
}
