// pack_bench: measures the packing layer on real data, the way a backup uses it.
//
//   pack_bench pack <level> <out.qkp> <file or folder>...   one archive, every file a record
//   pack_bench unpack <archive.qkp>                            unpacks every record to /dev/null
//   pack_bench crc <file>                                      the archive checksum pass
//   pack_bench try <level>[:key=value,...] <out> <file>        packs one file with a level's
//                                                              settings, some changed
//   pack_bench memory [bytes]                                  the encoder's memory per level
//                                                              and number of threads
//
// Levels: fast, normal, max, ultra, dev. Prints one line "<what> <bytes> <seconds>"; the
// script bench/run-pack-bench turns the lines into the comparison table. The keys of "try"
// (the packer's fields): preset, extreme (0/1), mode (fast/normal), dict, nice, mf
// (hc3/hc4/bt2/bt3/bt4), depth, threads, block; sizes take K or M, e.g. "fast:block=8M,mf=hc4".
#include "archive/TArchiveReader.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPacker.h"
#include "core/EOrvError.h"
#include "core/TOVFileStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <lzma.h>
#include <sys/resource.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Processor time of the whole process (every encoder thread), user and system.
static double CpuNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* const LevelNames[] = {"fast", "normal", "max", "ultra", "dev"};

static int LevelOf(const std::string& name) {
    for (int i = 0; i < 5; ++i)
        if (name == LevelNames[i]) return i;
    return -1;
}

static TPackSettings SettingsOfLevel(int level) {
    const TPackSettings* all[] = {&constPackSettingsFast, &constPackSettingsNormal, &constPackSettingsMedium,
                                  &constPackSettingsUltra, &constPackSettingsDev};
    return *all[level];
}

static uint64_t SizeOf(const std::string& text) {
    size_t end = 0;
    uint64_t n = std::stoull(text, &end);
    std::string unit = text.substr(end);
    if (unit == "K" || unit == "KiB") return n << 10;
    if (unit == "M" || unit == "MiB") return n << 20;
    if (!unit.empty()) throw EOrvError("bad size " + text);
    return n;
}

// "level[:key=value,...]": a level's settings with some fields changed.
static TPackSettings ParseSettings(const std::string& wanted) {
    size_t colon = wanted.find(':');
    int level = LevelOf(wanted.substr(0, colon));
    if (level < 0) throw EOrvError("unknown level in " + wanted);
    TPackSettings s = SettingsOfLevel(level);
    std::string rest = colon == std::string::npos ? "" : wanted.substr(colon + 1);
    size_t at = 0;
    while (at < rest.size()) {
        size_t comma = rest.find(',', at);
        if (comma == std::string::npos) comma = rest.size();
        std::string item = rest.substr(at, comma - at);
        at = comma + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos) throw EOrvError("expected key=value: " + item);
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "preset") s.Preset = uint32_t(std::stoul(value));
        else if (key == "extreme") s.Extreme = value == "1";
        else if (key == "mode") s.Mode = value == "fast" ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
        else if (key == "dict") s.DictSize = uint32_t(SizeOf(value));
        else if (key == "nice") s.NiceLen = uint32_t(std::stoul(value));
        else if (key == "depth") s.Depth = uint32_t(std::stoul(value));
        else if (key == "threads") s.Threads = uint32_t(std::stoul(value));
        else if (key == "block") s.BlockSize = SizeOf(value);
        else if (key == "mf") {
            const std::pair<const char*, lzma_match_finder> mfs[] = {
                {"hc3", LZMA_MF_HC3}, {"hc4", LZMA_MF_HC4}, {"bt2", LZMA_MF_BT2}, {"bt3", LZMA_MF_BT3}, {"bt4", LZMA_MF_BT4}};
            s.MatchFinder = 0;
            for (auto& [name, mf] : mfs)
                if (value == name) s.MatchFinder = mf;
            if (!s.MatchFinder) throw EOrvError("unknown match finder " + value);
        } else {
            throw EOrvError("unknown key " + key);
        }
    }
    return s;
}

static int Pack(const std::string& levelName, const std::string& out, const std::vector<std::string>& inputs) {
    int level = LevelOf(levelName);
    if (level < 0) {
        fprintf(stderr, "unknown level %s\n", levelName.c_str());
        return 2;
    }
    std::vector<std::string> files;
    int64_t sourceBytes = 0;
    for (const auto& in : inputs) {
        if (fs::is_directory(in)) {
            for (auto& e : fs::recursive_directory_iterator(in, fs::directory_options::skip_permission_denied))
                if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().string());
        } else {
            files.push_back(in);
        }
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) sourceBytes += int64_t(fs::file_size(f));

    TMainSectionParams main;
    main.OutFile = out;
    TConfigInfoRecord config;
    TSectionParams section;
    section.PackLevel = uint8_t(level);
    double t0 = Now();
    WriteArchiveHeader(main, config);
    for (auto& f : files) {
        TArchiveFixedPart fixed;
        fixed.RecordKind = 1;
        AddFileToArchive(f, f, fixed, TDbExtra{}, main, section, "", nullptr);
    }
    FinishArchive(main);
    double t = Now() - t0;
    printf("pack %s files=%zu source=%lld packed=%lld seconds=%.3f\n", levelName.c_str(), files.size(),
           (long long)sourceBytes, (long long)fs::file_size(out), t);
    return 0;
}

