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
    throw EOrvError(OrvFormat(tmpl, from, to, SystemErrorText(error)));
}
