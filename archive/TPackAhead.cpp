#include "archive/TPackAhead.h"

#include "core/EOrvError.h"
#include "core/TOVFileStream.h"
#include "core/TUserInterface.h"
#include "platform/TPlatform.h"

#include <chrono>
#include <exception>

namespace {

std::atomic<int64_t> Taken{0};

struct TStopped {};

bool SameSettings(const TPackSettings& a, const TPackSettings& b) {
    return a.Preset == b.Preset && a.Extreme == b.Extreme && a.Mode == b.Mode && a.DictSize == b.DictSize &&
           a.NiceLen == b.NiceLen && a.MatchFinder == b.MatchFinder && a.Depth == b.Depth && a.Threads == b.Threads &&
           a.BlockSize == b.BlockSize;
}

} // namespace

TPackAhead::TPackAhead(const std::string& cryptSession) : FCryptSession(cryptSession) {
    // The record at its turn is packed (or waited for) on the main thread beside these.
    const unsigned processors = std::thread::hardware_concurrency();
    FRoom = processors > 1 ? processors : 0;
}

TPackAhead::~TPackAhead() {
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
    return real + "\n" + id + "\n" + std::to_string(p.FileSize(real)) + "\n" + std::to_string(times->ModifyNs);
}

unsigned TPackAhead::Running() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return unsigned(FJobs.size());
}

bool TPackAhead::Holds(const std::string& sourceFile) const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FJobs.count(sourceFile) != 0;
}

bool TPackAhead::Start(const std::string& sourceFile, const TPackSettings& settings, const std::string& password) {
    if (Running() >= FRoom || Holds(sourceFile)) return false;
    if (!password.empty() && !CryptSessionHasKey(FCryptSession)) return false;
    auto job = std::make_unique<TJob>();
    try {
        job->Identity = IdentityOf(sourceFile);
        if (job->Identity.empty()) return false;
        const int64_t size = Platform().FileSize(sourceFile);
        if (!PackAheadSuits(settings, size, FRoom)) return false;
        {
            // Read as the record's turn reads it: others may read meanwhile, not write.
            TOVFileStream source(sourceFile, fmOpenRead | fmShareDenyWrite);
            job->Size = source.Size();
            if (job->Size != size) return false;
            job->Data.resize(size_t(size));
            source.ReadExact(job->Data.data(), size);
        }
        if (IdentityOf(sourceFile) != job->Identity) return false;
    } catch (const std::exception&) {
        return false;
    }
    job->Settings = settings;
    job->Password = password;
    TJob& j = *job;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FJobs[sourceFile] = std::move(job);
    }
    try {
        j.Thread = std::thread([this, &j, sourceFile] {
            try {
                // A stop ends the packing with an exception of its own rather than an
                // abort, which as an error of the program would be noted in the log.
                auto progress = [this, &j](int64_t done, int64_t, bool&) {
                    j.Done = done;
                    if (FStopping) throw TStopped();
                };
                j.Result = PackLZMAToMemory(j.Data.data(), j.Data.size(), sourceFile, j.Packed, j.Settings,
                                            j.Password, FCryptSession, progress);
            } catch (...) {
                j.Failed = true;
            }
            j.Data = std::vector<uint8_t>();
            std::lock_guard<std::mutex> lock(FMutex);
            j.Ended = true;
            FChanged.notify_all();
        });
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(FMutex);
        FJobs.erase(sourceFile);
        return false;
    }
    return true;
}

bool TPackAhead::Take(const std::string& sourceFile, const TPackSettings& settings, const std::string& password,
                      const TPackProgressEvent& onPackProgress, std::vector<uint8_t>& packed, TPackResult& result) {
    std::unique_ptr<TJob> job;
    {
        std::unique_lock<std::mutex> lock(FMutex);
        auto it = FJobs.find(sourceFile);
        if (it == FJobs.end()) return false;
        TJob& j = *it->second;
        int64_t reported = -1;
        auto last = std::chrono::steady_clock::now();
        while (!j.Ended) {
            FChanged.wait_for(lock, std::chrono::milliseconds(20));
            // The packing's progress, as the packing at its turn would report it; the
            // callback keeps the window alive and may ask to stop.
            const int64_t done = j.Done;
            const auto now = std::chrono::steady_clock::now();
            lock.unlock();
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
    }
    job->Thread.join();
    if (job->Failed || !SameSettings(job->Settings, settings) || job->Password != password ||
        IdentityOf(sourceFile) != job->Identity)
        return false;
    packed = std::move(job->Packed);
    result = job->Result;
    Taken++;
    return true;
}
