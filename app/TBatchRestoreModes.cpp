// Modes "r" (restore) and "c" (conversion) of an unattended run.
#include "app/TBatchModes.h"

#include "archive/TArchiveReader.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TUserInterface.h"
#include "database/ConvertIt.h"
#include "platform/TIniFile.h"
#include "restore/ArchiveExtraction.h"
#include "restore/TRestore.h"

namespace {


} // namespace

// Restores the target, or with -restoreold first the old backup and then the target on top without
// replacing. The order matters: the second restore takes its revisions from the first.
void RunModeRestore(TBatchContext& ctx) {
    TOperationHost& host = *ctx.Host;
    bool noReplace = FindCmdLineSwitch("noreplace");
    // The old revisions count only together with -noreplace; otherwise both stay -1, the value
    // NumberSwitch also gives for an absent or malformed number.
    int oldRevision = noReplace ? NumberSwitch("old_rev") : -1;
    int oldDbRevision = noReplace ? NumberSwitch("old_dbrev") : -1;
    bool restoreOld = false;
    std::string oldBackup;
    if (!noReplace && FindCmdLineSwitch("restoreold")) {
        restoreOld = true;
        oldBackup = GetCmdLineArg("restoreold");
        CheckPathMeaning(oldBackup, "switch -restoreold");
        oldBackup = NativePath(oldBackup);
    }

    try {
        if (restoreOld && IsBackupCrypted(oldBackup)) {
            std::string typed;
            // Lets the dialog test each candidate: VerifyBackupPassword asks for a password
            // through its callback, which hands over the candidate instead of asking the user
            // again.
            auto verify = [&](const std::string& candidate) {
                return VerifyBackupPassword(oldBackup, [&](std::string& pw, bool& proceed) {
                    pw = candidate;
                    proceed = true;
                });
            };
            if (!UI().AskArchivePassword(oldBackup, verify, typed)) {
                restoreOld = false;
                WriteLog(OrvFormat("no password given for the old backup %s: it is not restored", oldBackup));
            }
            // Kept in the host because the restore below requests its password through the host's
            // own event.
            host.FCachedPassword = typed;
            host.FAskPassword = false;
        }
    } catch (const std::exception& e) {
        // The old backup cannot be opened (no password, a wrong one, a damaged archive): the
        // run fails before anything is restored, rather than restore the target over the
        // user's data without the old backup.
        WriteLog(OrvFormat(msg::OldBackupNotRestored, oldBackup, ctx.Target));
        throw;
    }

    host.FProgressCaption = msg::RestoringCaption;
    // With -install the progress is requested with false even when -q is given too; -q alone
    // leaves it out.
    if (FindCmdLineSwitch("install")) host.ShowProgress(false);
    else if (!FindCmdLineSwitch("q")) host.ShowProgress(true);

    if (restoreOld) {
        try {
            WriteLog(OrvFormat("----------------------------------- restoring from old backup %s", oldBackup));
            TBackupFileInfo info;
            // Read before the restore starts, so that an old backup whose details cannot be read
            // fails the run while the data are still untouched.
            ReadBackupFileInfo(oldBackup, info);
            host.FPasswordArchive = oldBackup;
            std::string done = RestoreBackup(oldBackup, host.FProgress, host.PackProgressEvent(), host.StatusEvent(),
                                             host.PasswordRequestEvent(), host.FileProgressEvent(), true, true, -1,
                                             -1, false, false);
            WriteLog(OrvFormat("----------------------------------- done restore from old backup %s", done));
            // From here the run acts as if -noreplace had been given with the old backup's
            // revisions. An old backup with Revision 120 and DbRevision 7 makes the call below
            // pass false, 120 and 7 where a plain restore passes true, -1 and -1.
            oldRevision = info.Revision;
            oldDbRevision = info.DbRevision;
            noReplace = true;
        } catch (const std::exception&) {
            // Rolled back: the user's data are as they were, and the target must not replace
            // them.
            WriteLog(OrvFormat(msg::OldBackupNotRestored, oldBackup, ctx.Target));
            throw;
        }
    }

    host.FProgressCaption = msg::RestoringEmptyCaption;
    // Set anew before each restore, so that a password request during this one concerns the target
    // and no longer the old backup.
    host.FPasswordArchive = ctx.Target;
    RestoreBackup(ctx.Target, host.FProgress, host.PackProgressEvent(), host.StatusEvent(),
                  host.PasswordRequestEvent(), host.FileProgressEvent(), true, !noReplace, oldRevision,
                  oldDbRevision, true, true);
    // An exception above skips this line; RunOrvndbm then hides the progress in its own handler.
    host.HideProgress();
    if (!FindCmdLineSwitch("q") && !FindCmdLineSwitch("install"))
        UI().ShowMessage(TBoxKind::Information, msg::RestoreCompleted);
    WriteLog(msg::RestoreCompleted);
}

void RunModeConvert(TBatchContext& ctx) {
    int target;
    // Read from the command line and not from ctx.Target, which has been resolved against the
    // program home as a path: here the parameter is a revision number.
    if (!TryStrToInt(CmdLine().Target(), target))
        throw EOrvError(OrvFormat(msg::NotAnInteger, Trim(CmdLine().Target())));
    TOperationHost& host = *ctx.Host;
    if (!FindCmdLineSwitch("q")) {
        host.FProgressCaption = msg::ConvertingCaption;
        host.ShowProgress(false);
    }
    TConfigInfoRecord config;
    // Supplies the revision the conversion starts from; the command line gives only the one to
    // reach.
    ReadConfigInfo(config);
    try {
        ConvertIt(GetPathRelativeTo(ctx.CorePath, "\\db\\convertdb.qdm"), config.Revision, target, ctx.CorePath,
                  GetPathRelativeTo(ctx.CorePath, "cache"), [](const std::string& line) { WriteLog(line); }, nullptr);
    } catch (const std::exception& e) {
        // The detailed reason goes to the log, since the exception that leaves the mode carries
        // just the general message.
        WriteLog(e.what());
        throw EOrvError(msg::ErrorConverting);
    }
    host.HideProgress();
}
