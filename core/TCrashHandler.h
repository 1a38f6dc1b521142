#pragma once

#include <csignal>

// Writes fatal errors (signals, uncaught exceptions) to the activity log with a
// backtrace, then lets the process die as it would have. With logAllExceptions every
// error raised by the engine is also logged when it is raised, handled or not.
void InitializeHandler(bool logAllExceptions);
void UnInitializeHandler();
// Called by the engine's error class when it is constructed.
void NoteErrorRaised(const char* message);

// Stop requests. While the handler is installed, SIGTERM, SIGINT and SIGHUP only note the
// signal; the running operation reads the note at its next callback and stops the way its
// Cancel button stops it (rollback included). A signal during a rollback is noted and
// nothing else: a rollback is never cut short. The database engine installs handlers of
// its own for these signals when it starts; EnsureStopHandlers puts ours back and is
// called from the callbacks and while a database worker runs.
// The signal that asked to stop, or 0.
int StopRequestSignal();
void EnsureStopHandlers();
// Forgets a noted signal (a new operation of the same process in tests).
void ClearStopRequest();

// For a helper thread of ours (one that unpacks or packs beside the operation), called first
// in it: the thread blocks the stop signals for its whole life. A stop signal then reaches
// the thread that runs the operation, or waits for its TStopSignalsHeld, and never a handler
// the engine has put in place for a moment while a helper happens to be the only thread
// that would take it.
void KeepStopSignalsAway();

// Keeps the stop signals away from every handler while a database worker runs: the engine
// installs its handlers when the worker first attaches, and a signal arriving before
// EnsureStopHandlers puts ours back would shut the engine down instead of stopping the
// operation. While an instance lives, the calling thread and every thread it starts (the
// worker, and the engine's threads started from there) block the stop signals; Wait takes
// a pending one and notes it as the handler would. Does nothing unless the handler is
// installed. Construct and destroy on one thread.
class TStopSignalsHeld {
public:
    TStopSignalsHeld();
    ~TStopSignalsHeld();
    TStopSignalsHeld(const TStopSignalsHeld&) = delete;
    TStopSignalsHeld& operator=(const TStopSignalsHeld&) = delete;
    // Sleeps up to one millisecond, or until a stop signal is pending.
    void Wait();
    // Takes a pending stop signal, if any, without waiting.
    void Poll();

private:
    bool FHeld = false;
    sigset_t FOldMask;
};
