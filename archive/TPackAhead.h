#pragma once

#include "archive/TPacker.h"
#include "core/TCallbacks.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Packs small files of a backup run ahead of their turn, each on a thread of its own, while
// the record before them is still being packed: one encoder alone leaves the other
// processors idle for data that fits in one block. Records still go into the archive one
// after the other, in their order, by the main thread; what one holds is what packing the
// file at its turn would have made.
//
// Start and Take run on the main thread. Start reads the whole file there (the packing
// threads touch no file, so the platform's operations keep their order), and Take hands
// out the packed data only while the file is still the one that was read: same path, same
// file, size and modification time. Anything else (a file changed or gone since, a read or
// packing that failed, another pack level or password) makes Take say no, and the caller
// packs the file at its turn as it would have without this class, with the same errors.
//
// Destroying the object (also while an error or an abort unwinds) stops every packing and
// waits for its thread.
class TPackAhead {
public:
    // cryptSession: the archive's encryption session (its path, see TPacker.h).
    explicit TPackAhead(const std::string& cryptSession);
    ~TPackAhead();
    TPackAhead(const TPackAhead&) = delete;
    TPackAhead& operator=(const TPackAhead&) = delete;

    // Packings started and not taken yet.
    unsigned Running() const;
    // How many packings may run at once, the one of the record at its turn included; 0 on
    // a machine with one processor.
    unsigned Room() const { return FRoom; }
    // Starts packing sourceFile with settings and password unless it is packed already,
    // Room() are running, the data does not suit (PackAheadSuits), or encrypted data would
    // need a key the session does not hold yet (deriving it is left to the record at its
    // turn, so that an archive derives one key). Returns whether a packing runs for it. Never
    // raises: a file that cannot be read is left to its turn.
    bool Start(const std::string& sourceFile, const TPackSettings& settings, const std::string& password);
    // Whether a packing of sourceFile was started and not taken yet.
    bool Holds(const std::string& sourceFile) const;
    // The packed data of sourceFile when it was packed ahead with these settings and
    // password and the file is unchanged; waits for its packing meanwhile, reporting
    // its progress through onPackProgress (which keeps the window alive and may abort:
    // EAbort). False, having forgotten the file, in every other case.
    bool Take(const std::string& sourceFile, const TPackSettings& settings, const std::string& password,
              const TPackProgressEvent& onPackProgress, std::vector<uint8_t>& packed, TPackResult& result);

    // Records this process has taken from packings ahead (tests).
    static int64_t TakenCount();

private:
    struct TJob {
        std::string Identity;
        TPackSettings Settings;
        std::string Password;
        std::vector<uint8_t> Data, Packed;
        TPackResult Result;
        int64_t Size = 0;
        std::atomic<int64_t> Done{0};
        bool Ended = false, Failed = false;
        std::thread Thread;
    };

    // The file as it stands: path after links, device and inode, size, modification time;
    // empty when it cannot be looked at.
    static std::string IdentityOf(const std::string& path);
    void Finish(TJob& job);

    std::string FCryptSession;
    unsigned FRoom;
    std::map<std::string, std::unique_ptr<TJob>> FJobs;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::atomic<bool> FStopping{false};
};
