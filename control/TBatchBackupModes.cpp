// Modes "b" (backup) and "v" (check and repair) of an unattended run.
#include "control/TBatchModes.h"

#include "control/Messages.h"
#include "control/OrvFormat.h"
#include "control/TActivityLog.h"
#include "control/TCommandLine.h"
#include "control/TInstallPaths.h"
#include "control/TUserInterface.h"
#include "datafiles/TInstallState.h"
#include "platform/TPlatform.h"
#include "scripts/TBackupRun.h"

// Builds a name in the default backup folder from today's date, which MakeFileNameSafe first makes
// fit for a file name. It creates nothing.
std::string AutomaticBackupName(const std::string& corePath) {
    std::string folder = GetDefaultBackupDir(GetPathRelativeTo(corePath, "db"));
    std::string date = MakeFileNameSafe(ShortDateText());
    std::string name = GetPathRelativeTo(folder, OrvFormat(msg::AutoBackupName, date));
    // Numbering starts only when the plain name is taken: with orvane_db_X.qkp and
    // orvane_db_X_1.qkp present, n reaches 2 and orvane_db_X_2.qkp is returned.
    for (int n = 1; Platform().FileExists(name); ++n)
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
    // Stays empty when neither switch is given. An explicit "bfn" name wins over "auto".
    std::string outFile;
    if (FindCmdLineSwitch("bfn")) outFile = GetCmdLineArg("bfn");
    else if (FindCmdLineSwitch("auto")) outFile = AutomaticBackupName(ctx.CorePath);

    // Clears a cancel left from an earlier operation on the same host, before the callbacks are
    // handed over.
    host.FAborted = false;
    std::string written = RunBackupScript(ctx.Target, false, "", host.StatusEvent(), host.PackProgressEvent(),
                                          host.FileProgressEvent(), "", outFile, host.FProgress, false);
    host.HideProgress();
    // Uses the name RunBackupScript returned, since outFile may be empty.
    std::string done = OrvFormat(msg::BackupCreated, written);
    if (!quiet) UI().ShowMessage(TBoxKind::Information, done);
    WriteLog(done);
}

// Checks the data files by running the whole backup script with no output name, then deletes the
// archive it made.
void RunModeVerify(TBatchContext& ctx) {
    TOperationHost& host = *ctx.Host;
    const bool quiet = FindCmdLineSwitch("q");
    if (!quiet) {
        host.FProgressCaption = msg::CheckingCaption;
        host.ShowProgress(true);
    }
    host.FAborted = false;
    std::string written = RunBackupScript(ctx.Target, false, "", host.StatusEvent(), host.PackProgressEvent(),
                                          host.FileProgressEvent(), "", "", host.FProgress, false);
    host.HideProgress();
    // The "i" switch drops only this box; progress is still shown, unlike with "q".
    if (!quiet && !FindCmdLineSwitch("i")) UI().ShowMessage(TBoxKind::Information, msg::CheckCompleted);
    Platform().DeleteFile(written);
    // Reached only when the script ran without throwing, so a failed check leaves the flag set.
    ClearDirtyFlag();
    WriteLog(msg::CheckCompleted);
}
