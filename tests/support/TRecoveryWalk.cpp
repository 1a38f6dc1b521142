/*
 * Recovery runs over a TFaultPlatform that counts its file operations and, at operation m, ends
 * the child process or fails with EIO; how the run ended becomes the outcome. WalkRecovery repeats
 * this for rising m, with an undisturbed recovery after each try, until one run gets through. The
 * cross-device flag is shared by both ways, so it has to be set before the walk.
 */
#include "support/TRecoveryWalk.h"

#include "core/TRollbackJournal.h"
#include "platform/TFaultPlatform.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace RecoveryWalk {

namespace {
constexpr int KilledCode = 9, RaisedCode = 3;
bool Across = false;
}

void SetCrossDevice(bool on) { Across = on; }
bool CrossDevice() { return Across; }

TOutcome RecoverKilledAt(const std::string& workFolder, int m) {
    pid_t pid = fork();
    if (pid == 0) {
        TFaultPlatform fault(Platform());
        fault.SetCrossDevice(Across);
        fault.OnOperation = [&](TFaultPlatform::TKind, int) {
            // _exit runs no destructors, so the files stay as a sudden death at this point leaves
            // them, and only the child ends, not the test.
            if (m > 0 && fault.TotalCount() == m) _exit(KilledCode);
        };
        SetPlatform(&fault);
        try {
            RecoverInterruptedOperations(workFolder);
        } catch (...) {
            _exit(RaisedCode);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == KilledCode) return Interrupted;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Finished;
    return Raised;
}

TOutcome RecoverFailingAt(const std::string& workFolder, int m) {
    TFaultPlatform fault(Platform());
    fault.SetCrossDevice(Across);
    TPlatform* old = SetPlatform(&fault);
    fault.FailAtAny(m, EIO);
    TOutcome outcome = Finished;
    try {
        RecoverInterruptedOperations(workFolder);
    } catch (...) {
        outcome = Raised;
    }
    // fault is a local object, so the earlier platform must be back before the return, after an
    // exception too.
    SetPlatform(old);
    // A failure the recovery absorbed (a log line) still counts as met when it was reached.
    if (outcome == Finished && fault.TotalCount() >= m) outcome = Interrupted;
    return outcome;
}

int WalkRecovery(const std::string& workFolder, bool kill, const std::function<void()>& setUp,
                 const std::function<void(int, TOutcome)>& check) {
    int pairs = 0;
    // With three operations, m = 1 to 3 are met and m = 4 finishes, which gives 4 pairs. The limit
    // ends a walk that never finishes.
    for (int m = 1; m < 5000; ++m) {
        setUp();
        TOutcome outcome = kill ? RecoverKilledAt(workFolder, m) : RecoverFailingAt(workFolder, m);
        ++pairs;
        // The next start.
        RecoverInterruptedOperations(workFolder);
        check(m, outcome);
        if (outcome == Finished) break;
    }
    return pairs;
}

} // namespace RecoveryWalk
