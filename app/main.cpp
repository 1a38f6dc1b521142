// orvndbm: backs up, checks and restores the data files of an Orvane installation.
#include "app/CommandLineHelp.h"
#include "app/TStartup.h"
#include "core/TCommandLine.h"

#include <clocale>

int main(int argc, char** argv) {
    if (AnswerHelpRequest(argc, argv)) return 0;
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    SetCmdLine(TCommandLine(argc, argv));
    TStartupHooks hooks;
    return RunOrvndbm(hooks);
}
