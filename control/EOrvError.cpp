/*
 * Every error, a cancellation included, hands its text to NoteErrorRaised while being constructed.
 */
#include "control/EOrvError.h"

#include "control/Messages.h"
#include "control/TCrashHandler.h"

EOrvError::EOrvError(const std::string& message) : std::runtime_error(message) {
    NoteErrorRaised(message.c_str());
}

EAbort::EAbort() : EOrvError(msg::AbortedByUser) {}
