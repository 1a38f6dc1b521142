/*
 * Checks the functions that read and write the settings store, each test working on its own
 * TTestInstall and the store file that belongs to it. The first three tests seed values, call a
 * function and compare what it returned or what the registry calls of Platform() then read back.
 * The last one runs a table of failing calls through a TFaultPlatform put in place of the global
 * platform, and compares the error text. That global is shared state, so it has to be put back
 * before the fault object goes out of scope.
 */
#include "core/EOrvError.h"
#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "platform/TFaultPlatform.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <ctime>
#include <functional>

TEST(InstallState, ReadConfigInfoDefaults) {
    TTestInstall inst;
    TConfigInfoRecord info;
    ReadConfigInfo(info);
    EXPECT_EQ(info.CorePath, inst.Core());
    EXPECT_EQ(info.Revision, 100);
    EXPECT_EQ(info.DbRevision, 10);
    EXPECT_EQ(info.MinRevision, 100); // missing: the revision
    EXPECT_EQ(info.RevisionName, "test revision");
    EXPECT_EQ(info.NextUpdateCheck, "");

    // The whole store is overwritten with an unrelated section, so the core key that the first
    // read found is gone.
    WriteTextFile(inst.Registry(), "[Other]\n");
    try {
        ReadConfigInfo(info);
        FAIL();
    } catch (const EOrvError& e) {
        EXPECT_STREQ(e.what(), "Required Orvane registry key not found");
    }
}

TEST(InstallState, WriteRevisionInfoRespectsForce) {
    TTestInstall inst;
    TPlatform& p = Platform();
    // Seeded so that the unforced write further down can be seen to blank it.
    p.RegWriteString(CoreKey, "nextupdatecheck", "2026-12-01");
    TRestoreReeRecord rec;
    rec.DbRevision = 7;
    rec.RevisionName = "seven";

    WriteRevisionInfo(rec, false); // dbrevision is 10: nothing is written
    EXPECT_EQ(p.RegReadInteger(CoreKey, "dbrevision").value_or(0), 10);

    // A stored dbrevision of 0 lets the unforced write through, where the 10 before it did not.
    p.RegWriteInteger(CoreKey, "dbrevision", 0);
    WriteRevisionInfo(rec, false);
    EXPECT_EQ(p.RegReadInteger(CoreKey, "dbrevision").value_or(0), 7);
    EXPECT_EQ(p.RegReadString(CoreKey, "revision_name").value_or(""), "seven");
    // The fallback "x" tells a value that was blanked from one that is missing, which would fail
    // here.
    EXPECT_EQ(p.RegReadString(CoreKey, "nextupdatecheck").value_or("x"), "");
    EXPECT_EQ(p.RegReadInteger(CoreKey, "revision").value_or(0), 100); // untouched

    rec.DbRevision = 8;
    // The stored dbrevision is now 7, which is not 0, so it is the force argument that gets the 8
    // written.
    WriteRevisionInfo(rec, true);
    EXPECT_EQ(p.RegReadInteger(CoreKey, "dbrevision").value_or(0), 8);
}

TEST(InstallState, MarksAndLastOperation) {
    TTestInstall inst;
    TPlatform& p = Platform();
    ClearDirtyFlag(); // no Emergency key: nothing happens
    ResetLoaderMode();
    // With -1 as the fallback, a 0 can only come from a value that was really stored.
    EXPECT_EQ(p.RegReadInteger(CoreKey, "DBLoaderMode").value_or(-1), 0);

    p.RegCreateKey(EmergencyKey);
    p.RegWriteInteger(EmergencyKey, "Dirty", 1);
    ClearDirtyFlag();
    EXPECT_FALSE(p.RegValueExists(EmergencyKey, "Dirty"));
    // ClearDirtyFlag has just removed the mark, so it is set again to show that ResetLoaderMode
    // removes it too.
    p.RegWriteInteger(EmergencyKey, "Dirty", 1);
    p.RegWriteInteger(CoreKey, "DBLoaderMode", 3);
    ResetLoaderMode();
    EXPECT_FALSE(p.RegValueExists(EmergencyKey, "Dirty"));
    EXPECT_EQ(p.RegReadInteger(CoreKey, "DBLoaderMode").value_or(-1), 0);

    WriteLastOperation();
    std::string v = p.RegReadString(AutobackupKey, "LastOperation").value_or("");
    char today[16];
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // Gives eight digits in local time, for example 20260305 for 5 March 2026.
    strftime(today, sizeof today, "%Y%m%d", &lt);
    EXPECT_EQ(v, today);
}

