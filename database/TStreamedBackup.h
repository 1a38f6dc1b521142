#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TStopSignalsHeld;
class TdbmDataModule;

// A backup of a database that the server streams to this program, handed at once to a
// trial restore of it into trialCopy and to one reader (the packer), so that backup, trial
// restore and packing overlap and the backup never lies on disk.
//
// The backup and the trial restore each run on a thread of their own with a private data
// module (made here, on the calling thread). Between them and the reader lies a bounded
// buffer: the backup waits while the slower of the two consumers is BufferLimit bytes
// behind. Read is the reader's side and is called on the main thread.
//
// A server that cannot stream (one older than 3.0, which would take "stdout" and "stdin"
// for file names) is found before anything starts: ServerStreams says so. A backup that
// fails before its first byte (Refused) may be retried through a file.
class TStreamedBackup {
public:
    static constexpr size_t BufferLimit = 32u << 20;

    TStreamedBackup(const std::string& databaseName, const std::string& trialCopy, int32_t pageSize,
                    bool useAllSpace, const std::string& userName, const std::string& password);
    // Stops (see Stop) when still running.
    ~TStreamedBackup();
    TStreamedBackup(const TStreamedBackup&) = delete;
    TStreamedBackup& operator=(const TStreamedBackup&) = delete;

    // Asks the server whether it streams a backup; false also when it cannot be asked.
    bool ServerStreams();
    // Whether the settings turned streaming off, so that ServerStreams says nothing of the server.
    bool StreamingTurnedOff() const;
    // Starts the backup and the trial restore.
    void Start();
    // The next bytes of the backup, at most n; waits for them while keeping the user
    // interface alive. 0 is the end, returned only after the trial restore has finished
    // well. Raises the backup's error ("Error backing up database %s to file %s", sourceName
    // naming the other end) or the trial restore's ("Error backing up database %s: its trial
    // restore into %s failed"), whichever ended the stream.
    size_t Read(uint8_t* buffer, size_t n, const std::string& sourceName);
    // Whether the backup failed before its first byte (the server refused the stream); only
    // final after Stop.
    bool Refused() const;
    // Ends both services and waits for them: the rest of the backup is read and dropped,
    // the trial restore is given an early end of its input (and fails, which is not
    // reported). Safe to call more than once.
    void Stop();
    // The backup's size so far.
    int64_t BytesDelivered() const;

private:
    struct TCursor {
        uint64_t Chunk = 0;
        size_t Offset = 0;
        bool Gone = false;
    };

    bool TakeFromBackup(const char* data, size_t n);
    size_t GiveToRestore(char* buffer, size_t n);
    // Copies from the buffer at cursor; 0 when nothing is there. Needs FMutex.
    size_t Copy(TCursor& cursor, uint8_t* buffer, size_t n);
    // Drops the chunks both consumers have passed. Needs FMutex.
    void Trim();

    std::string FDatabaseName, FTrialCopy, FUserName, FPassword;
    int32_t FPageSize;
    bool FUseAllSpace;
    std::unique_ptr<TdbmDataModule> FBackupModule, FRestoreModule;
    std::thread FBackupThread, FRestoreThread;
    // The stop signals are blocked from before the threads start (they and the engine's
    // threads inherit the block) until both have ended; Read takes them meanwhile.
    std::unique_ptr<TStopSignalsHeld> FSignals;

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::vector<char>> FChunks;
    uint64_t FFirstChunk = 0;
    size_t FBuffered = 0;
    int64_t FDelivered = 0;
    TCursor FPack, FRestore;
    bool FStopping = false;
    bool FBackupEnded = false, FRestoreEnded = false;
    std::string FBackupError, FRestoreError;
};
