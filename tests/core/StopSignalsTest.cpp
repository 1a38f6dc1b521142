// The stop signals while a database worker runs: the engine's handlers, which it installs
// from the worker's thread, must never see them.
#include "core/TCrashHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> ForeignCalls{0};
void ForeignHandler(int) { ++ForeignCalls; }

} // namespace

TEST(StopSignalsHeld, ASignalWhileHeldIsNotedAndReachesNoForeignHandler) {
    InitializeHandler(false);
    ClearStopRequest();
    ForeignCalls = 0;
    {
        TStopSignalsHeld held;
        // What the engine does when a worker first attaches: its own handler, from the
        // worker's thread, then a stop request from outside arrives before ours is back.
        std::thread worker([] {
            struct sigaction sa {};
            sa.sa_handler = ForeignHandler;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGTERM, &sa, nullptr);
            kill(getpid(), SIGTERM);
        });
        worker.join();
        while (StopRequestSignal() == 0) held.Wait();
        EXPECT_EQ(ForeignCalls.load(), 0);
    }
    EXPECT_EQ(StopRequestSignal(), SIGTERM);
    // Ours is back once the hold ends.
    ClearStopRequest();
    std::raise(SIGINT);
    std::raise(SIGTERM);
    EXPECT_NE(StopRequestSignal(), 0);
    EXPECT_EQ(ForeignCalls.load(), 0);
    UnInitializeHandler();
    ClearStopRequest();
}
