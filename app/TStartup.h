#pragma once

#include <functional>
#include <string>

class TOperationHost;

// What the start-up needs from the part of the program that owns the window.
struct TStartupHooks {
    // Creates the main window, shows it and runs until it closes. Empty when this build
    // or this machine has no window: the interactive mode then fails with a message.
    std::function<void(const std::string& corePath)> RunInteractive;
    // The host of a batch run (the never-shown window); a plain host when empty.
    std::function<TOperationHost&()> BatchHost;
};

inline constexpr int ExitOk = 0;
inline constexpr int ExitFatal = 255;

// The whole start-up of orvndbm for the command line in force (CmdLine()), from the
// single-instance guard to the end of the mode. Returns the exit code.
int RunOrvndbm(const TStartupHooks& hooks);
