// qkp: looks into a ".qkp" archive without restoring it.
//
//   qkp info ARCHIVE   the header
//   qkp list ARCHIVE   the records: kind, stored name, sizes, encrypted
//   qkp test ARCHIVE   unpacks every file and checks its checksum (exit code 0 or 1)
//
// A password is taken from ORVNDBM_PASSWORD or asked on the terminal; it is never printed.
#include "archive/TArchiveManifest.h"
#include "archive/TArchiveReader.h"
#include "archive/TPacker.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TConsoleUI.h"
#include "core/TInstallPaths.h"
#include "core/TOVFileStream.h"
#include "database/ThreadServices.h"
#include "platform/TPlatform.h"
#include "restore/ArchiveExtraction.h"
#include "restore/TRestoreDestinations.h"

#include <cstdlib>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

namespace {

const char* const UsageText = R"(Usage: qkp COMMAND ARCHIVE

Looks into a ".qkp" archive of orvndbm without restoring anything.

Commands:
  info ARCHIVE   the header: version, revision, comments, number of files, encryption
  list ARCHIVE   the records: kind, size, packed size, encryption, date, stored name
  test ARCHIVE   checks the archive as a restore would, without writing anything where a
                 restore writes: the names (against this user's installation, with its
                 "restoreoutside" setting), the record list of an archive with a password,
                 every file's checksum, memory tables loaded, databases restored on trial
                 and validated in a temporary folder (exit 0: all good, 1: not)

A password is taken from ORVNDBM_PASSWORD or asked on the terminal; it is never printed.

Exit status: 0 success, 1 a damaged or unreadable archive, 2 wrong usage.

  qkp --help | -h | help   this text
  qkp --version            the version
See qkp(1) and orvndbm(1).
)";

// Wrong usage: the short form on stderr.
int Usage() {
    std::cerr << "usage: qkp info|list|test ARCHIVE (qkp --help for more)\n";
    return 2;
}

std::string KindName(uint8_t kind) {
    switch (kind) {
    case rkFile: return "file";
    case rkDatabase: return "database";
    case rkMemTable: return "memtable";
    case rkEmptyDir: return "cleardir";
    case rkCreateDir: return "mkdir";
    case rkManifest: return "list";
    }
    // An unknown kind is shown by its number, such as "kind 42", so a listing can go on past it.
    return "kind " + std::to_string(kind);
}

// OLE Automation date (days since 30 December 1899, local time) as text.
std::string OleDateText(double ole) {
    // NaN and infinity cannot be converted to int below, so they end here.
    if (!std::isfinite(ole)) return "?";
    double days = std::floor(ole);
    double secs = std::round((ole - days) * 86400.0);
    struct tm t {};
    t.tm_year = -1;
    t.tm_mon = 11;
    // mktime normalises the oversized day and second fields. For 36526.25, days is 36526 and secs
    // 21600; counted on from 30 December 1899 that gives 2000-01-01 06:00:00. A tm_isdst of -1
    // lets the library decide on summer time.
    t.tm_mday = 30 + int(days);
    t.tm_sec = int(secs);
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    char buf[64];
    struct tm lt {};
    localtime_r(&when, &lt);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

std::string DosDateText(int32_t dos) {
    if (dos == 0) return "-";
    // The high half holds year since 1980, month and day; the low half holds hour, minute and
    // seconds halved. 0x28213001 splits into 0x2821 and 0x3001 and gives 2000-01-01 06:00:02. The
    // cast to unsigned comes before the shift because years from 2044 on set the sign bit.
    uint32_t d = uint32_t(dos) >> 16, t = uint32_t(dos) & 0xFFFF;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (d >> 9), (d >> 5) & 15, d & 31, t >> 11,
                  (t >> 5) & 63, (t & 31) * 2);
    return buf;
}

