#pragma once

#include <cstdint>
#include <string>

class TBackupFileList;

// A local date and time on the calendar, as file dates and "now" are compared by the
// rotation. Fields compare in order, so the default comparison is chronological.
struct TLocalDateTime {
    int Year = 1980;
    int Month = 1; // 1..12
    int Day = 1;   // 1..31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    auto operator<=>(const TLocalDateTime&) const = default;
};

TLocalDateTime LocalNow();
TLocalDateTime FromDosDateTime(uint32_t dos);
// Calendar arithmetic; the time of day is kept. AddMonths keeps the day of the month,
// or takes the month's last day when the target month is shorter (31 March minus one
// month is 28 or 29 February). Every int count is computed without overflow: a huge N
// gives a date far in the future or past, never a wrapped-round one.
TLocalDateTime AddDays(const TLocalDateTime& t, int64_t days);
TLocalDateTime AddWeeks(const TLocalDateTime& t, int weeks);
TLocalDateTime AddMonths(const TLocalDateTime& t, int months);

// Whether an age rule ("deld", "delw", "delm"; any letter case) chooses a file of that
// date at that moment: now is later than the date plus N units. A file exactly at the
// limit stays. False for any other rule.
bool PastAgeLimit(const std::string& rule, int n, const TLocalDateTime& fileDate,
                  const TLocalDateTime& now);

// Applies one rotation rule to the list's archives without keep mark: "delc" keeps the N
// newest, "deld"/"delw"/"delm" delete those older than N days/weeks/calendar months.
// Deleted archives leave the list; one that cannot be deleted is logged and stays.
// A negative N chooses nothing. Every step is logged.
void DeleteOldBackups(TBackupFileList& list, const std::string& rule, int n);
void DeleteOldBackups(TBackupFileList& list, const std::string& rule, int n,
                      const TLocalDateTime& now);
