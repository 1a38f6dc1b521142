#pragma once

#include "platform/TPlatform.h"
#include "scripts/TBackupRun.h"
#include "support/TTestInstall.h"

#include <functional>
#include <map>
#include <string>

// An installation with plain data files in nested folders, and an archive of them made by
// the backup run. Snapshot() records the core's own mode ("."), every file below the core (work folders excepted)
// with its content, attributes, date, time to the nanosecond and permission bits, and
// every symbolic link as a link with its target, so a test can tell whether a restore or
// a rollback left the installation exactly as it was.
class TRestoreFixture {
public:
    struct TFileState {
        std::string Content; // "<dir>" for a folder, "<link to TARGET>" for a symbolic link
        int32_t Attributes = 0;
        uint32_t Date = 0;
        int64_t TimeNs = 0; // modification time to the nanosecond (files and links)
        uint32_t Mode = 0;  // permission bits (files and folders)
        bool operator==(const TFileState& o) const {
            return Content == o.Content && Attributes == o.Attributes && Date == o.Date && TimeNs == o.TimeNs &&
                   Mode == o.Mode;
        }
    };
    using TSnapshot = std::map<std::string, TFileState>;

    TTestInstall Inst;
    std::string Archive;
    std::string Script;

    // extraScript: more sections for the script; prepare runs before the backup.
    explicit TRestoreFixture(const std::string& extraScript = "",
                             const std::function<void(TRestoreFixture&)>& prepare = nullptr);

    std::string Core(const std::string& rel) const { return Inst.Core() + "/" + rel; }
    void Write(const std::string& rel, const std::string& content, uint32_t unixTime = 1700000000);
    TSnapshot Snapshot() const;
    // Changes the installation the way a user's later work would: edits (one with a time
    // to the nanosecond), new files, a removed folder, a read-only file.
    void ChangeInstallation();
    // Makes forms and forms/sub read-only (run before the backup, the archive then holds
    // them as read-only folders: the clear of forms moves a read-only folder aside).
    static void ReadOnlyForms(TRestoreFixture& f);
    std::string WorkFolder() const { return Inst.Core() + "/cache/dbm"; }
};

std::string Describe(const TRestoreFixture::TSnapshot& a, const TRestoreFixture::TSnapshot& b);
