// The make-backup question's proposal and the remembered folder.
#include "core/TCommandLine.h"
#include "core/TInstallPaths.h"
#include "list/ListTestSupport.h"
#include "platform/TIniFile.h"

#include <gtest/gtest.h>

namespace {

// Drives AskBackupFileName with a recording UI in place of a dialog. Each case writes the settings
// file, puts up a fresh TRecordingUI and makes the call, then checks the request the UI saw, the
// reference parameters and the settings file. Both helpers work from live state: one builds the
// expected name from the current date, the other reads the remembered folder back from disk.
std::string TodaysName() {
    return "orvane_db_" + MakeFileNameSafe(ShortDateText()) + ".qkp";
}

std::string Remembered() {
    TIniFile ini;
    ini.LoadFromFile(SettingsFilePath());
    return ini.ReadString("main", "bkpdir", "<none>");
}

} // namespace

// The three spellings of the old place, <core>/db/backup, must all lead to the default folder,
// while an unrelated folder is proposed as it stands.
TEST(AskBackupFileName, ProposalFromTheRememberedFolder) {
    TTestInstall inst;
    const std::string def = inst.UserHome() + "/Documents/My Orvane Projects/Backup";
    const std::string other = inst.Path("other");
    struct Case {
        const char* Name;
        std::string Setting; // "" = none
        std::string ProposedFolder;
    } cases[] = {
        {"no setting", "", def},
        {"another folder", other, other},
        {"old place", inst.Core() + "/db/backup", def},
        {"old place with separator", inst.Core() + "/db/backup/", def},
        {"old place written the Windows way", inst.Core() + "\\db\\backup", def},
    };
    for (const auto& c : cases) {
        TRecordingUI ui;
        // Written for the empty case too, so that no folder is left over from an earlier case.
        WriteTextFile(SettingsFilePath(),
                      c.Setting.empty() ? "" : "[main]\nbkpdir=" + c.Setting + "\n");
        // Starts as true, so that the clearing on Cancel can be seen.
        bool usePassword = true;
        std::string comments = "from script", fileName = "unchanged", password = "unchanged";
        EXPECT_FALSE(AskBackupFileName(inst.Core(), usePassword, comments, fileName, password))
            << c.Name;
        EXPECT_EQ(ui.SeenRequest.FileName, c.ProposedFolder + "/" + TodaysName()) << c.Name;
        // The base folder stays the default one even when another folder is proposed.
        EXPECT_EQ(ui.SeenRequest.BaseFolder, def + "/") << c.Name;
        EXPECT_EQ(ui.SeenRequest.Comments, "from script") << c.Name;
        EXPECT_EQ(ui.SeenRequest.EmptyDataBackup, inst.Core() + "/db/backup/ovemptydb.qkp");
        // Cancel: outputs and settings file untouched (the password flag is cleared).
        EXPECT_FALSE(usePassword);
        EXPECT_EQ(comments, "from script");
        EXPECT_EQ(fileName, "unchanged");
        EXPECT_EQ(ReadTextFile(SettingsFilePath()),
                  c.Setting.empty() ? "" : "[main]\nbkpdir=" + c.Setting + "\n");
    }
}

TEST(AskBackupFileName, ConfirmingRemembersTheFolder) {
    TTestInstall inst;
    const std::string def = inst.UserHome() + "/Documents/My Orvane Projects/Backup";
    struct Case {
        std::string Typed;
        std::string Expected;
    } cases[] = {
        {"", def + "/" + TodaysName()},               // the proposal as it is
        {"mine.qkp", def + "/mine.qkp"},              // a bare name lands in the default folder
        {inst.Path("x/y.qkp"), inst.Path("x/y.qkp")}, // a full path stays
    };
    for (const auto& c : cases) {
        // Starting from the old place makes each case prove a write: afterwards bkpdir must be the
        // default folder twice and then the folder x.
        WriteTextFile(SettingsFilePath(), "[main]\nbkpdir=" + inst.Core() + "/db/backup\n");
        TRecordingUI ui;
        ui.MakeBackupAnswer = true;
        ui.TypedFileName = c.Typed;
        bool usePassword = false;
        std::string comments = "c", fileName, password;
        ASSERT_TRUE(AskBackupFileName(inst.Core(), usePassword, comments, fileName, password));
        EXPECT_EQ(fileName, c.Expected);
        EXPECT_EQ(comments, "c (edited)");
        EXPECT_EQ(Remembered(), ExtractFileDir(c.Expected));
    }
}
