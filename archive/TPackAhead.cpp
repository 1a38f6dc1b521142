/*
 * Reads files of a plan into memory and packs each on its own thread, so that a later call can
 * collect the finished bytes. Plan sets the list, Turn moves the cursor and unblocks it, Fill
 * starts packings through Start while there is room, and Take waits for one job, removes it and
 * checks it before handing it out. FMutex guards the job map, the running count and the held
 * bytes, which both sides share; the plan, cursor and flags belong to the calling thread and have
 * no lock. Plan has to come before Turn, since starting is blocked until a file of the plan has
 * its turn.
 */
#include "archive/TPackAhead.h"

#include "core/EOrvError.h"
#include "core/TCrashHandler.h"
#include "core/TOVFileStream.h"
#include "core/TUserInterface.h"
#include "platform/TPlatform.h"

#include <chrono>
#include <exception>

namespace {

// Shared by every TPackAhead object in the process; raised just before Take returns true.
std::atomic<int64_t> Taken{0};

// Packed data of finished packings waiting for their turns, and how many of them, at most.
constexpr int64_t HeldBytesLimit = 64 << 20;
constexpr size_t JobsLimit = 256;

// Ends a packing thread that is told to stop: an exception of its own rather than an abort,
// which as an error of the program would be noted in the log from that thread.
struct TStopped {};

// Compares field by field, so a new field of TPackSettings must be added here too, or Take would
// hand out data packed with another value of it.
bool SameSettings(const TPackSettings& a, const TPackSettings& b) {
    return a.Preset == b.Preset && a.Extreme == b.Extreme && a.Mode == b.Mode && a.DictSize == b.DictSize &&
           a.NiceLen == b.NiceLen && a.MatchFinder == b.MatchFinder && a.Depth == b.Depth && a.Threads == b.Threads &&
           a.BlockSize == b.BlockSize;
}

} // namespace

TPackAhead::TPackAhead(const std::string& cryptSession) : FCryptSession(cryptSession) {
    const unsigned processors = UsableProcessors();
    FRoom = processors > 1 ? processors : 0;
}

TPackAhead::~TPackAhead() {
    // Set before the first join, so that all packings stop together instead of each running on
    // until its turn to be joined. FMutex is not held here because a thread needs it to finish.
    FStopping = true;
    for (auto& [path, job] : FJobs)
        if (job->Thread.joinable()) job->Thread.join();
}

int64_t TPackAhead::TakenCount() { return Taken.load(); }

std::string TPackAhead::IdentityOf(const std::string& path) {
    TPlatform& p = Platform();
    const std::string real = p.ResolveLinks(path);
    if (real.empty() || !p.FileExists(real)) return std::string();
    const std::string id = p.FileIdentity(real);
    const auto times = p.GetTimes(real);
    if (id.empty() || !times) return std::string();
    // The change time moves with every write, also one whose modification time is set back.
    return real + "\n" + id + "\n" + std::to_string(p.FileSize(real)) + "\n" + std::to_string(times->ModifyNs) +
           "\n" + std::to_string(times->ChangeNs);
}

std::string TPackAhead::IdentityOfHandle(int handle) {
    const auto look = Platform().LookAt(handle);
    if (!look || look->Kind != TPlatform::TLook::File || look->Identity.empty()) return std::string();
    return look->Identity + "\n" + std::to_string(look->Times.ModifyNs) + "\n" + std::to_string(look->Times.ChangeNs);
}

// Must choose the same form as Start did: an identity by handle has three parts, one by path five.
// A job kept from a plan with the other form therefore does not match, and Take refuses it.
std::string TPackAhead::CurrentIdentity(const std::string& sourceFile) const {
    if (!FOpen) return IdentityOf(sourceFile);
    const int handle = FOpen(sourceFile);
    // An empty text matches no job, because Start refuses a file whose identity is empty.
    if (handle < 0) return std::string();
    std::string id = IdentityOfHandle(handle);
    Platform().CloseFile(handle);
    return id;
}

unsigned TPackAhead::Running() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FActive;
}