// A settings write that fails names the store and the system's reason, not "key not
// found" or a bare reason; so does a store that cannot be read at all (a pipe, a folder),
// which is never replaced by a write.
TEST(InstallState, AFailedSettingsWriteNamesTheStoreAndTheReason) {
    enum TStore { Regular, Pipe, Folder };
    struct Row {
        std::string What;
        std::function<void()> Write;
        std::string Registry; // the store before
        int Nth;              // the write that fails (0: none)
        TStore Store = Regular;
    } rows[] = {
        {"the date of the last automatic operation, new key", [] { WriteLastOperation(); }, "", 1},
        {"the date of the last automatic operation", [] { WriteLastOperation(); },
         "[Software\\Orvane\\Core\\Autobackup]\nLastOperation=1\n", 1},
        {"the loader mode", [] { ResetLoaderMode(); }, "", 1},
        {"the dirty mark", [] { ResetLoaderMode(); }, "[Software\\Orvane\\Core\\Emergency]\nDirty=1\n", 2},
        {"a store that is a pipe", [] { WriteLastOperation(); }, "", 0, Pipe},
        {"a store that is a pipe, read", [] { TConfigInfoRecord info; ReadConfigInfo(info); }, "", 0, Pipe},
        {"a store that is a pipe, the core path", [] { GetCoreDir(); }, "", 0, Pipe},
        {"a store that is a folder", [] { WriteLastOperation(); }, "", 0, Folder},
        {"a store that is a pipe, a key made", [] {
             // RegCreateKey reports failure by its return value, so the row throws the system's
             // reason itself; that is why this row expects the bare reason below.
             if (!Platform().RegCreateKey(AutobackupKey)) throw EOrvError(SystemErrorText(Platform().LastError()));
         }, "", 0, Pipe},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TTestInstall inst;
        // Each row's own section follows a valid core section, so a failure comes from the fault
        // or the kind of store, not from a missing core key.
        WriteTextFile(inst.Registry(), "[Software\\Orvane\\Core]\nCorePath=" + inst.Core() + "\nrevision=100\n" +
                                           row.Registry);
        if (row.Store != Regular) {
            // The regular file has to go first: mkfifo fails on a path that exists, and a folder
            // cannot be made over a file.
            std::filesystem::remove(inst.Registry());
            if (row.Store == Pipe) ASSERT_EQ(mkfifo(inst.Registry().c_str(), 0600), 0);
            else std::filesystem::create_directories(inst.Registry());
        }
        TFaultPlatform fault(Platform());
        // Nth counts registry writes from 1. The dirty mark row uses 2, so its first write
        // succeeds and the second fails with EROFS.
        if (row.Nth) fault.FailAt(TFaultPlatform::RegWrite, row.Nth, EROFS);
        TPlatform* old = SetPlatform(&fault);
        // Stays empty when nothing is thrown, which then fails the comparisons below.
        std::string error;
        try {
            row.Write();
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Put back before any check, as fault dies with this pass of the loop and the next
        // TTestInstall needs the real platform.
        SetPlatform(old);
        switch (row.Store) {
        case Regular:
            EXPECT_EQ(error, "Error writing the settings store " + inst.Registry() + ". " + SystemErrorText(EROFS));
            break;
        case Pipe: {
            const std::string reason = SystemErrorText(ErrorNotRegularFile);
            if (row.What == "a store that is a pipe, a key made") EXPECT_EQ(error, reason);
            else EXPECT_EQ(error, "The settings store " + inst.Registry() + " cannot be read. " + reason);
            // lstat looks at the pipe without opening it; opening it to read would wait for a
            // writer.
            struct stat st {};
            EXPECT_TRUE(lstat(inst.Registry().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)); // still the pipe
            break;
        }
        case Folder:
            EXPECT_EQ(error, "The settings store " + inst.Registry() + " cannot be read. " + SystemErrorText(EISDIR));
            EXPECT_TRUE(std::filesystem::is_directory(inst.Registry()));
            break;
        }
    }
}
