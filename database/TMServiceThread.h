#pragma once

#include "database/TdbmDataModule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// Base of the workers that run one database or table-file operation on a thread of their
// own while the main thread waits (RunServiceThread). A worker is created suspended with a
// private data module, started once by Resume, and reports through FError and
// FErrorMessage, which it writes before it clears FRunning. FRunning is the only signal
// between the threads: stored with release order and read with acquire order, so the
// error fields are visible to the main thread once it reads false.
class TMServiceThread {
public:
    TMServiceThread(const std::string& userName, const std::string& password);
    // Waits for the thread when it was started, then frees the data module.
    virtual ~TMServiceThread();
    TMServiceThread(const TMServiceThread&) = delete;
    TMServiceThread& operator=(const TMServiceThread&) = delete;

    // Starts the thread; only the first call does anything.
    void Resume();
    bool Running() const { return FRunning.load(std::memory_order_acquire); }
    int32_t Error() const { return FError; }
    const std::string& ErrorMessage() const { return FErrorMessage; }

protected:
    // The thread body. Catches its own failures and sets FError and FErrorMessage.
    virtual void Execute() = 0;
    void SetSuccess() {
        FError = 0;
        FErrorMessage.clear();
    }
    void SetFailure(const std::string& message) {
        FError = 1;
        FErrorMessage = message;
    }

    std::string FUserName;
    std::string FPassword;
    std::unique_ptr<TdbmDataModule> FDataModule;
    int32_t FError = 0;
    std::string FErrorMessage;

private:
    void ThreadBody();

    std::atomic<bool> FRunning{true};
    std::thread FThread;
};
