#include "support/TArchiveContents.h"

#include "archive/TArchiveReader.h"
#include "archive/TPacker.h"
#include "core/EOrvError.h"
#include "core/TOVFileStream.h"
#include "support/TTestInstall.h"

#include <filesystem>
#include <unistd.h>

std::vector<TArchiveEntry> ReadArchiveContents(const std::string& archive, const std::string& password) {
    TBackupFileInfo info;
    TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
    ReadArchiveHeader(s, info);
    std::string tmp = std::filesystem::temp_directory_path().string() + "/orvunpack-" + std::to_string(getpid());
    std::vector<TArchiveEntry> out;
    TArchivedFile rec;
    while (s.Position() < s.Size()) {
        ReadArchiveRecord(s, info.RecordVersion, rec);
        if (rec.RecordKind == rkManifest) { // the record list, not a stored file
            s.Seek(rec.PackedSize, 1);
            continue;
        }
        TArchiveEntry e;
        e.Kind = rec.RecordKind;
        e.Name = rec.Name;
        e.Attributes = rec.Attributes;
        e.FileDate = rec.FileDate;
        e.Crypted = rec.Crypted != 0;
        if (rec.RecordKind <= 3) {
            {
                TOVFileStream dest(tmp, fmCreate);
                int32_t crc = UnPackLZMA(s, dest, rec.PackedSize, rec.Crypted != 0, rec.SourceSize, nullptr, password);
                if (crc != rec.DataCrc) throw EOrvError("checksum differs for " + rec.Name);
            }
            e.Content = ReadTextFile(tmp);
        }
        out.push_back(e);
    }
    std::filesystem::remove(tmp);
    return out;
}

const TArchiveEntry* FindEntry(const std::vector<TArchiveEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.Name == name) return &e;
    return nullptr;
}
