/*
 * Swaps the process-wide command line around one start-up call, so the start-up code reads args as
 * if the program had been launched with them.
 */
#include "InProcessRun.h"

#include "app/TStartup.h"
#include "core/TCommandLine.h"

int RunInProcess(const std::vector<std::string>& args, TOperationHost& host) {
    std::vector<std::string> params = {"orvndbm"};
    params.insert(params.end(), args.begin(), args.end());
    TCommandLine old = CmdLine();
    SetCmdLine(TCommandLine(params));
    TStartupHooks hooks;
    hooks.BatchHost = [&]() -> TOperationHost& { return host; };
    int code = RunOrvndbm(hooks);
    SetCmdLine(old);
    return code;
}
