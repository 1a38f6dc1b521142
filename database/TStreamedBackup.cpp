/*
 * Passes one backup stream from a producer thread through a queue of chunks to two consumers, the
 * trial restore's thread and the caller of Read. Each consumer has its own cursor into the queue,
 * and a chunk is freed when neither needs it. FMutex guards the queue, the cursors, the end flags
 * and the error texts, and FChanged wakes the waiting sides after a change. Start comes first,
 * then Read until it returns 0 or raises; Stop, which the destructor calls too, ends and joins
 * both threads.
 */
#include "database/TStreamedBackup.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TCrashHandler.h"
#include "core/TUserInterface.h"
#include "database/TdbmDataModule.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

TStreamedBackup::TStreamedBackup(const std::string& databaseName, const std::string& trialCopy, int32_t pageSize,
                                 bool useAllSpace, const std::string& userName, const std::string& password)
    : FDatabaseName(databaseName), FTrialCopy(trialCopy), FUserName(userName), FPassword(password),
      FPageSize(pageSize), FUseAllSpace(useAllSpace), FBackupModule(std::make_unique<TdbmDataModule>()),
      FRestoreModule(std::make_unique<TdbmDataModule>()) {}

TStreamedBackup::~TStreamedBackup() {
    Stop();
}

bool TStreamedBackup::ServerStreams() {
    return FBackupModule->ServerStreams(FUserName, FPassword);
}

bool TStreamedBackup::StreamingTurnedOff() const {
    return FBackupModule->StreamingTurnedOff();
}

namespace {

// Runs one service call to its end: "" when it went well, else its failure, never an empty
// text (a thread has nobody to raise to).
template <typename F>
std::string FailureOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        const std::string error = e.what();
        return error.empty() ? std::string(msg::DbServiceNoReason) : error;
    } catch (...) {
        return msg::DbServiceNoReason;
    }
    return {};
}

} // namespace

void TStreamedBackup::Start() {
    FSignals = std::make_unique<TStopSignalsHeld>();
    FBackupThread = std::thread([this] {
        std::string error = FailureOf([this] {
            FBackupModule->BackupToStream(
                FDatabaseName, [this](const char* data, size_t n) { return TakeFromBackup(data, n); },
                FUserName, FPassword);
        });
        // Locked only after the service call is over: TakeFromBackup takes FMutex during that
        // call, so holding it here earlier would deadlock.
        std::lock_guard<std::mutex> lock(FMutex);
        FBackupError = error;
        FBackupEnded = true;
        FChanged.notify_all();
    });
    try {
        FRestoreThread = std::thread([this] {
            std::string error = FailureOf([this] {
                FRestoreModule->RestoreFromStream(
                    [this](char* buffer, size_t n) { return GiveToRestore(buffer, n); }, FTrialCopy, FPageSize,
                    FUseAllSpace, FUserName, FPassword);
            });
            std::lock_guard<std::mutex> lock(FMutex);
            FRestoreError = error;
            FRestoreEnded = true;
            // A finished restore reads no more. Without this its cursor would hold back the chunks
            // behind it, and the backup would wait for room that never comes.
            FRestore.Gone = true;
            Trim();
            FChanged.notify_all();
        });
    } catch (...) {
        // The backup thread is already running here. FRestoreThread is not joinable, so Stop does
        // not wait for a restore that never began.
        Stop();
        throw;
    }
}

bool TStreamedBackup::TakeFromBackup(const char* data, size_t n) {
    std::unique_lock<std::mutex> lock(FMutex);
    // The limit is tested before the block is added, so the buffer can pass it by one block: with
    // 33,554,431 bytes held, a block of 65,536 is still taken whole.
    FChanged.wait(lock, [this] { return FStopping || FBuffered < BufferLimit; });
    if (FStopping) return false;
    FChunks.emplace_back(data, data + n);
    FBuffered += n;
    FDelivered += int64_t(n);
    Trim();
    FChanged.notify_all();
    return true;
}

