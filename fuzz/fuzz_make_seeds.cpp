// Writes seed inputs for the fuzz targets into <dir>/reader and <dir>/unpack.
#include "FuzzSupport.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPacker.h"
#include "core/TOVFileStream.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

static std::vector<uint8_t> Load(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the flag byte, then n bytes starting at offset from. The caller must keep from + n within
// bytes.size().
static void Save(const std::string& p, uint8_t flag, const std::vector<uint8_t>& bytes, size_t from, size_t n) {
    std::vector<uint8_t> out{flag};
    out.insert(out.end(), bytes.begin() + long(from), bytes.begin() + long(from + n));
    WriteFuzzFile(p, out.data(), out.size());
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: fuzz_make_seeds <dir>\n");
        return 2;
    }
    FuzzInitOnce();
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/reader").c_str(), 0755);
    mkdir((dir + "/unpack").c_str(), 0755);
    std::string src = FuzzScratchFile("seedsrc");
    std::string text = "seed data for the fuzzer, seed data for the fuzzer\n";
    WriteFuzzFile(src, reinterpret_cast<const uint8_t*>(text.data()), text.size());

    // Numbers the unpack seeds and ends as their count. Reader seeds borrow its current value:
    // with three file records in each archive, the first pass writes reader seed 0 and unpack
    // seeds 0 to 2, the second reader seed 3 and unpack seeds 3 to 5.
    int n = 0;
    for (const char* password : {"", "fuzz"}) {
        TMainSectionParams main;
        main.OutFile = FuzzScratchFile("seed.qkp");
        main.RevisionName = "rev";
        main.Comments = "comment";
        TConfigInfoRecord config;
        WriteArchiveHeader(main, config);
        AddDirRecord("%COREPATH%\\d", main.OutFile, 4, 0, 0);
        AddDirRecord("%COREPATH%\\e", main.OutFile, 5, 16, 0);
        for (uint8_t kind : {1, 2, 3}) {
            TArchiveFixedPart fixed;
            fixed.RecordKind = kind;
            TSectionParams section;
            section.PackLevel = plFast;
            section.RestUserName = "SYSDBA";
            section.Comments = "c";
            AddFileToArchive(src, "%COREPATH%\\f", fixed, TDbExtra{}, main, section, password, nullptr);
        }
        // Must come before Load, so that the seeds are taken from the completed archive.
        FinishArchive(main);
        auto bytes = Load(main.OutFile);
        // Flag 1 makes the reader target recompute the checksum after mutation; flag 0 in the next
        // line keeps the stored one.
        Save(dir + "/reader/seed" + std::to_string(n), 1, bytes, 0, bytes.size());
        Save(dir + "/reader/seed-nofix" + std::to_string(n), 0, bytes, 0, bytes.size());

        TOVFileStream in(main.OutFile, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(in, info);
        TArchivedFile rec;
        while (in.Position() < in.Size()) {
            ReadArchiveRecord(in, info.RecordVersion, rec);
            if (rec.RecordKind > 3) continue;
            // ReadArchiveRecord stops where the packed data begins. The vector holds the same
            // file, so the stream position is also the index into it.
            size_t at = size_t(in.Position());
            // Flag 3 sets both bits that the unpack target reads, encrypted and right password,
            // which fits because encrypted records here were packed with "fuzz".
            Save(dir + "/unpack/seed" + std::to_string(n++), uint8_t(rec.Crypted ? 3 : 0), bytes, at,
                 size_t(rec.PackedSize));
            // Steps over the packed data, relative to the current position, to reach the next
            // record.
            in.Seek(rec.PackedSize, 1);
        }
        remove(main.OutFile.c_str());
    }
    remove(src.c_str());
    printf("%d unpack seeds written to %s\n", n, dir.c_str());
    return 0;
}