int Info(const std::string& archive) {
    TBackupFileInfo info;
    ReadBackupFileInfo(archive, info);
    TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
    // Leaves the stream behind the header, where the records begin. The search below relies on
    // CountArchiveFiles putting the stream back there.
    ReadArchiveHeader(s, info);
    int files = CountArchiveFiles(s, info.RecordVersion);
    bool crypted = false;
    TArchivedFile rec;
    while (s.Position() < s.Size()) {
        ReadArchiveRecord(s, info.RecordVersion, rec);
        // The first record of a file, database or memory table speaks for the whole archive; with
        // none, the answer stays "no". The loop stops before that record's packed data, so it
        // needs no seek.
        if (rec.RecordKind <= rkMemTable) {
            crypted = rec.Crypted != 0;
            break;
        }
    }
    std::printf("archive:        %s\n", archive.c_str());
    std::printf("size:           %lld bytes\n", (long long)info.FileSize);
    // The high byte is the major version and the low byte the minor one: 0x0102 prints as 1.2.
    std::printf("format:         %d.%d (records %d.%d)\n", info.ArchiveVersion >> 8, info.ArchiveVersion & 0xFF,
                info.RecordVersion >> 8, info.RecordVersion & 0xFF);
    std::printf("created:        %s\n", OleDateText(info.Created).c_str());
    std::printf("db revision:    %d\n", info.DbRevision);
    std::printf("revision:       %d\n", info.Revision);
    std::printf("revision name:  %s\n", PrintableText(info.RevisionName).c_str());
    std::printf("comments:       %s\n", PrintableText(info.Comments, true).c_str());
    std::printf("files:          %d\n", files);
    std::printf("encrypted:      %s\n", crypted ? "yes" : "no");
    return 0;
}

int List(const std::string& archive) {
    TBackupFileInfo info;
    TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
    ReadArchiveHeader(s, info);
    std::printf("%-9s %12s %12s %-5s %-19s %s\n", "kind", "size", "packed", "crypt", "date", "name");
    TArchivedFile rec;
    while (s.Position() < s.Size()) {
        ReadArchiveRecord(s, info.RecordVersion, rec);
        std::printf("%-9s %12d %12d %-5s %-19s %s\n", KindName(rec.RecordKind).c_str(), rec.SourceSize,
                    rec.PackedSize, rec.Crypted ? "yes" : "no", DosDateText(rec.FileDate).c_str(),
                    PrintableText(rec.Name).c_str());
        // Only these kinds have packed data behind the record; for the folder kinds the next
        // record follows directly. Without the skip, packed bytes would be read as a record. With
        // 500 packed bytes at position 1200, reading goes on at 1700.
        if (rec.RecordKind <= rkMemTable || rec.RecordKind == rkManifest) s.Seek(rec.PackedSize, 1);
    }
    return 0;
}

// A private temporary folder, removed with everything in it.
struct TTempFolder {
    std::string Path;
    TTempFolder() {
        // An empty TMPDIR counts as unset, so the folder does not end up directly under "/".
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qkp-test-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. If it
        // fails, the constructor throws and the destructor does not run, so nothing is deleted.
        if (!::mkdtemp(pattern.data())) throw EOrvError("Cannot create a temporary folder in " + pattern);
        Path = pattern;
    }
    ~TTempFolder() { Platform().DeleteTree(Path); }
};

