#include "app/TStartup.h"

#include "app/TBatchModes.h"
#include "app/TInstanceGuard.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TCrashHandler.h"
#include "core/THeldPlaces.h"
#include "core/TInstallPaths.h"
#include "core/TInstallState.h"
#include "core/TOperationHost.h"
#include "core/TRollbackJournal.h"
#include "core/TUserInterface.h"
#include "list/TBackupFileList.h"
#include "platform/TPlatform.h"
#include "restore/TRestoreDestinations.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

// Both fatal handlers: a box unless "e" or the user aborted, the message in the log.
int FatalError(const std::string& message) {
    if (!FindCmdLineSwitch("e") && message != msg::AbortedByUser) ShowErrorBox(message);
    WriteLog(message);
    return ExitFatal;
}

// A run that cannot start (a second run on one installation, a folder for locks that
// cannot be used): the message reaches stderr in any case, and the activity log, or the
// system log when the log is not open or the first run holds it.
int InstallationBusy(const std::string& message) {
    if (!FindCmdLineSwitch("e")) ShowErrorBox(message);
    else std::fprintf(stderr, "%s\n", message.c_str());
    if (TActivityLog::Instance().IsOpen() && !FindCmdLineSwitch("l")) WriteLog(message);
    else Platform().SystemLog(message);
    return ExitFatal;
}

void CreateFolder(const std::string& dir) {
    if (!Platform().DirectoryExists(dir) && !Platform().ForceDirectories(dir))
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, dir));
}

// Takes the permission bits of keep away from a folder held open (through its handle).
void KeepOnlyPermissions(const THeldFolder& folder, uint32_t keep) {
    TPlatform& p = Platform();
    const auto look = p.LookAt(folder.Handle());
    if (!look || (look->Permissions.Mode & ~keep) == 0) return;
    TPlatform::TPermissions perms = look->Permissions;
    perms.Mode &= keep;
    if (!p.SetPermissions(folder.ThroughHandle("."), perms))
        throw EOrvError(OrvFormat(msg::ErrorCreatingDir, folder.Path()) + ". " +
                        SystemErrorText(p.LastError()));
}

struct TLogCloser {
    ~TLogCloser() { CloseLogFile(); }
};

struct THandlerGuard {
    ~THandlerGuard() { UnInitializeHandler(); }
};

} // namespace

