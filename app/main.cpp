// orvndbm: backs up, checks and restores the data files of an Orvane installation.
#include "app/CommandLineHelp.h"
#include "app/TBatchModes.h"
#include "app/TInstanceGuard.h"
#include "app/TStartup.h"
#include "core/TCommandLine.h"

#ifdef ORVNDBM_WITH_QT
#include "ui/TQtProgram.h"
#endif

#include <clocale>
#include <csignal>
#include <memory>

int main(int argc, char** argv) {
    // A closed stderr or stdout (a scheduler's pipe that went away) must not kill a run
    // half-way: writes to it fail and are ignored, the run finishes and logs its end.
    std::signal(SIGPIPE, SIG_IGN);
    if (int code = AnswerHelpRequest(argc, argv); code >= 0) return code;
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    SetCmdLine(TCommandLine(argc, argv));
    TStartupHooks hooks;
#ifdef ORVNDBM_WITH_QT
    // The window for a start without a mode word when a display is there. A batch run
    // shows its progress window and boxes only on a display somebody can see and reach;
    // otherwise it stays on the console, so that it never needs one.
    std::unique_ptr<TQtProgram> qt;
    if (!IsBatchMode(CmdLine().Param(1))) {
        if (TQtProgram::DisplayAvailable()) {
            qt = std::make_unique<TQtProgram>(argc, argv);
            hooks.RunInteractive = [&qt](const std::string& corePath) {
                qt->RunMainWindow(corePath, TInstanceGuard::SocketPath());
            };
        }
    } else if (TQtProgram::BatchDisplayUsable(argc, argv)) {
        qt = std::make_unique<TQtProgram>(argc, argv);
        hooks.BatchHost = [&qt]() -> TOperationHost& { return qt->BatchHost(TInstanceGuard::BatchSocketPath()); };
    }
#endif
    return RunOrvndbm(hooks);
}
