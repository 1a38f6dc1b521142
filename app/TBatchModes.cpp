#include "control/TBatchModes.h"

#include "control/EOrvError.h"
#include "control/Messages.h"
#include "control/OrvFormat.h"
#include "control/TActivityLog.h"
#include "control/TCommandLine.h"
#include "control/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

bool IsBatchMode(const std::string& modeWord) {
    std::string m = LowerCase(modeWord);
    return m == "b" || m == "ba" || m == "v" || m == "r" || m == "c";
}

int NumberSwitch(const std::string& name) {
    if (!FindCmdLineSwitch(name)) return -1;
    int v;
    return TryStrToInt(GetCmdLineArg(name), v) ? v : -1;
}

void RunBatchMode(const std::string& modeWord, const std::string& corePath, TOperationHost& host) {
    WriteLog(OrvFormat(msg::StartedWithCmdLine, CmdLine().Text()));
    std::string target = Trim(CmdLine().Param(2));
    if (target.empty()) {
        WriteLog(msg::NoTargetSpecified);
        return;
    }
    TBatchContext ctx;
    ctx.Mode = LowerCase(modeWord);
    ctx.CorePath = corePath;
    ctx.Target = GetPathRelativeTo(Platform().ProgramHome(), CmdLine().Param(2));
    ctx.Host = &host;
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