bool TPackAhead::Holds(const std::string& sourceFile) const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FJobs.count(sourceFile) != 0;
}

void TPackAhead::Plan(std::vector<std::string> files, const TPackSettings& settings, const std::string& password,
                      TOpener open) {
    FPlan = std::move(files);
    FOpen = std::move(open);
    FCursor = FNext = 0;
    FSettings = settings;
    FPassword = password;
    FInPlace = false;
    FBlocked = true;
}

void TPackAhead::Turn(const std::string& sourceFile) {
    while (FCursor < FPlan.size() && FPlan[FCursor] != sourceFile) ++FCursor;
    // A file not found from the cursor onwards leaves the cursor at the end, so nothing more
    // starts until Plan is called again.
    if (FCursor == FPlan.size()) {
        FBlocked = true;
        return;
    }
    // Never moves back over files already started or skipped: with the cursor at 2, an FNext of 5
    // stays 5, while an FNext of 1 becomes 3.
    FNext = std::max(FNext, FCursor + 1);
    FInPlace = !Holds(sourceFile);
    FBlocked = FRoom == 0 || (FInPlace && !PackAheadSuits(FSettings, Platform().FileSize(sourceFile), FRoom));
    Fill();
}

void TPackAhead::Fill() {
    while (!FBlocked && FNext < FPlan.size()) {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            // With room for 4 and the current file packed in place, the fourth start is refused,
            // as 3 + 1 >= 4. Held bytes count finished packings alone, so those still running can
            // carry the total past its limit; the job count includes running ones.
            if (FActive + (FInPlace ? 1 : 0) >= FRoom || FHeldBytes >= HeldBytesLimit || FJobs.size() >= JobsLimit)
                return;
        }
        const TStart started = Start(FPlan[FNext]);
        // FNext stays on this file, so the next Fill tries it again and nothing behind it starts
        // first. Started and Skip both move on.
        if (started == TStart::NotNow) return;
        ++FNext;
    }
}

TPackAhead::TStart TPackAhead::Start(const std::string& sourceFile) {
    // A path listed twice, or still held from an earlier plan, must not replace its job in the
    // map: destroying a std::thread that was not joined ends the process.
    if (Holds(sourceFile)) return TStart::Skip;
    // Encrypted data waits for the archive's key, which the first record derives at its turn
    // (so that an archive derives one key).
    if (!FPassword.empty() && !CryptSessionHasKey(FCryptSession)) return TStart::NotNow;
    auto job = std::make_unique<TJob>();
    try {
        if (FOpen) {
            // Reached through the handle alone: what is read is what is judged unchanged.
            struct TClose {
                int Fd;
                ~TClose() {
                    if (Fd >= 0) Platform().CloseFile(Fd);
                }
            } handle{FOpen(sourceFile)};
            if (handle.Fd < 0) return TStart::Skip;
            // Taken before the read and compared after it, so a file written to in between is
            // skipped rather than packed half old and half new.
            job->Identity = IdentityOfHandle(handle.Fd);
            if (job->Identity.empty()) return TStart::Skip;
            TOVFileStream source(sourceFile, fmOpenRead | fmShareDenyWrite, handle.Fd);
            const int64_t size = source.Size();
            if (!PackAheadSuits(FSettings, size, FRoom)) return TStart::NotNow;
            job->Size = size;
            job->Data.resize(size_t(size));
            source.ReadExact(job->Data.data(), size);
            if (IdentityOfHandle(handle.Fd) != job->Identity) return TStart::Skip;
        } else {
            job->Identity = IdentityOf(sourceFile);
            if (job->Identity.empty()) return TStart::Skip;
            const int64_t size = Platform().FileSize(sourceFile);
            if (!PackAheadSuits(FSettings, size, FRoom)) return TStart::NotNow;
            {
                // Read as the record's turn reads it: others may read meanwhile, not write.
                TOVFileStream source(sourceFile, fmOpenRead | fmShareDenyWrite);
                job->Size = source.Size();
                if (job->Size != size) return TStart::Skip;
                job->Data.resize(size_t(size));
                source.ReadExact(job->Data.data(), size);
            }
            if (IdentityOf(sourceFile) != job->Identity) return TStart::Skip;
        }
    } catch (const std::exception&) {
        return TStart::Skip;
    }
    // The job gets its own copies, since Plan may replace the members while the thread is still
    // packing.
    job->Settings = FSettings;
    job->Password = FPassword;
    // Refers to the job on the heap, which stays where it is when the pointer moves into the map.
    TJob& j = *job;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FJobs[sourceFile] = std::move(job);
        // Counted before the thread exists; a quick packing could otherwise lower the unsigned
        // count below zero.
        ++FActive;
    }
    try {
        j.Thread = std::thread([this, &j, sourceFile] {
            KeepStopSignalsAway();
            try {
                auto progress = [this, &j](int64_t done, int64_t, bool&) {
                    j.Done = done;
                    // The exception unwinds the packing into the catch below, which marks the job
                    // as failed.
                    if (FStopping) throw TStopped();
                };
                j.Result = PackLZMAToMemory(j.Data.data(), j.Data.size(), sourceFile, j.Packed, j.Settings,
                                            j.Password, FCryptSession, progress);
            } catch (...) {
                j.Failed = true;
                j.Packed = std::vector<uint8_t>();
            }
            // Frees the source bytes at once, so a job waiting for its turn holds no more than its
            // packed data.
            j.Data = std::vector<uint8_t>();
            // Result, Packed and Failed are written before this lock is taken, and Take reads them
            // after seeing Ended under the same lock, so they need none of their own.
            std::lock_guard<std::mutex> lock(FMutex);
            j.Ended = true;
            --FActive;
            FHeldBytes += int64_t(j.Packed.size());
            FChanged.notify_all();
        });
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(FMutex);
        FJobs.erase(sourceFile);
        --FActive;
        return TStart::NotNow;
    }
    return TStart::Started;
}

