// pack_bench: measures the packing layer on real data, the way a backup uses it.
//
//   pack_bench pack <level> <out.qkp> <file or folder>...   one archive, every file a record
//   pack_bench unpack <archive.qkp>                            unpacks every record to /dev/null
//   pack_bench crc <file>                                      the archive checksum pass
//
// Levels: fast, normal, max, ultra, dev. Prints one line "<what> <bytes> <seconds>"; the
// script bench/run-pack-bench turns the lines into the comparison table.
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
#include <string>
#include <vector>

namespace fs = std::filesystem;

static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static int LevelOf(const std::string& name) {
    const char* names[] = {"fast", "normal", "max", "ultra", "dev"};
    for (int i = 0; i < 5; ++i)
        if (name == names[i]) return i;
    return -1;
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
        fprintf(stderr, "usage: pack_bench pack <level> <out.qkp> <input>... | unpack <archive> | crc <file>\n");
        return 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "pack_bench: %s\n", e.what());
        return 1;
    }
}
