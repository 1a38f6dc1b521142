/*
 * Protects an encrypted archive against changed, missing, added or reordered records by ending it
 * with an encrypted list of hashes. When writing, the finished records are walked and hashed, and
 * the encoded list is packed with the session key as a last record. When reading, the same walk is
 * repeated, the stored list is unpacked and decoded, and the first difference is raised as an
 * error. Both sides share Walk and TManifest, so a change to what is hashed or how it is laid out
 * makes existing lists fail.
 */
#include "archive/TArchiveManifest.h"
#include "archive/TArchiveWriter.h"

#include "archive/TArchiveReader.h"
#include "archive/TPacker.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/TActivityLog.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"
#include "core/TOVFileStream.h"
#include "platform/THeldFolder.h"
#include "platform/TPlatform.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Magic and version form the first five bytes of the list, which Decode compares as one piece.
constexpr char ManifestMagic[4] = {'O', 'V', 'M', 'F'};
constexpr uint8_t ManifestVersion = 1;
// Hashes are stored without a length, so Final, Encode and Decode all depend on this size.
constexpr size_t HashSize = 32;
// A list larger than this is no list of ours (about 100 bytes per record).
constexpr int32_t ManifestLimit = 256 << 20;

void Put32(std::string& out, uint32_t v) {
    uint8_t b[4];
    PutLE32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}

// BLAKE2b-256 of the bytes [from, to) of the stream, added to state.
void HashRange(TOVFileStream& s, int64_t from, int64_t to, crypto_generichash_state& state) {
    // Read in pieces of at most 1 MiB, so that memory use does not grow with the record. The
    // stream is left at the end of the range, so callers that go on reading must set the position
    // themselves.
    std::vector<uint8_t> buf(1 << 20);
    s.SetPosition(from);
    while (from < to) {
        int64_t n = std::min<int64_t>(int64_t(buf.size()), to - from);
        s.ReadExact(buf.data(), n);
        crypto_generichash_update(&state, buf.data(), size_t(n));
        from += n;
    }
}

// Gives the raw 32 bytes, not hex text; they may include zero bytes, hence the explicit length.
std::string Final(crypto_generichash_state& state) {
    uint8_t h[HashSize];
    crypto_generichash_final(&state, h, HashSize);
    return std::string(reinterpret_cast<const char*>(h), HashSize);
}

// One record of the archive. Its hash runs from the record's first byte to the end of its packed
// data, so the record's own fields are covered too.
struct TListed {
    uint8_t Kind = 0;
    std::string Name;
    std::string Hash;
};

// What the list says, or what it should say, of one archive.
struct TManifest {
    std::string HeaderHash;
    // In archive order, which is itself checked: Difference compares by position.
    std::vector<TListed> Records;

    // Layout: 4 bytes magic, 1 version, 32 header hash, 4 count, then per record 1 kind, 4 name
    // length, the name and 32 hash. One record with a 10-byte name gives 41 + 47 = 88 bytes.
    std::string Encode() const {
        std::string out(ManifestMagic, 4);
        out += char(ManifestVersion);
        out += HeaderHash;
        Put32(out, uint32_t(Records.size()));
        for (const auto& r : Records) {
            out += char(r.Kind);
            Put32(out, uint32_t(r.Name.size()));
            out += r.Name;
            out += r.Hash;
        }
        return out;
    }
    // False for bytes that are not a list of this version.
    bool Decode(const std::string& in) {
        size_t pos = 0;
        auto take = [&](size_t n, std::string& out) {
            // pos never exceeds in.size(), so the subtraction cannot wrap, while pos + n might for
            // a huge n.
            if (in.size() - pos < n) return false;
            out = in.substr(pos, n);
            pos += n;
            return true;
        };
        std::string part;
        if (!take(5, part) || part != std::string(ManifestMagic, 4) + char(ManifestVersion)) return false;
        if (!take(HashSize, HeaderHash) || !take(4, part)) return false;
        uint32_t count = GetLE32(reinterpret_cast<const uint8_t*>(part.data()));
        // A record takes at least 37 bytes even with an empty name, so with 100 bytes left a count
        // of 3 is refused. This comes before the resize, or a damaged count could demand
        // gigabytes.
        if (count > (in.size() - pos) / (1 + 4 + HashSize)) return false;
        Records.resize(count);
        for (auto& r : Records) {
            if (!take(5, part)) return false;
            r.Kind = uint8_t(part[0]);
            uint32_t n = GetLE32(reinterpret_cast<const uint8_t*>(part.data() + 1));
            if (!take(n, r.Name) || !take(HashSize, r.Hash)) return false;
        }
        // Leftover bytes make the list invalid as well.
        return pos == in.size();
    }
};

