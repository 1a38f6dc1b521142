/*
 * Reads an archive back record by record, and rewrites one so that its database records carry a
 * restore password. Both walks start after the header and rely on the stream standing exactly at
 * the next record after each step, so every record's packed data must be unpacked or skipped.
 * ReadArchiveContents checks each file's checksum as it goes; StoreRestorePassword works on the
 * raw bytes and uses the reader only to find where records begin and end.
 */
#include "support/TArchiveContents.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveWriter.h"
#include "archive/TPacker.h"
#include "archive/TTextScrambler.h"
#include "core/EOrvError.h"
#include "core/TOVFileStream.h"
#include "support/TTestInstall.h"

#include <filesystem>
#include <unistd.h>

std::vector<TArchiveEntry> ReadArchiveContents(const std::string& archive, const std::string& password) {
    TBackupFileInfo info;
    TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
    ReadArchiveHeader(s, info);
    // One temporary file serves all records in turn; the process id keeps test programs that run
    // at the same time apart.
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
        // Kinds above 3 have no data to unpack and keep an empty Content.
        if (rec.RecordKind <= 3) {
            {
                TOVFileStream dest(tmp, fmCreate);
                // Also moves the archive stream past the packed data, to the next record.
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

// Returns the first match if a name occurs twice. The pointer goes into the caller's vector and is
// valid only as long as that vector is alive and unchanged.
const TArchiveEntry* FindEntry(const std::vector<TArchiveEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.Name == name) return &e;
    return nullptr;
}

void StoreRestorePassword(const std::string& archive, const std::string& restorePassword) {
    std::string out;
    {
        const std::string bytes = ReadTextFile(archive);
        TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
        TBackupFileInfo info;
        ReadArchiveHeader(s, info);
        // The header is copied as it stands; its length is simply where the reader stopped.
        out = bytes.substr(0, size_t(s.Position()));
        TArchivedFile rec;
        while (s.Position() < s.Size()) {
            const size_t start = size_t(s.Position());
            ReadArchiveRecord(s, info.RecordVersion, rec);
            if (rec.RecordKind <= rkMemTable || rec.RecordKind == rkManifest) s.Seek(rec.PackedSize, 1);
            const size_t end = size_t(s.Position());
            // Other records, and database records that already have a password, are copied byte
            // for byte.
            if (rec.RecordKind != rkDatabase || rec.RestPasswordLength != 0) {
                out += bytes.substr(start, end - start);
                continue;
            }
            // fixed part, name, database extra, user name, (password), comment, data
            const size_t extraAt = start + TArchiveFixedPart::Size + size_t(rec.NameLength);
            const size_t passwordAt = extraAt + TDbExtra::Size + size_t(rec.RestUserNameLength);
            const std::string password = XorEncode(ArchiveTextKey(), restorePassword);
            TDbExtra extra;
            extra.Decode(reinterpret_cast<const uint8_t*>(bytes.data() + extraAt));
            // The length of the scrambled text, since those are the bytes that get stored.
            extra.RestPasswordLength = int32_t(password.size());
            uint8_t encoded[TDbExtra::Size];
            extra.Encode(encoded);
            out += bytes.substr(start, extraAt - start);
            out.append(reinterpret_cast<const char*>(encoded), TDbExtra::Size);
            // Copies just the stored user name: with a length of 8, passwordAt lies 8 bytes after
            // the database extra.
            out += bytes.substr(extraAt + TDbExtra::Size, passwordAt - extraAt - TDbExtra::Size);
            out += password;
            // The old password had length 0, so the comment and the data begin right at passwordAt
            // and nothing is dropped.
            out += bytes.substr(passwordAt, end - passwordAt);
        }
    }
    // Done after the block above has closed its stream on the same file.
    WriteTextFile(archive, out);
    TMainSectionParams main;
    main.OutFile = archive;
    FinishArchive(main);
}
