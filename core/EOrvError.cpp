#include "core/EOrvError.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCrashHandler.h"
#include "platform/TPlatform.h"

EOrvError::EOrvError(const std::string& message) : std::runtime_error(message) {
    NoteErrorRaised(message.c_str());
}

EAbort::EAbort() : EOrvError(msg::AbortedByUser) {}

void RaiseMoveError(const char* tmpl, const std::string& from, const std::string& to, int error) {
    if (error == ErrorCancelled) throw EAbort();
    // A move between file systems copies and removes many files: the one it stopped at
    // is the cause to name.
    std::string why = SystemErrorText(error);
    const std::string at = LastFailedPath();
    if (!at.empty() && at != from && at != to) why += " (" + at + ")";
    throw EOrvError(OrvFormat(tmpl, from, to, why));
}
