#include "database/TMServiceThread.h"

#include "core/EOrvError.h"

TMServiceThread::TMServiceThread(const std::string& userName, const std::string& password)
    : FUserName(userName), FPassword(password), FDataModule(std::make_unique<TdbmDataModule>()) {}

TMServiceThread::~TMServiceThread() {
    if (FThread.joinable()) FThread.join();
    FDataModule.reset();
}

void TMServiceThread::Resume() {
    if (FThread.joinable() || !Running()) return;
    try {
        FThread = std::thread(&TMServiceThread::ThreadBody, this);
    } catch (const std::exception& e) {
        // No thread: report like a failed operation so that the waiter does not wait.
        SetFailure(e.what());
        FRunning.store(false, std::memory_order_release);
    }
}

void TMServiceThread::ThreadBody() {
    try {
        Execute();
    } catch (const std::exception& e) {
        // Execute turns its failures into the error fields; this only guards the thread.
        SetFailure(e.what());
    } catch (...) {
        SetFailure("Unknown error");
    }
    FRunning.store(false, std::memory_order_release);
}
