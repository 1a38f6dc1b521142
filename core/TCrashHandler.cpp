#include "core/TCrashHandler.h"

#include "core/TActivityLog.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <string>
#include <typeinfo>
#include <unistd.h>

namespace {

std::atomic<bool> Installed{false};
std::atomic<bool> LogAll{false};
std::terminate_handler PreviousTerminate = nullptr;
const int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::string Backtrace() {
    void* frames[48];
    int n = backtrace(frames, 48);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 1; names && i < n; ++i) {
        out += "\r\n  ";
        out += names[i];
    }
    std::free(names);
    return out;
}

void OnSignal(int sig) {
    // Best effort: the process is already broken, so the log may or may not take it.
    WriteLog(std::string("fatal error: signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")" + Backtrace());
    CloseLogFile();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void OnTerminate() {
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
    }
    WriteLog("fatal error: " + what + Backtrace());
    CloseLogFile();
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

} // namespace

void InitializeHandler(bool logAllExceptions) {
    LogAll = logAllExceptions;
    if (Installed.exchange(true)) return;
    PreviousTerminate = std::set_terminate(OnTerminate);
    for (int s : FatalSignals) std::signal(s, OnSignal);
}

void UnInitializeHandler() {
    if (!Installed.exchange(false)) return;
    std::set_terminate(PreviousTerminate);
    for (int s : FatalSignals) std::signal(s, SIG_DFL);
    LogAll = false;
}

void NoteErrorRaised(const char* message) {
    if (LogAll) WriteLog(std::string("exception raised: ") + message);
}