struct TWalk {
    TManifest Found;             // the list as the archive's bytes give it
    // Stays -1 when the walk meets no list record.
    int64_t ListAt = -1;         // position of the list record
    bool Announced = false;      // an encrypted record says the archive ends with a list
};

// Reads the header's lengths (the writer's checksum is not there yet) and returns the
// position of the first record; recordVersion from the prefix.
int64_t FirstRecord(TOVFileStream& s, uint16_t& recordVersion) {
    uint8_t prefix[ArchivePrefixSize];
    uint8_t block[ArchiveInfoBlockSize];
    s.SetPosition(0);
    s.ReadExact(prefix, ArchivePrefixSize);
    s.ReadExact(block, ArchiveInfoBlockSize);
    recordVersion = uint16_t(prefix[10] | prefix[11] << 8);
    int64_t pos = ArchivePrefixSize + ArchiveInfoBlockSize;
    for (int i = 0; i < 5; ++i) {
        // Five little-endian lengths stand at bytes 16 to 35 of the block. Each is checked against
        // what remains after the previous ones, so pos cannot pass the end of the file.
        int32_t n = int32_t(GetLE32(block + 16 + 4 * i));
        if (n < 0 || n > s.Size() - pos) throw EOrvError(msg::BackupCorrupted);
        pos += n;
    }
    return pos;
}

// Signature and versions, and the header after the checksum: what the list protects of it.
std::string HeaderHash(TOVFileStream& s, int64_t firstRecord) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, HashSize);
    // The bytes from ArchiveCrcOffset up to the end of the prefix are left out: the checksum is
    // filled in after the list is made, and would never match.
    HashRange(s, 0, ArchiveCrcOffset, state);
    HashRange(s, ArchivePrefixSize, firstRecord, state);
    return Final(state);
}

// hash false: only finds the list and whether one is announced (cheap: no data is read).
TWalk Walk(TOVFileStream& s, int64_t firstRecord, uint16_t recordVersion, const std::string& archiveName,
           bool hash) {
    TWalk w;
    if (hash) w.Found.HeaderHash = HeaderHash(s, firstRecord);
    const int64_t size = s.Size();
    // Needed even after FirstRecord, because hashing the header has moved the stream.
    s.SetPosition(firstRecord);
    TArchivedFile rec;
    while (s.Position() < size) {
        const int64_t start = s.Position();
        ReadArchiveRecord(s, recordVersion, rec);
        if (rec.RecordKind == rkManifest) {
            // One list, and nothing after it (a second list is something after it).
            w.ListAt = start;
            // The list record leaves the loop before hashing, so it is never an entry of itself.
            s.Seek(rec.PackedSize, 1);
            if (s.Position() != size)
                throw EOrvError(OrvFormat(msg::ArchiveChanged, archiveName, "records after the record list"));
            break;
        }
        if (rec.RecordKind <= rkMemTable) {
            // The packed data's own flag, whatever the record says: clearing the record's
            // encryption byte must not hide the announcement.
            if (PackedDataAnnouncesManifest(s, rec.PackedSize)) w.Announced = true;
            // Relative to the start of the packed data, so the look at the flag above must leave
            // the position there. Other kinds are taken to end where ReadArchiveRecord stopped.
            s.Seek(rec.PackedSize, 1);
        }
        const int64_t end = s.Position();
        if (!hash) continue;
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, HashSize);
        // Goes back to the start of the record, so its bytes are read a second time, now for the
        // hash.
        HashRange(s, start, end, state);
        w.Found.Records.push_back({rec.RecordKind, rec.Name, Final(state)});
        s.SetPosition(end);
    }
    return w;
}

