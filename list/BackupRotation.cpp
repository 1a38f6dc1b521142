#include "list/BackupRotation.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "list/TBackupFileList.h"
#include "platform/CivilDays.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Back from days since 1 January 1970 to a civil date (proleptic Gregorian calendar);
// DaysFromCivil is the way there.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year. Day
    // 0 of 1970 becomes 719468, which gives era 4, year of era 369 and day of year 306, and so 1
    // January 1970.
    z += 719468;
    // Division truncates toward zero, so negative values are shifted first to round down to the
    // right 400-year era.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March: 0 is March, 10 is January. January and February therefore get one
    // year added below.
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

struct TCandidate {
    size_t Order;         // position in the list when collected
    std::string FileName; // as the record holds it
    std::string FullPath;
    uint32_t Date; // DOS date-time: later dates compare greater
    TLocalDateTime LocalDate;
};

} // namespace

TLocalDateTime LocalNow() {
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    return {lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec};
}

// Unpacks the bit fields without checking them. 0x58210000 gives 1 January 2024, 00:00:00. Seconds
// are stored in steps of two, so the result is even.
TLocalDateTime FromDosDateTime(uint32_t dos) {
    TLocalDateTime t;
    t.Year = 1980 + static_cast<int>((dos >> 25) & 0x7F);
    t.Month = static_cast<int>((dos >> 21) & 0x0F);
    t.Day = static_cast<int>((dos >> 16) & 0x1F);
    t.Hour = static_cast<int>((dos >> 11) & 0x1F);
    t.Minute = static_cast<int>((dos >> 5) & 0x3F);
    t.Second = static_cast<int>((dos & 0x1F) * 2);
    return t;
}

// Only the date moves; the time of day is kept, so an age limit expires at the hour the file was
// written.
TLocalDateTime AddDays(const TLocalDateTime& t, int64_t days) {
    TLocalDateTime r = t;
    CivilFromDays(DaysFromCivil(t.Year, t.Month, t.Day) + days, r.Year, r.Month, r.Day);
    return r;
}

TLocalDateTime AddWeeks(const TLocalDateTime& t, int weeks) {
    return AddDays(t, int64_t(weeks) * 7);
}

TLocalDateTime AddMonths(const TLocalDateTime& t, int months) {
    TLocalDateTime r = t;
    // Counts months from year 0. For 31 January 2024 plus one month the index is 24289, which
    // splits into year 2024 and month 2, and the day is cut to 29.
    int64_t index = int64_t(t.Year) * 12 + (t.Month - 1) + months;
    // Rounds down for negative indexes too, so that the month stays within 1 to 12: -1 gives year
    // -1, month 12.
    r.Year = static_cast<int>(index >= 0 ? index / 12 : (index - 11) / 12);
    r.Month = static_cast<int>(index - int64_t(r.Year) * 12) + 1;
    r.Day = std::min(t.Day, DaysInMonth(r.Year, r.Month));
    return r;
}

// The comparison is strict: with "deld" and 7, a file of 1 May 10:00 is kept at 8 May 10:00 and is
// past the limit one second later.
bool PastAgeLimit(const std::string& rule, int n, const TLocalDateTime& fileDate,
                  const TLocalDateTime& now) {
    const std::string r = LowerCase(rule);
    if (r == "deld") return now > AddDays(fileDate, n);
    if (r == "delw") return now > AddWeeks(fileDate, n);
    if (r == "delm") return now > AddMonths(fileDate, n);
    return false;
}

void DeleteOldBackups(TBackupFileList& list, const std::string& rule, int n) {
    DeleteOldBackups(list, rule, n, LocalNow());
}

void DeleteOldBackups(TBackupFileList& list, const std::string& rule, int n,
                      const TLocalDateTime& now) {
    // -1 is "switch absent or not a number". Other negative numbers have no meaning
    // either; taken literally they would delete backups of the future, so they too
    // choose nothing.
    if (n < 0) return;
    const std::string r = LowerCase(rule);
    const bool count = r == "delc";
    if (!count && r != "deld" && r != "delw" && r != "delm") return;

    // Bare names are resolved against the backup folder, as everywhere else in the list,
    // never against the current folder of the process.
    const std::string folder = list.BackupFolder();
    std::vector<TCandidate> candidates;
    for (size_t i = 0; i < list.Count(); ++i) {
        if (list.IsParked(i)) continue;
        std::string full = GetPathRelativeTo(folder, list.FileName(i));
        if (!Platform().FileExists(full)) continue;
        uint32_t date = Platform().GetFileDate(full);
        candidates.push_back({i, list.FileName(i), full, date, FromDosDateTime(date)});
    }
    // Oldest first; equal dates keep the list's order.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const TCandidate& a, const TCandidate& b) { return a.LocalDate < b.LocalDate; });

    std::vector<const TCandidate*> chosen;
    if (count) {
        WriteLog(OrvFormat(msg::RotateKeepLast, n));
        if (candidates.size() > static_cast<size_t>(n))
            for (size_t i = 0; i < candidates.size() - static_cast<size_t>(n); ++i)
                chosen.push_back(&candidates[i]);
    } else {
        WriteLog(OrvFormat(r == "deld"   ? msg::RotateDays
                           : r == "delw" ? msg::RotateWeeks
                                         : msg::RotateMonths,
                           n));
        for (const TCandidate& c : candidates)
            if (PastAgeLimit(r, n, c.LocalDate, now)) chosen.push_back(&c);
    }

    // The list is saved at once when anything left it, also when it ends empty (the list
    // saved at the end of a run is skipped when empty, and would name deleted archives).
    struct TSaver {
        TBackupFileList& List;
        bool Removed = false;
        ~TSaver() {
            if (Removed) {
                try {
                    List.SaveFileList();
                } catch (const std::exception& e) {
                    WriteLog(OrvFormat(msg::ErrorSavingFileList, e.what()));
                }
            }
        }
    } saver{list};
    for (const TCandidate* c : chosen) {
        WriteLog(OrvFormat(msg::RotateDeleting, c->FullPath));
        if (!Platform().DeleteFile(c->FullPath)) {
            WriteLog(SystemErrorText(Platform().LastError()));
            continue;
        }
        WriteLog(OrvFormat(msg::RotateDeletingFromList, c->FullPath));
        int record = list.FindExact(c->FileName);
        if (record >= 0) {
            list.DeleteRecord(static_cast<size_t>(record));
            saver.Removed = true;
        } else
            WriteLog(OrvFormat(msg::RotateNotInList, c->FullPath));
    }
}
