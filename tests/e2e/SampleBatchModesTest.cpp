// Modes "b" and "v" on a sample installation: captions, completion boxes
// and log lines as the switches say. In-process, with a scripted user interface that
// records what a person would see; the exit codes are those of SampleInstallTest.
#include "app/TBatchModes.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TOperationHost.h"
#include "support/TSampleInstall.h"
#include "support/TScriptedUI.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

namespace {

// Runs a batch mode the way the start-up does, with this command line.
void RunMode(const std::vector<std::string>& args, const std::string& core, TOperationHost& host) {
    // The program name takes the first place, as in argv, so args[0] becomes the first real
    // parameter: the mode.
    std::vector<std::string> params = {"orvndbm"};
    params.insert(params.end(), args.begin(), args.end());
    TCommandLine old = CmdLine();
    SetCmdLine(TCommandLine(params));
    // The log is opened under the new command line and closed before the old one comes back, on
    // both ways out.
    OpenLogFile();
    try {
        RunBatchMode(args[0], core, host);
    } catch (...) {
        // Undoes the set-up and passes the exception on, so a failing mode leaves neither an open
        // log nor its own command line to the next run.
        CloseLogFile();
        SetCmdLine(old);
        throw;
    }
    CloseLogFile();
    SetCmdLine(old);
}

// The texts of the information boxes in the order shown; boxes of other kinds are left out, so a
// test checks those separately.
std::vector<std::string> InfoBoxes(const TScriptedUI& ui) {
    std::vector<std::string> r;
    for (const auto& b : ui.Boxes)
        if (b.Kind == TBoxKind::Information) r.push_back(b.Text);
    return r;
}

} // namespace

TEST(SampleBatchModes, BackupShowsItsCaptionAndCompletionUnlessQuiet) {
    TTestInstall inst;
    TSampleInstall s(inst, 20);
    {
        // Each block has its own user interface and host, so what one run recorded cannot satisfy
        // the checks of the next.
        TScriptedUI ui;
        TOperationHost host;
        RunMode({"b", s.BackupScript}, s.Core, host);
        // An assertion that ends the test, because the lines below take the first and last element
        // of the list.
        ASSERT_FALSE(ui.ProgressTexts.empty());
        EXPECT_EQ(ui.ProgressTexts[0], "Creating  Orvane backup file... Please wait.");
        // The file counter below the caption.
        EXPECT_TRUE(Contains(ui.ProgressTexts.back(), "Processing file 10 of 10"))
            << ui.ProgressTexts.back();
        EXPECT_EQ(InfoBoxes(ui),
                  std::vector<std::string>{"Backup file " + s.Archive + " successfully created"});
        EXPECT_EQ(host.FProgress, 0u);
    }
    {
        TScriptedUI ui;
        TOperationHost host;
        const std::string other = inst.Path("other.qkp");
        // With -bfn the archive goes to another path. The first run already left one at s.Archive,
        // so only a new name shows that the quiet run wrote a file.
        RunMode({"b", s.BackupScript, "-q", "-bfn", other}, s.Core, host);
        EXPECT_TRUE(ui.ProgressTexts.empty());
        EXPECT_TRUE(ui.Boxes.empty());
        EXPECT_TRUE(PathExists(other));
        EXPECT_TRUE(Contains(ReadTextFile(inst.LogFile()),
                             ": Backup file " + other + " successfully created\r\n"));
    }
}

TEST(SampleBatchModes, CheckShowsItsCaptionAndCompletionUnlessQuietOrI) {
    TTestInstall inst;
    TSampleInstall s(inst, 20);
    const std::string completed = "Orvane data files check completed";
    // The emergency mark that a finished check removes.
    WriteTextFile(inst.Registry(),
                  ReadTextFile(inst.Registry()) + "[Software\\Orvane\\Core\\Emergency]\nDirty=1\n");
    {
        TScriptedUI ui;
        TOperationHost host;
        RunMode({"v", s.CheckScript}, s.Core, host);
        ASSERT_FALSE(ui.ProgressTexts.empty());
        EXPECT_EQ(ui.ProgressTexts[0], "Checking and repairing data files...");
        EXPECT_EQ(InfoBoxes(ui), std::vector<std::string>{completed});
        EXPECT_TRUE(ui.ErrorBoxes().empty());
        EXPECT_FALSE(PathExists(s.CheckArchive));
        EXPECT_FALSE(Contains(ReadTextFile(inst.Registry()), "Dirty"));
    }
    for (const char* sw : {"-i", "-q"}) {
        SCOPED_TRACE(sw);
        TScriptedUI ui;
        TOperationHost host;
        // Empties the log first; otherwise the completion line of an earlier run would satisfy the
        // check below.
        WriteTextFile(inst.LogFile(), "");
        RunMode({"v", s.CheckScript, sw}, s.Core, host);
        EXPECT_TRUE(InfoBoxes(ui).empty());
        // Both switches suppress the completion box, but only -q suppresses progress: for "-i" the
        // comparison is false with false, for "-q" true with true.
        EXPECT_EQ(ui.ProgressTexts.empty(), std::string(sw) == "-q");
        EXPECT_TRUE(Contains(ReadTextFile(inst.LogFile()), ": " + completed + "\r\n"));
        EXPECT_FALSE(PathExists(s.CheckArchive));
    }
}
