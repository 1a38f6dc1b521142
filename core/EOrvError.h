#pragma once

#include <stdexcept>
#include <string>

// The one error class of the engine. Its message is the finished text for the user;
// callers never inspect anything but the message.
class EOrvError : public std::runtime_error {
public:
    explicit EOrvError(const std::string& message);
};

// Raised when the user pressed Cancel; its text is the fixed "Aborted by user".
class EAbort : public EOrvError {
public:
    EAbort();
};

// A failed move or rename: "Aborted by user" for the cancelled-operation code, otherwise
// the template filled with the two paths and the system's text for the error.
[[noreturn]] void RaiseMoveError(const char* tmpl, const std::string& from, const std::string& to, int error);
