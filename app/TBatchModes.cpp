/*
 * Turns a mode word and the command line into one batch run: RunBatchMode checks the target, fills
 * a TBatchContext and hands it to the matching mode body. Errors from the bodies pass through to
 * the caller.
 */
#include "app/TBatchModes.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCommandLine.h"
#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

bool IsBatchMode(const std::string& modeWord) {
    std::string m = LowerCase(modeWord);
    return m == "b" || m == "ba" || m == "v" || m == "r" || m == "c";
}

// "-delc 5" gives 5; "-delc five" writes a log line and gives -1, the same result as no switch.
int NumberSwitch(const std::string& name) {
    if (!FindCmdLineSwitch(name)) return -1;
    int v;
    if (TryStrToInt(GetCmdLineArg(name), v)) return v;
    // Taken as absent, as the modes read numbers; the log says why nothing happens.
    WriteLog(OrvFormat("-%s: %s", name, OrvFormat(msg::NotAnInteger, GetCmdLineArg(name))));
    return -1;
}

void RunBatchMode(const std::string& modeWord, const std::string& corePath, TOperationHost& host,
                  TBackupFileList* fileList) {
    WriteLog(OrvFormat(msg::StartedWithCmdLine, CmdLine().Text()));
    std::string target = Trim(CmdLine().Target());
    // Returns normally, so a missing target is logged but raises no error.
    if (target.empty()) {
        WriteLog(msg::NoTargetSpecified);
        return;
    }
    CheckPathMeaning(target, "the target on the command line");
    TBatchContext ctx;
    ctx.Mode = LowerCase(modeWord);
    ctx.CorePath = corePath;
    // Done for every mode, although for "c" the target is a revision number; RunModeConvert
    // therefore reads the command line again.
    ctx.Target = GetPathRelativeTo(Platform().ProgramHome(), CmdLine().Target());
    ctx.Host = &host;
    ctx.FileList = fileList;
    WriteLog(OrvFormat(msg::TargetLine, ctx.Target));

    if (ctx.Mode == "b")
        RunModeBackup(ctx);
    else if (ctx.Mode == "ba")
        RunModeBackupOnRequest(ctx);
    else if (ctx.Mode == "v")
        RunModeVerify(ctx);
    else if (ctx.Mode == "r")
        RunModeRestore(ctx);
    else if (ctx.Mode == "c")
        RunModeConvert(ctx);
}
