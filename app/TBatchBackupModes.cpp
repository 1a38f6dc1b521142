// Modes "b" (backup), "ba" (backup on request) and "v" (check and repair) of an
// unattended run.
#include "app/TBatchModes.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TUserInterface.h"
#include "list/BackupRotation.h"
#include "list/TBackupFileList.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"
#include "scripts/SectionFile.h"
#include "scripts/TBackupRun.h"

namespace {

// The list may be null in a batch context, so code that needs it goes through here and gets an
// exception rather than a null dereference.
TBackupFileList& FileListOf(const TBatchContext& ctx) {
    if (!ctx.FileList) throw EOrvError("The backup list is not loaded");
    return *ctx.FileList;
}

} // namespace

// Tries the plain dated name first and adds a number only while FileIdentity reports something
// under the name. With the plain name and number 1 taken, n=1 yields the first numbered name, n=2
// the second, which is free and returned. The name is not reserved: nothing is created here.
std::string AutomaticBackupName(const std::string& corePath) {
    std::string folder = GetDefaultBackupDir(GetPathRelativeTo(corePath, "db"));
    std::string date = MakeFileNameSafe(ShortDateText());
    std::string name = GetPathRelativeTo(folder, OrvFormat(msg::AutoBackupName, date));
    for (int n = 1; !Platform().FileIdentity(name).empty(); ++n)
        name = GetPathRelativeTo(folder, OrvFormat(msg::AutoBackupNameN, date, n));
    return name;
}

void RunModeBackup(TBatchContext& ctx) {
    TOperationHost& host = *ctx.Host;
    const bool quiet = FindCmdLineSwitch("q");
    if (!quiet) {
        host.FProgressCaption = msg::CreatingBackupCaption;
        host.ShowProgress(true);
    }
    std::string outFile;
    // An explicit -bfn wins over -auto for the name, but -auto still adds the file to the list and
    // applies the deletion rules below. With neither switch outFile stays empty, and the path to
    // report is the one RunBackupScript returns.
    if (FindCmdLineSwitch("bfn")) {
        outFile = GetCmdLineArg("bfn");
        CheckPathMeaning(outFile, "switch -bfn");
    }
    else if (FindCmdLineSwitch("auto"))
        outFile = AutomaticBackupName(ctx.CorePath);

    // The host outlives a single operation, so an abort left from before is cleared first.
    host.FAborted = false;
    std::string written =
        RunBackupScript(ctx.Target, false, "", host.StatusEvent(), host.PackProgressEvent(),
                        host.FileProgressEvent(), "", outFile, host.FProgress, false);
    host.HideProgress();
    std::string done = OrvFormat(msg::BackupCreated, written);
    if (!quiet) UI().ShowMessage(TBoxKind::Information, done);
    WriteLog(done);

    if (FindCmdLineSwitch("auto")) {
        TBackupFileList& list = FileListOf(ctx);
        // Added before the deletion rules run, so that they work on a list that already holds the
        // new backup. A rule switch without a valid number reaches DeleteOldBackups as -1.
        list.AddFile(written, false);
        for (const char* rule : {"delc", "deld", "delw", "delm"})
            if (FindCmdLineSwitch(rule)) DeleteOldBackups(list, rule, NumberSwitch(rule));
    }
}

void RunModeBackupOnRequest(TBatchContext& ctx) {
    TOperationHost& host = *ctx.Host;
    TIniFile script;
    script.LoadFromFile(ctx.Target);
    std::string comments = script.ReadString("_Main", "comments", "");
    std::string prompt =
        DecodeLineBreaks(script.ReadString("_Main", "bkpprompt", msg::BackupPromptDefault));
    // Declining here or in the file name dialog ends the mode normally: no exception, no log line
    // and no backup.
    if (!UI().AskYesNo(prompt)) return;

    bool usePassword = false;
    std::string fileName, password;
    if (!AskBackupFileName(ctx.CorePath, usePassword, comments, fileName, password)) return;

    const bool quiet = FindCmdLineSwitch("q");
    if (!quiet) {
        host.FProgressCaption = msg::CreatingBackupCaption;
        host.ShowProgress(true);
    }
    host.FAborted = false;
    std::string written = RunBackupScript(ctx.Target, usePassword, comments, host.StatusEvent(),
                                          host.PackProgressEvent(), host.FileProgressEvent(),
                                          password, fileName, host.FProgress, true);
    host.HideProgress();
    std::string done = OrvFormat(msg::BackupCreated, written);
    if (!quiet) UI().ShowMessage(TBoxKind::Information, done);
    WriteLog(done);
    FileListOf(ctx).AddFile(fileName, true);
}

// Checks the data files by running the backup script on them; the archive is a by-product and is
// deleted.
void RunModeVerify(TBatchContext& ctx) {
    TOperationHost& host = *ctx.Host;
    const bool quiet = FindCmdLineSwitch("q");
    if (!quiet) {
        host.FProgressCaption = msg::CheckingCaption;
        host.ShowProgress(true);
    }
    host.FAborted = false;
    // Taking the count also resets it, so this discards failures from earlier work and the call
    // after the run sees this run's alone.
    TakeFailedChecks();
    std::string written =
        RunBackupScript(ctx.Target, false, "", host.StatusEvent(), host.PackProgressEvent(),
                        host.FileProgressEvent(), "", "", host.FProgress, false);
    host.HideProgress();
    // Deleted before the failure count is looked at, so that an incomplete check leaves no archive
    // behind either.
    Platform().DeleteFile(written);
    // Each file's error was shown as it came; the run's caller must still learn that the
    // data files were not all checked, and the mark that they need a check stays.
    if (const size_t failed = TakeFailedChecks()) throw EOrvError(OrvFormat(msg::CheckIncomplete, failed));
    if (!quiet && !FindCmdLineSwitch("i"))
        UI().ShowMessage(TBoxKind::Information, msg::CheckCompleted);
    // Reached only when no check failed; -q and -i silence the message but do not affect this.
    ClearDirtyFlag();
    WriteLog(msg::CheckCompleted);
}
