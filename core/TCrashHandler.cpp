/*
 * Turns fatal signals and uncaught exceptions into log entries with a backtrace before the process
 * dies, and turns the stop signals into a number in StopSignal that the running operation polls.
 * The signal handler, Wait and Poll all write that number, so StopRequestSignal answers alike
 * whether the signal was delivered or taken while blocked. InitializeHandler comes first:
 * EnsureStopHandlers and the TStopSignalsHeld constructor act only while Installed is set.
 */
#include "core/TCrashHandler.h"

#include "core/TActivityLog.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <chrono>
#include <execinfo.h>
#include <pthread.h>
#include <thread>
#include <string>
#include <typeinfo>
#include <unistd.h>

namespace {

std::atomic<bool> Installed{false};
std::atomic<bool> LogAll{false};
std::terminate_handler PreviousTerminate = nullptr;
const int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const int StopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Parallel to StopSignals: entry i is the action that signal i had before InitializeHandler.
struct sigaction PreviousStop[3];
volatile std::sig_atomic_t StopSignal = 0;

void OnStopSignal(int sig) { StopSignal = sig; }

// The stop signals as a set.
sigset_t StopSet() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : StopSignals) sigaddset(&stops, s);
    return stops;
}

void InstallStopHandler(int index, struct sigaction* previous) {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_mask = StopSet();
    // SA_RESTART lets interrupted system calls that support it resume, so a stop request does not
    // surface as a failed read or write in the middle of a step.
    sa.sa_flags = SA_RESTART;
    sigaction(StopSignals[index], &sa, previous);
}

std::string Backtrace() {
    void* frames[48];
    int n = backtrace(frames, 48);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    // Starts at 1 because frame 0 is Backtrace itself; when no names could be allocated the text
    // stays empty.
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
    // The default action must be back before the raise, so that the process ends by the original
    // signal instead of entering OnSignal again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void OnTerminate() {
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
        // Rethrowing is how the exception's type is reached; one not derived from std::exception
        // keeps the text "unknown exception".
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
    }
    WriteLog("fatal error: " + what + Backtrace());
    CloseLogFile();
    // Otherwise abort would run OnSignal and log the same failure twice.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

} // namespace

void InitializeHandler(bool logAllExceptions) {
    LogAll = logAllExceptions;
    // A repeated call changes LogAll only. Going on would save our own handlers as the previous
    // ones, and UnInitializeHandler could not restore the originals.
    if (Installed.exchange(true)) return;
    StopSignal = 0;
    PreviousTerminate = std::set_terminate(OnTerminate);
    for (int s : FatalSignals) std::signal(s, OnSignal);
    for (int i = 0; i < 3; ++i) InstallStopHandler(i, &PreviousStop[i]);
}

void UnInitializeHandler() {
    if (!Installed.exchange(false)) return;
    std::set_terminate(PreviousTerminate);
    for (int s : FatalSignals) std::signal(s, SIG_DFL);
    for (int i = 0; i < 3; ++i) sigaction(StopSignals[i], &PreviousStop[i], nullptr);
    LogAll = false;
}

int StopRequestSignal() { return int(StopSignal); }

void ClearStopRequest() { StopSignal = 0; }

void EnsureStopHandlers() {
    if (!Installed) return;
    for (int i = 0; i < 3; ++i) {
        struct sigaction current {};
        if (sigaction(StopSignals[i], nullptr, &current) != 0) continue;
        // With SA_SIGINFO set the handler is held in sa_sigaction, so the flag is tested before
        // sa_handler is compared. Passing nullptr leaves PreviousStop untouched.
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != OnStopSignal) InstallStopHandler(i, nullptr);
    }
}

void KeepStopSignalsAway() {
    const sigset_t stops = StopSet();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

TStopSignalsHeld::TStopSignalsHeld() {
    if (!Installed) return;
    const sigset_t stops = StopSet();
    FHeld = pthread_sigmask(SIG_BLOCK, &stops, &FOldMask) == 0;
}

TStopSignalsHeld::~TStopSignalsHeld() {
    if (!FHeld) return;
    // Ours must be in place before a signal still pending reaches a handler.
    EnsureStopHandlers();
    pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
}

void TStopSignalsHeld::Wait() {
    if (!FHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    const sigset_t stops = StopSet();
    struct timespec wait {0, 1000000};
    // Takes a blocked signal without running a handler. On timeout the result is -1 and an earlier
    // note stays.
    int sig = sigtimedwait(&stops, nullptr, &wait);
    if (sig > 0) StopSignal = sig;
}

void TStopSignalsHeld::Poll() {
    if (!FHeld) return;
    const sigset_t stops = StopSet();
    struct timespec none {0, 0};
    int sig = sigtimedwait(&stops, nullptr, &none);
    if (sig > 0) StopSignal = sig;
}

void NoteErrorRaised(const char* message) {
    if (LogAll) WriteLog(std::string("exception raised: ") + message);
}
