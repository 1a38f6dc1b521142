#pragma once

#include "archive/TPacker.h"
#include "core/TCallbacks.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Packs small files of a backup run ahead of their turns, each on a thread of its own, while
// the record before them is still being packed: one encoder alone leaves the other
// processors idle for data that fits in one block. Records still go into the archive one
// after the other, in their order, by the main thread; what one holds is what packing the
// file at its turn would have made.
//
// Everything but the packing itself runs on the main thread: Plan, Turn, Take, and the
// reading of each file (the packing threads touch no file and no user interface, so the
// platform's operations stay on one thread). Take hands out the packed data only while the
// file is still the one that was read: same path, same file, size, modification and change
// times.
// Anything else (a file changed or gone since, a read or packing that failed, another pack
// level or password) makes Take say no, and the caller packs the file at its turn as it
// would have without this class, with the same errors.
//
// Destroying the object (also while an error or an abort unwinds) stops every packing and
// waits for its thread (at most one block of the encoder's input each).
class TPackAhead {
public:
    // cryptSession: the archive's encryption session (its path, see TPacker.h).
    explicit TPackAhead(const std::string& cryptSession);
    ~TPackAhead();
    TPackAhead(const TPackAhead&) = delete;
    TPackAhead& operator=(const TPackAhead&) = delete;

    // The plain files of a section still to come, in the order of their turns, packed with
    // settings and password. Replaces the plan before (its packings not taken stay).
    // open, where given, opens a file of the plan to name it only (-1 when it cannot; it
    // never raises): the file is then read, and judged unchanged, through that handle alone.
    using TOpener = std::function<int(const std::string& sourceFile)>;
    void Plan(std::vector<std::string> files, const TPackSettings& settings, const std::string& password,
              TOpener open = {});
    // sourceFile (a file of the plan) has its turn now: starts packings of the files after
    // it, as many as keep the processors busy beside it. A file that is packed at its turn
    // counts as one of them; one that fills more than a block of the encoder (all
    // processors) gets nothing beside it. Packing stops at the first file that does not
    // suit (PackAheadSuits) until that one has had its turn, and at 64 MiB of packed data
    // waiting. Never raises: a file that cannot be read is left to its turn.
    void Turn(const std::string& sourceFile);
    // Whether a packing of sourceFile was started and not taken yet.
    bool Holds(const std::string& sourceFile) const;
    // The packed data of sourceFile when it was packed ahead with these settings and
    // password and the file is unchanged; waits for its packing meanwhile (starting the
    // next packings as others end), reporting its progress through onPackProgress, which
    // keeps the window alive and may abort (EAbort). False, having forgotten the file, in
    // every other case.
    bool Take(const std::string& sourceFile, const TPackSettings& settings, const std::string& password,
              const TPackProgressEvent& onPackProgress, std::vector<uint8_t>& packed, TPackResult& result);

    // Packings running now (started, not ended).
    unsigned Running() const;
    // How many packings may run at once, the record at its turn included; 0 on a machine
    // with one processor.
    unsigned Room() const { return FRoom; }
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
    enum class TStart { Started, NotNow, Skip };

    // The file as it stands: path after links, device and inode, size, modification and
    // change times; empty when it cannot be looked at.
    static std::string IdentityOf(const std::string& path);
    // The same of the file an open handle names (its size left out: the change time moves
    // with it).
    static std::string IdentityOfHandle(int handle);
    // IdentityOf the file, through the opener where the plan has one.
    std::string CurrentIdentity(const std::string& sourceFile) const;
    TStart Start(const std::string& sourceFile);
    // Starts packings from the plan while there is room.
    void Fill();

    std::string FCryptSession;
    unsigned FRoom;
    std::vector<std::string> FPlan;
    size_t FCursor = 0, FNext = 0;
    TPackSettings FSettings;
    std::string FPassword;
    TOpener FOpen;
    bool FInPlace = false, FBlocked = true;

    std::map<std::string, std::unique_ptr<TJob>> FJobs;
    unsigned FActive = 0;
    int64_t FHeldBytes = 0;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::atomic<bool> FStopping{false};
};
