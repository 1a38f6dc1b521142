#pragma once

#include <string>

// Keeps a second orvndbm of the same user from running beside the first. The running
// instance holds the named lock of the instance name; a later process asks it, through a
// local socket named after the same name, to show and raise its window, and ends.
class TInstanceGuard {
public:
    static constexpr const char* InstanceName = "ORVANEDBM:{E2055128-3B43-4A5A-86CA-D4945E6090C3}";
    // The product's own running mark, tested at start-up.
    static constexpr const char* ProductMutexName = "ORVANEDESK:{2E47E6B0-A760-11D5-9A71-00C0DFF6C7D5}";

    TInstanceGuard() = default;
    ~TInstanceGuard();
    TInstanceGuard(const TInstanceGuard&) = delete;
    TInstanceGuard& operator=(const TInstanceGuard&) = delete;

    // True when this process is now the running instance. Otherwise the running one has
    // been asked to come to the front (best effort).
    bool CheckPrevInstance();
    // After CheckPrevInstance gave false: whether a running main window took the request to
    // come to the front (false when the running instance is a batch run, also one that
    // shows its progress window and was asked to raise it).
    bool RaisedRunningWindow() const { return FRaised; }
    // Path of the local socket on which the running instance's main window listens.
    static std::string SocketPath();
    // Path of the one on which a batch run with a display listens (its progress window).
    static std::string BatchSocketPath();
    // Asks whoever listens on the socket to show its window; false when nobody listens.
    static bool NotifyRunningInstance(const std::string& socketPath);

private:
    int FLock = -1;
    bool FRaised = false;
};