std::string Describe(const TListed& r) { return OrvFormat("%s (kind %d)", r.Name, int(r.Kind)); }

// The first difference between the list and the archive, in words.
std::string Difference(const TManifest& listed, const TManifest& found) {
    if (listed.HeaderHash != found.HeaderHash) return "its header differs";
    size_t n = std::min(listed.Records.size(), found.Records.size());
    for (size_t i = 0; i < n; ++i) {
        const auto& a = listed.Records[i];
        const auto& b = found.Records[i];
        // Identity is compared before content, so a removed record is named as such a shift: with
        // A, B, C listed and A, C found, record 2 is C where the list has B.
        if (a.Name != b.Name || a.Kind != b.Kind)
            return OrvFormat("record %d is %s where the list has %s", int(i + 1), Describe(b), Describe(a));
        if (a.Hash != b.Hash) return OrvFormat("record %d, %s, differs", int(i + 1), Describe(b));
    }
    // Reached when the common part agrees, so only a surplus at the end is left. With A, B listed
    // and A found, n is 1 and record 2, B, is missing. An empty result means no difference.
    if (found.Records.size() > n) return OrvFormat("record %d, %s, is not in the list", int(n + 1), Describe(found.Records[n]));
    if (listed.Records.size() > n) return OrvFormat("record %d, %s, is missing", int(n + 1), Describe(listed.Records[n]));
    return std::string();
}

} // namespace

// Call it once all other records are written, since nothing may follow the list. Without a session
// key the archive gets no list.
void AppendArchiveManifest(const std::string& archiveFile) {
    if (!CryptSessionHasKey(archiveFile)) return;
    if (sodium_init() < 0) throw EOrvError("The encryption library cannot be initialised");
    TOVFileStream archive(archiveFile, fmOpenReadWrite | fmShareExclusive, PinnedArchiveHandle(archiveFile));
    CheckPinnedArchive(archive);
    uint16_t recordVersion = 0;
    const int64_t first = FirstRecord(archive, recordVersion);
    TWalk w = Walk(archive, first, recordVersion, archiveFile, true);
    if (w.ListAt >= 0) return; // already there
    const std::string list = w.Found.Encode();

    // The list goes through the packer from a new file of its own beside the archive
    // (never one that existed), gone afterwards.
    std::string temp = archiveFile + ".list-XXXXXX";
    // Replaces the X's in temp itself, so from here temp holds the real name, which the remover
    // and the stream below use.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw EOrvError(OrvFormat(msg::ErrorCreatingFile, temp, SystemErrorText(errno)));
    struct TTempRemover {
        const std::string& Path;
        ~TTempRemover() { Platform().DeleteFile(Path); }
    } remover{temp};
    {
        size_t done = 0;
        while (done < list.size()) {
            // A write may take only part of the data or be interrupted by a signal, so it
            // continues from done until all is out.
            ssize_t n = ::write(fd, list.data() + done, list.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first, because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                throw EOrvError(OrvFormat(msg::ErrorWritingFile, temp, SystemErrorText(error)));
            }
            done += size_t(n);
        }
        ::close(fd);
    }
    TOVFileStream source(temp, fmOpenRead | fmShareDenyWrite);
    const int64_t start = archive.Size();
    TArchiveFixedPart fixed;
    fixed.RecordKind = rkManifest;
    fixed.Crypted = 1;
    uint8_t bytes[TArchiveFixedPart::Size];
    fixed.Encode(bytes);
    // Holds the place of the fixed part: the packed data must follow it, but its sizes and CRC are
    // known only after packing.
    archive.SetPosition(start);
    archive.WriteExact(bytes, TArchiveFixedPart::Size); // provisional
    TPackResult r;
    try {
        r = PackWithSessionKey(source, archive, int64_t(list.size()), archiveFile);
    } catch (...) {
        // Cuts off the half-written record, so a failed packing leaves the archive at its former
        // length.
        archive.SetSize(start);
        throw;
    }
    fixed.SourceSize = r.SourceSize;
    fixed.DataCrc = r.DataCrc;
    fixed.PackedSize = r.PackedSize;
    fixed.Encode(bytes);
    // The fixed part always has the same size, so the final values overwrite the provisional ones
    // exactly.
    archive.SetPosition(start);
    archive.WriteExact(bytes, TArchiveFixedPart::Size);
}