size_t TStreamedBackup::Copy(TCursor& cursor, uint8_t* buffer, size_t n) {
    size_t copied = 0;
    while (copied < n && cursor.Chunk < FFirstChunk + FChunks.size()) {
        // Cursors count chunks from the start of the stream, so they stay valid when Trim removes
        // the front: with FFirstChunk 5, a cursor at chunk 7 reads FChunks[2].
        const std::vector<char>& chunk = FChunks[size_t(cursor.Chunk - FFirstChunk)];
        size_t take = std::min(n - copied, chunk.size() - cursor.Offset);
        memcpy(buffer + copied, chunk.data() + cursor.Offset, take);
        copied += take;
        cursor.Offset += take;
        if (cursor.Offset == chunk.size()) {
            ++cursor.Chunk;
            cursor.Offset = 0;
        }
    }
    if (copied > 0) {
        Trim();
        FChanged.notify_all();
    }
    return copied;
}

void TStreamedBackup::Trim() {
    // With FFirstChunk 5, the packer at chunk 7 and the restore at 6, chunk 5 is dropped and chunk
    // 6 stays, as the restore may be partway through it.
    while (!FChunks.empty() && (FPack.Gone || FPack.Chunk > FFirstChunk) &&
           (FRestore.Gone || FRestore.Chunk > FFirstChunk)) {
        FBuffered -= FChunks.front().size();
        FChunks.pop_front();
        ++FFirstChunk;
    }
}

size_t TStreamedBackup::GiveToRestore(char* buffer, size_t n) {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        // An early end makes the restore fail, which is what a stop wants.
        if (FStopping) return 0;
        // Copied before FBackupEnded is tested, so what is still buffered when the backup ends
        // reaches the restore before the 0.
        if (size_t got = Copy(FRestore, reinterpret_cast<uint8_t*>(buffer), n)) return got;
        if (FBackupEnded) return 0;
        FChanged.wait(lock);
    }
}

size_t TStreamedBackup::Read(uint8_t* buffer, size_t n, const std::string& sourceName) {
    // A stop signal is noted here and acted on at the packing's next progress call.
    if (FSignals) FSignals->Poll();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FMutex);
            // A failed backup ends the stream at once (the trial restore then fails for want
            // of the rest, which is no news), and so does a failed trial restore: the
            // archive could not be trusted to restore.
            if (FBackupEnded && !FBackupError.empty())
                throw EOrvError(OrvFormat(msg::ErrorBackingUpDatabase, FDatabaseName, sourceName, FBackupError));
            // Tested after the backup's error, because a broken backup makes the restore fail as
            // well and the cause should be the one reported.
            if (FRestoreEnded && !FRestoreError.empty())
                throw EOrvError(OrvFormat(msg::ErrorTrialRestore, FDatabaseName, FTrialCopy, FRestoreError));
            if (size_t got = Copy(FPack, buffer, n)) return got;
            // Having all the bytes is not enough: the loop goes on until the restore has ended, so
            // that a late failure of it is still raised above.
            if (FBackupEnded && FRestoreEnded) return 0;
            // The time limit lets events be processed even when nothing changes, and the lock is
            // released before that, so both threads can go on.
            FChanged.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (FSignals) FSignals->Poll();
        EnsureStopHandlers();
        UI().ProcessEvents();
    }
}

bool TStreamedBackup::Refused() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FBackupEnded && !FBackupError.empty() && FDelivered == 0;
}

int64_t TStreamedBackup::BytesDelivered() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FDelivered;
}

void TStreamedBackup::Stop() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FStopping = true;
        FPack.Gone = true;
        FChanged.notify_all();
    }
    // Reading the rest of a large backup takes a while: the window stays alive meanwhile.
    if (FBackupThread.joinable() || FRestoreThread.joinable()) {
        std::unique_lock<std::mutex> lock(FMutex);
        // The end flag of a thread that was never started stays false, so a thread that is not
        // joinable counts as ended.
        while (!(FBackupEnded || !FBackupThread.joinable()) || !(FRestoreEnded || !FRestoreThread.joinable())) {
            FChanged.wait_for(lock, std::chrono::milliseconds(20));
            lock.unlock();
            UI().ProcessEvents();
            lock.lock();
        }
    }
    if (FBackupThread.joinable()) FBackupThread.join();
    if (FRestoreThread.joinable()) FRestoreThread.join();
    FSignals.reset();
}
