#pragma once

#include <functional>
#include <string>

// The second half of a compound walk: an operation was killed (or failed) at its Nth file
// operation and left its journal; the recovery that follows is itself killed, or meets a
// failure, at its Mth file operation, and then the next start recovers again.
namespace RecoveryWalk {

// Finished: the recovery never reached operation M; Interrupted: it was killed there, or
// met the failure and went on; Raised: it raised.
enum TOutcome { Finished, Interrupted, Raised };

// With it set, every move of the recovery (and of whatever the test runs through the
// functions here) takes the way between file systems: a copy, then removals one by one,
// each counted, so that kills and failures land in the middle of such a move.
void SetCrossDevice(bool on);
bool CrossDevice();

// Runs RecoverInterruptedOperations on the work folder in a child process that dies at its
// Mth counted file operation (0: never).
TOutcome RecoverKilledAt(const std::string& workFolder, int m);
// Runs it in this process with the Mth counted file operation failing (EIO).
TOutcome RecoverFailingAt(const std::string& workFolder, int m);

// Walks M over every operation of the recovery that follows one kill: for each M, setUp()
// brings back the state the kill left, the recovery is killed (or fails) at M, the next
// start recovers, and check(m, outcome) judges the result. Stops at the first M whose
// recovery got through. Returns the number of (N, M) pairs walked.
int WalkRecovery(const std::string& workFolder, bool kill, const std::function<void()>& setUp,
                 const std::function<void(int m, TOutcome outcome)>& check);

} // namespace RecoveryWalk