bool TPackAhead::Take(const std::string& sourceFile, const TPackSettings& settings, const std::string& password,
                      const TPackProgressEvent& onPackProgress, std::vector<uint8_t>& packed, TPackResult& result) {
    std::unique_ptr<TJob> job;
    {
        std::unique_lock<std::mutex> lock(FMutex);
        // The iterator stays valid while Fill adds jobs below, because inserting into a std::map
        // moves no other element.
        auto it = FJobs.find(sourceFile);
        if (it == FJobs.end()) return false;
        TJob& j = *it->second;
        // The record at its turn packs nothing itself while it waits.
        FInPlace = false;
        // No real progress equals -1, so the first pass reports even when nothing is done yet.
        int64_t reported = -1;
        auto last = std::chrono::steady_clock::now();
        unsigned active = FActive;
        while (!j.Ended) {
            FChanged.wait_for(lock, std::chrono::milliseconds(20));
            const int64_t done = j.Done;
            const bool ended = FActive < active;
            active = FActive;
            const auto now = std::chrono::steady_clock::now();
            // Fill locks FMutex itself, and the callback may take long or throw; packing threads
            // also need the lock to end.
            lock.unlock();
            // Another packing ended: the next one takes its processor.
            if (ended) Fill();
            // The packing's progress, as the packing at its turn would report it; the
            // callback keeps the window alive and may ask to stop.
            if (done != reported || now - last >= std::chrono::milliseconds(500)) {
                ReportPackProgress(onPackProgress, done, j.Size);
                reported = done;
                last = now;
            } else {
                UI().ProcessEvents();
            }
            lock.lock();
        }
        job = std::move(it->second);
        FJobs.erase(it);
        FHeldBytes -= int64_t(job->Packed.size());
    }
    // Ended is set while the thread is still in its last lines, so it is joined before the job can
    // be destroyed.
    job->Thread.join();
    // Removing the job may have brought the held bytes or the job count back under their limits.
    Fill();
    if (job->Failed || !SameSettings(job->Settings, settings) || job->Password != password ||
        CurrentIdentity(sourceFile) != job->Identity)
        return false;
    packed = std::move(job->Packed);
    result = job->Result;
    Taken++;
    return true;
}
