#pragma once

// Writes fatal errors (signals, uncaught exceptions) to the activity log with a
// backtrace, then lets the process die as it would have. With logAllExceptions every
// error raised by the engine is also logged when it is raised, handled or not.
void InitializeHandler(bool logAllExceptions);
void UnInitializeHandler();
// Called by the engine's error class when it is constructed.
void NoteErrorRaised(const char* message);