void VerifyArchiveManifest(TOVFileStream& archive, uint16_t recordVersion, const std::string& workFolder,
                           const TPasswordRequestEvent& onPasswordRequest) {
    VerifyArchiveManifest(archive, recordVersion, THeldFolder(workFolder), onPasswordRequest);
}

void VerifyArchiveManifest(TOVFileStream& archive, uint16_t recordVersion, const THeldFolder& workFolder,
                           const TPasswordRequestEvent& onPasswordRequest) {
    // The caller must have the stream at the first record, as this position also serves as the
    // start of the walk. It is restored on success and on failure.
    const int64_t keep = archive.Position();
    if (sodium_init() < 0) throw EOrvError("The encryption library cannot be initialised");
    std::string listed;
    TWalk w;
    try {
        w = Walk(archive, keep, recordVersion, archive.FileName(), false);
        // The first pass only looks for a list, so an archive without one is not read in full; the
        // hashes are computed once there is something to compare them with.
        if (w.ListAt >= 0) w = Walk(archive, keep, recordVersion, archive.FileName(), true);
        if (w.ListAt < 0) {
            archive.SetPosition(keep);
            if (w.Announced)
                throw EOrvError(OrvFormat(msg::ArchiveChanged, archive.FileName(), "its record list is missing"));
            return;
        }
        archive.SetPosition(w.ListAt);
        TArchivedFile rec;
        ReadArchiveRecord(archive, recordVersion, rec);
        // Tested before unpacking: a list stored unencrypted could be rewritten along with the
        // records, and the limit bounds the file and memory used for it.
        if (!rec.Crypted || rec.SourceSize < 0 || rec.SourceSize > ManifestLimit)
            throw EOrvError(OrvFormat(msg::ArchiveChanged, archive.FileName(), "its record list is not protected"));
        const std::string name = TTempFileNames(workFolder).NextName();
        // Made where nothing stands, and read back through the same handle.
        TOVFileStream out(workFolder.Handle(), name, workFolder.PathOf(name));
        struct TTempRemover {
            const THeldFolder& Folder;
            const std::string& Name;
            ~TTempRemover() { Folder.Remove(Name); }
        } remover{workFolder, name};
        UnpackArchivedFile(archive, rec, out, nullptr, onPasswordRequest);
        out.SetPosition(0);
        listed.resize(size_t(out.Size()));
        if (!listed.empty()) out.ReadExact(listed.data(), int64_t(listed.size()));
    } catch (...) {
        archive.SetPosition(keep);
        throw;
    }
    // Set back before the list is judged, so the errors below also leave the stream where the
    // caller had it.
    archive.SetPosition(keep);
    TManifest list;
    // An empty list fails here too, as Decode needs at least the magic and version.
    if (!list.Decode(listed))
        throw EOrvError(OrvFormat(msg::ArchiveChanged, archive.FileName(), "its record list cannot be read"));
    std::string diff = Difference(list, w.Found);
    if (!diff.empty()) throw EOrvError(OrvFormat(msg::ArchiveChanged, archive.FileName(), diff));
}