int RunOrvndbm(const TStartupHooks& hooks) {
    const std::string modeWord = CmdLine().Param(1);
    const bool batch = IsBatchMode(modeWord);

    // A start beside a running window hands over to it and ends. A batch run beside another
    // batch run did nothing, and its caller (a scheduler, an installer) must learn that.
    TInstanceGuard guard;
    try {
        if (!guard.CheckPrevInstance()) {
            if (!batch) return ExitOk;
            // The window came to the front, but the scheduled run did not happen: its caller
            // must not record it as done.
            if (guard.RaisedRunningWindow()) return InstallationBusy(msg::WindowOpenNothingDone);
            return InstallationBusy(msg::InstanceBusy);
        }
    } catch (const std::exception& e) {
        return InstallationBusy(e.what());
    }

    // The host of a batch run (the never-shown window) is there from here on, so that a
    // later start can already bring forward the box of the next step.
    TOperationHost plainHost;
    TOperationHost& host = (batch && hooks.BatchHost) ? hooks.BatchHost() : plainHost;

    // 1. The exception logger.
    InitializeHandler(FindCmdLineSwitch("logex"));
    THandlerGuard handlerGuard;

    // 2. Wait while the product itself runs.
    while (Platform().IsNamedLockHeld(TInstanceGuard::ProductMutexName)) {
        if (!UI().AskOkCancel(TBoxKind::Warning, msg::ProductRunning)) {
            // A stop signal answered the question: the run was stopped, not declined.
            if (StopRequestSignal() != 0) {
                std::fprintf(stderr, "%s\n", msg::AbortedByUser);
                return ExitFatal;
            }
            // Cancel chosen by nobody: a scheduled run that did not happen is a failure.
            if (batch && !UI().CanAsk()) {
                Platform().SystemLog(msg::ProductRunningUnattended);
                std::fprintf(stderr, "%s\n", msg::ProductRunningUnattended);
                return ExitFatal;
            }
            return ExitOk;
        }
    }

    // Nothing of the program's own is touched in a place another user owns or may write:
    // the log, the settings and the journal key would be his to redirect.
    try {
        CheckProgramPlaces();
    } catch (const std::exception& e) {
        return InstallationBusy(e.what());
    }

    // 3. and 4. The activity log.
    const bool noLog = FindCmdLineSwitch("l");
    try {
        TruncateLogFile(LogFilePath(), LogLineLimit);
    } catch (...) {
    }
    TActivityLog::Instance().SetSuppressed(noLog);
    if (!noLog) OpenLogFile();
    TLogCloser logCloser;
    WriteLog(CmdLine().Text());

    // 5. The date of the last automatic operation (first fatal handler) is written once
    // that operation has succeeded (below): a failed automatic run must not mark the day as
    // done.
    if (FindCmdLineSwitch("auto")) {
        try {
            CheckLastOperationKey();
        } catch (const std::exception& e) {
            return FatalError(e.what());
        }
    }

    // 6. to 13. under the second fatal handler.
    uint32_t splash = 0;
    int installLock = -1;
    struct TLockCloser {
        int& Handle;
        ~TLockCloser() {
            if (Handle >= 0) Platform().CloseFile(Handle);
        }
    } lockCloser{installLock};
    try {
        if (!batch) splash = UI().ShowProgress(msg::StartingApp, nullptr);
        std::string core = GetCoreDir();
        if (!Platform().DirectoryExists(core)) throw EOrvError(OrvFormat(msg::DirNotExists, core));
        CheckInstallationPlaces(core);
        const std::string workDir = GetPathRelativeTo(core, WorkDirName);
        // The work folder and the lock in it are reached beneath the core, held from here:
        // a folder on the way swapped for a link to elsewhere is never made, changed or
        // written through.
        const THeldFolder heldCore(core);
        std::vector<std::string> made;
        THeldFolder work = MakeFoldersBeneath(heldCore, WorkDirName, &made);
        // A work folder that is a link out of the core (to a bigger disk, say) was checked
        // above as it leads now.
        if (!work.IsOpen() && Platform().LastError() == EXDEV) work = THeldFolder(workDir);
        if (!work.IsOpen()) throw EOrvError(OrvFormat(msg::ErrorCreatingDir, workDir));
        // The operations of this run reach the work folder through this handle.
        struct TRunWork {
            explicit TRunWork(const THeldFolder& folder) { SetRunWorkFolder(&folder); }
            ~TRunWork() { SetRunWorkFolder(nullptr); }
        } runWork(work);
        // Its parents made by this run: nobody else may write them, whatever the umask (the
        // next start would refuse the installation).
        for (const std::string& name : made)
            if (heldCore.PathOf(name) != work.Path())
                KeepOnlyPermissions(heldCore.OpenFolder(name), 07755);
        // What the work folder holds (the installation's files set aside, the archive's being
        // unpacked) is this user's alone, whatever the umask gave it.
        KeepOnlyPermissions(work, 07700);
        // One run per installation, whatever runtime folder (and so instance guard) each
        // has; taken before the recovery, which must never roll back a live operation.
        const std::string lockFile = work.PathOf(InstallationLockName);
        // Never through a link planted under the name (it goes), and never emptying the
        // file: another name of a file elsewhere keeps its content.
        auto lock = work.Look(InstallationLockName);
        if (lock && lock->Kind == TPlatform::TLook::Link) {
            work.Remove(InstallationLockName);
            lock.reset();
        }
        const std::string lockName = work.ThroughHandle(InstallationLockName);
        installLock =
            lock && lock->Kind != TPlatform::TLook::Folder
                ? Platform().OpenFile(lockName, fmOpenReadWrite | fmShareExclusive | fmPrivate)
                : Platform().OpenFile(lockName, fmCreatePrivate);
        if (installLock < 0) {
            // Busy only while another run holds the lock; anything else standing under the
            // name (a folder, a pipe) or a file system without locks is named with its reason.
            const int err = Platform().LastError();
            UI().HideProgress(splash);
            if (err == EWOULDBLOCK)
                return InstallationBusy(OrvFormat(msg::InstallationBusy, core, lockFile));
            return InstallationBusy(OrvFormat(msg::InstallationLockUnusable, lockFile, core, SystemErrorText(err)));
        }
        if (const auto look = Platform().LookAt(installLock)) NoteInstallationLock(look->Identity);
        // An operation that was killed half-way is rolled back before anything else runs.
        RecoverInterruptedOperations(workDir);
        GetDefaultBackupDir(GetPathRelativeTo(core, "db"));
        CreateFolder(GetPathRelativeTo(core, BinDirName));

        if (!batch) {
            UI().HideProgress(splash);
            if (!hooks.RunInteractive)
                throw EOrvError(
                    "The main window needs a display; give a mode word to run without one");
            // The user is there to agree to folders outside the installation.
            SetOutsideRule(TOutsideRule::Ask);
            hooks.RunInteractive(core);
            if (FindCmdLineSwitch("auto")) WriteLastOperation();
            return ExitOk;
        }
        // The never-shown window's backup list: loaded as the window's creation loads it,
        // saved as its destruction saves it, whichever way the mode ends.
        TBackupFileList fileList;
        fileList.LoadAtStartup();
        struct TListSaver {
            TBackupFileList& List;
            ~TListSaver() { List.SaveAtExit(); }
        } listSaver{fileList};
        try {
            RunBatchMode(modeWord, core, host, &fileList);
        } catch (...) {
            host.HideProgress();
            throw;
        }
        // A stop signal that ended a question (the mode then did nothing) stops the run as
        // Cancel during an operation does: a scheduler must not read it as done.
        if (StopRequestSignal() != 0) {
            host.HideProgress();
            throw EOrvError(msg::AbortedByUser);
        }
        host.HideProgress();
        if (FindCmdLineSwitch("auto")) WriteLastOperation();
        return ExitOk;
    } catch (const std::exception& e) {
        UI().HideProgress(splash);
        return FatalError(e.what());
    }
}