// Works in three stages on one stream: the names, the record list, then each record's data. A
// failure in the first two ends the test with 1, while a bad record is counted and the loop goes
// on. The first two stages must leave the stream at the first record, because the loop starts from
// wherever it stands.
int Test(const std::string& archive) {
    TBackupFileInfo info;
    TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
    ReadArchiveHeader(s, info);
    // Made before the checks, so its destructor clears the folder on each return and on an
    // exception that leaves this function.
    TTempFolder temp;
    // The names as a batch restore into this user's installation judges them (a made-up
    // core path when there is none: then every absolute name is outside).
    std::string core = GetCorePath();
    if (core.empty()) core = "/nonexistent-orvane-core";
    try {
        CheckArchiveDestinations(s, info.RecordVersion, core, TOutsideRule::Refuse);
    } catch (const std::exception& e) {
        std::printf("FAILED  %s\n", PrintableText(e.what()).c_str());
        return 1;
    }
    TConsoleUI console;
    std::string password;
    bool asked = false;
    // Asks at most once per archive. Both the record list check and each encrypted file use this
    // callback, and later calls get the stored password without a new question.
    TPasswordRequestEvent onPassword = [&](std::string& pw, bool& proceed) {
        if (!asked) {
            asked = true;
            if (!console.AskArchivePassword(archive, nullptr, password)) {
                proceed = false;
                return;
            }
        }
        pw = password;
        proceed = true;
    };
    try {
        VerifyArchiveManifest(s, info.RecordVersion, temp.Path, onPassword);
    } catch (const std::exception& e) {
        std::printf("FAILED  %s\n", PrintableText(e.what()).c_str());
        return 1;
    }
    const std::string data = temp.Path + "/data.tmp";
    const std::string trial = temp.Path + "/trial.qdb";
    int failed = 0, files = 0;
    TArchivedFile rec;
    while (s.Position() < s.Size()) {
        // Outside the try below: without a readable record there is no known start for the next
        // one, so the exception goes up to main and ends the run with 1.
        ReadArchiveRecord(s, info.RecordVersion, rec);
        // Folder records and the record list are not counted as files; of these only the list has
        // data to skip.
        if (rec.RecordKind > rkMemTable) {
            if (rec.RecordKind == rkManifest) s.Seek(rec.PackedSize, 1);
            continue;
        }
        ++files;
        // Worked out before unpacking, because a failure can leave the stream in the middle of the
        // data. With 500 packed bytes at position 1200, next is 1700 even if unpacking stops at
        // 1350.
        int64_t next = s.Position() + rec.PackedSize;
        try {
            {
                // Plain files need only their checksum: they go nowhere.
                TOVFileStream out(rec.RecordKind == rkFile ? std::string("/dev/null") : data,
                                  rec.RecordKind == rkFile ? uint16_t(fmOpenWrite | fmShareDenyNone) : fmCreate);
                // The enclosing block closes out before the proofs below open the same file by its
                // path.
                UnpackArchivedFile(s, rec, out, nullptr, onPassword);
            }
            // The restore's own proofs of the data.
            if (rec.RecordKind == rkMemTable)
                ProveRecordData(archive, rec, data, msg::ErrorValidatingStoredFile,
                                [&] { ValidateMemTableFile(data); });
            if (rec.RecordKind == rkDatabase) {
                if (Platform().FileExists(trial)) Platform().DeleteFile(trial);
                // Hides the archive password of the outer scope: this one comes from the record
                // and belongs to the database user.
                const std::string password = RestorePasswordOf(rec.RestPassword);
                // The restore has to come first, since the validation after it opens the trial
                // database made here. An exception from either marks the record as failed.
                ProveRecordData(archive, rec, trial, msg::ErrorRestoringStoredDatabase, [&] {
                    RestoreDatabase(data, trial, rec.PageSize, rec.UseAllSpace != 0, rec.RestUserName, password);
                });
                ProveRecordData(archive, rec, trial, msg::ErrorValidatingStoredDatabase,
                                [&] { ValidateDatabase(trial, rec.RestUserName, password); });
            }
            std::printf("ok      %s\n", PrintableText(rec.Name).c_str());
        } catch (const std::exception& e) {
            ++failed;
            std::printf("FAILED  %s: %s\n", PrintableText(rec.Name).c_str(), PrintableText(e.what()).c_str());
        }
        s.SetPosition(next);
        // Runs after failures too, so one record's leftovers cannot be taken for the output of the
        // next.
        for (const std::string& f : {data, trial})
            if (Platform().FileExists(f)) Platform().DeleteFile(f);
    }
    std::printf("%d files, %d failed\n", files, failed);
    // One bad record is enough for exit code 1: five files with two bad ones print "5 files, 2
    // failed".
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A lone word that is no known option, such as "info" without an archive, leaves text empty
    // and falls through to the usage message.
    if (argc == 2) {
        const std::string a = argv[1];
        std::string text;
        if (a == "--help" || a == "-h" || a == "help") text = UsageText;
        if (a == "--version") text = std::string("qkp ") + ORVNDBM_VERSION + " (Orvane Safekeep)\n";
        if (!text.empty()) {
            const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
            // Output is buffered, so a full disk may show up only at the flush. The flush stands
            // first in the condition so that it runs even after a short write.
            if (std::fflush(stdout) != 0 || !written) {
                std::cerr << "qkp: cannot write to standard output\n";
                return 1;
            }
            return 0;
        }
    }
    if (argc != 3) return Usage();
    std::string cmd = argv[1], archive = argv[2];
    try {
        if (cmd == "info") return Info(archive);
        if (cmd == "list") return List(archive);
        if (cmd == "test") return Test(archive);
    } catch (const std::exception& e) {
        std::cerr << "qkp: " << PrintableText(e.what(), true) << "\n";
        return 1;
    }
    // Reached only with an unknown command; the archive has not been opened then, and the exit
    // code is 2, not 1.
    return Usage();
}