static int Unpack(const std::string& archive) {
    double t0 = Now();
    TOVFileStream in(archive, fmOpenRead | fmShareDenyWrite);
    TBackupFileInfo info;
    ReadArchiveHeader(in, info);
    TOVFileStream out("/dev/null", fmOpenWrite | fmShareDenyNone);
    TArchivedFile rec;
    int64_t total = 0;
    while (in.Position() < in.Size()) {
        ReadArchiveRecord(in, info.RecordVersion, rec);
        if (rec.RecordKind > 3) continue;
        if (UnPackLZMA(in, out, rec.PackedSize, rec.Crypted, rec.SourceSize, nullptr, "") != rec.DataCrc)
            throw EOrvError("checksum mismatch in " + rec.Name);
        total += rec.SourceSize;
    }
    printf("unpack bytes=%lld seconds=%.3f\n", (long long)total, Now() - t0);
    return 0;
}

static int Try(const std::string& wanted, const std::string& out, const std::string& file) {
    TPackSettings settings = ParseSettings(wanted);
    TOVFileStream in(file, fmOpenRead | fmShareDenyWrite);
    TOVFileStream dest(out, fmCreate);
    int64_t size = in.Size();
    uint64_t memory = 0;
    uint32_t threads = PackEncoderThreads(settings, size, PackEncoderMemoryBudget(), &memory);
    double t0 = Now(), c0 = CpuNow();
    TPackResult r = PackLZMA(in, dest, size, settings, nullptr, "");
    double t = Now() - t0, c = CpuNow() - c0;
    // The processor time is what to compare on a busy machine; the wall time is the goal.
    printf("try %s source=%lld packed=%d threads=%u memory=%lluMiB cpu=%.3f seconds=%.3f\n", wanted.c_str(),
           (long long)size, r.PackedSize, threads, (unsigned long long)(memory >> 20), c, t);
    return 0;
}

// liblzma's estimate of the encoder's memory for data of count bytes per level and number
// of threads, and how many threads the packer's cap (a quarter of the memory) allows on
// machines of a few sizes.
static int Memory(int64_t count) {
    const uint32_t threadCounts[] = {1, 2, 4, 8, 16};
    const uint64_t machinesGiB[] = {8, 16, 32, 64};
    printf("encoder memory for %lld bytes of data, MiB, by threads (this machine's cap: %llu MiB)\n",
           (long long)count, (unsigned long long)(PackEncoderMemoryBudget() >> 20));
    printf("%-7s", "level");
    for (uint32_t t : threadCounts) printf(" %8u", t);
    for (uint64_t g : machinesGiB) printf(" | 16 cpus %2llu GiB", (unsigned long long)g);
    printf("\n");
    for (int level = 0; level < 5; ++level) {
        printf("%-7s", LevelNames[level]);
        for (uint32_t t : threadCounts) {
            TPackSettings s = SettingsOfLevel(level);
            s.Threads = t;
            uint64_t memory = 0;
            PackEncoderThreads(s, count, 0, &memory);
            printf(" %8llu", (unsigned long long)(memory >> 20));
        }
        for (uint64_t g : machinesGiB) {
            TPackSettings s = SettingsOfLevel(level);
            s.Threads = 16;
            uint64_t memory = 0;
            uint32_t threads = PackEncoderThreads(s, count, (g << 30) / 4, &memory);
            printf(" | %2u thr %5llu MiB", threads, (unsigned long long)(memory >> 20));
        }
        printf("\n");
    }
    return 0;
}

static int Crc(const std::string& file) {
    TOVFileStream in(file, fmOpenRead | fmShareDenyWrite);
    double t0 = Now();
    int32_t crc = ComputeArchiveCrc(in, ArchiveReadCrcBlock);
    double t = Now() - t0;
    printf("crc bytes=%lld seconds=%.3f value=%08x\n", (long long)in.Size(), t, uint32_t(crc));
    return 0;
}

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 4 && args[0] == "pack")
            return Pack(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
        if (args.size() == 2 && args[0] == "unpack") return Unpack(args[1]);
        if (args.size() == 2 && args[0] == "crc") return Crc(args[1]);
        if (args.size() == 4 && args[0] == "try") return Try(args[1], args[2], args[3]);
        if (args.size() <= 2 && !args.empty() && args[0] == "memory")
            return Memory(args.size() == 2 ? int64_t(SizeOf(args[1])) : int64_t(1) << 30);
        fprintf(stderr, "usage: pack_bench pack <level> <out.qkp> <input>... | unpack <archive> | crc <file> |\n"
                        "       try <level>[:key=value,...] <out> <file> | memory [bytes]\n");
        return 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "pack_bench: %s\n", e.what());
        return 1;
    }
}
