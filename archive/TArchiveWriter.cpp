/*
 * Writes an archive in steps: a header, then records appended one after another, then a checksum
 * put back into the header. The file, ready-packed and stream routines differ only in where the
 * packed data comes from; each hands a pack callback to WriteRecordWith, which lays out the record
 * and undoes it on failure. The pin, shared by the whole process behind a mutex, decides through
 * which handle the archive is opened and which file it must be. Nothing else is kept here between
 * steps, so a record's place is simply the archive's end at that moment. WriteArchiveHeader has to
 * come first and FinishArchive last, because the checksum covers what lies between.
 */
#include "archive/TArchiveWriter.h"

#include "archive/TArchiveManifest.h"

#include "archive/TArchiveReader.h"
#include "archive/TTextScrambler.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TOVFileStream.h"
#include "platform/TPlatform.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// Reading is needed besides writing, since FinishArchive reads the archive back through this mode.
// Being exclusive, one open stream has to be closed before the next step opens the archive.
constexpr uint16_t ModeAppend = fmOpenReadWrite | fmShareExclusive;  // 0x12
constexpr uint16_t ModeReadSource = fmOpenRead | fmShareDenyWrite;   // 0x20

// Guards the three values below, which change together. There is one pin at a time: pinning a
// second path replaces the first.
std::mutex PinLock;
std::string PinnedPath, PinnedIdentity;
int PinnedHandle = -1;

// Returns a copy, so the lock is free again before the caller asks the platform about files. An
// empty result means that the path is not pinned.
std::string PinnedIdentityOf(const std::string& path) {
    std::lock_guard<std::mutex> hold(PinLock);
    return path == PinnedPath ? PinnedIdentity : std::string();
}

// Opens the archive at path for appending, checked against the pin.
struct TArchiveForWriting : TOVFileStream {
    // The handle is -1 for a path without a pin. When the check in the body throws, the base
    // stream is already built and is destroyed again, so no open archive is left behind.
    explicit TArchiveForWriting(const std::string& path) : TOVFileStream(path, ModeAppend, PinnedArchiveHandle(path)) {
        CheckPinnedArchive(*this);
    }
};

// The current local date and time as an OLE Automation date.
double NowAsOleDate() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm lt {};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &lt);
    // tm_gmtoff is the number of seconds east of UTC, and 25569 the days from 1899-12-30, day 0 of
    // OLE dates, to 1970-01-01. With secs = 43200 and an offset of 7200, 50400 / 86400 + 25569
    // gives about 25569.5833, which is 14:00 local time.
    double localSeconds = double(secs + lt.tm_gmtoff) + ts.tv_nsec / 1e9;
    return localSeconds / 86400.0 + 25569.0;
}

// Writes the bare bytes with no length or terminator. A reader can only split the texts by the
// lengths stored in the header block, the fixed part or the database extra.
void WriteText(TOVFileStream& archive, const std::string& text) {
    if (!text.empty()) archive.WriteExact(text.data(), int64_t(text.size()));
}

// Lengths are stored as signed 32-bit values, so a longer text is refused instead of being cut by
// the cast. fileName only serves the message.
int32_t TextLength(const std::string& text, const std::string& fileName) {
    if (text.size() > size_t(INT32_MAX)) throw EOrvError(OrvFormat(msg::RecordTooLarge, fileName));
    return int32_t(text.size());
}

} // namespace

// Has no side effects, so it can also be called just to validate a level. Note that plMax takes
// the Medium settings.
TPackSettings PackSettingsOf(uint8_t packLevel, const std::string& fileName) {
    switch (packLevel) {
    case plFast: return constPackSettingsFast;
    case plNormal: return constPackSettingsNormal;
    case plMax: return constPackSettingsMedium;
    case plUltra: return constPackSettingsUltra;
    case plDev: return constPackSettingsDev;
    default: throw EOrvError(OrvFormat(msg::UnknownPackLevel, fileName));
    }
}

void PinArchive(const std::string& archiveFile, const std::string& identity, int handle) {
    std::lock_guard<std::mutex> hold(PinLock);
    // An empty identity clears the path and the handle too, whatever was passed for them, so the
    // three values never describe half a pin.
    PinnedPath = identity.empty() ? std::string() : archiveFile;
    PinnedIdentity = identity;
    PinnedHandle = identity.empty() ? -1 : handle;
}

int PinnedArchiveHandle(const std::string& archiveFile) {
    std::lock_guard<std::mutex> hold(PinLock);
    return archiveFile == PinnedPath ? PinnedHandle : -1;
}

// Passes at once for a path without a pin. Otherwise both the open file and the file now at the
// path have to match the pinned identity.
void CheckPinnedArchive(const TOVFileStream& archive) {
    const std::string pinned = PinnedIdentityOf(archive.FileName());
    // The path is looked at, never opened: a file reopened through the pin is the pinned one
    // whatever stands at its path, which must still name it all the same.
    if (!pinned.empty() && (Platform().HandleIdentity(archive.Handle()) != pinned ||
                            Platform().FileIdentity(archive.FileName()) != pinned))
        throw EOrvError(OrvFormat(msg::ArchiveReplacedDuringBackup, archive.FileName()));
}

void WriteArchiveHeader(const TMainSectionParams& main, const TConfigInfoRecord& config) {
    // A new archive of this path draws a new salt for its encrypted files.
    ResetCryptSession(main.OutFile);
    // A pinned archive was made by its run: it is opened without being made or emptied,
    // checked, and only then emptied.
    const bool pinned = !PinnedIdentityOf(main.OutFile).empty();
    TOVFileStream archive(main.OutFile, pinned ? ModeAppend : fmCreate, PinnedArchiveHandle(main.OutFile));
    if (pinned) {
        CheckPinnedArchive(archive);
        archive.SetSize(0);
    }

    // Bytes 12 to 15 stay zero until FinishArchive fills in the checksum. The two version pairs
    // have the minor number first, which puts it in the low byte of a little-endian 16-bit value.
    uint8_t prefix[ArchivePrefixSize] = {};
    memcpy(prefix, ArchiveSignature, 8);
    prefix[8] = ArchiveMinorVersion;
    prefix[9] = ArchiveMajorVersion;
    prefix[10] = ArchiveMinorVersion;
    prefix[11] = ArchiveMajorVersion;
    archive.WriteExact(prefix, ArchivePrefixSize);

    const std::string& key = ArchiveTextKey();
    // Encoded before the block is built, because the block holds the lengths of the encoded texts.
    // The order here is the order of both the lengths and the texts in the file.
    const std::string texts[5] = {XorEncode(key, ""), XorEncode(key, ""), XorEncode(key, main.RevisionName),
                                  XorEncode(key, main.Comments), XorEncode(key, config.NextUpdateCheck)};
    uint8_t block[ArchiveInfoBlockSize] = {};
    PutLE32(block + 0, uint32_t(main.DbRevision));
    PutLE32(block + 4, uint32_t(main.Revision));
    double created = NowAsOleDate();
    uint64_t createdBits;
    // Copies the bit pattern of the double, so that PutLE64 can store it in a fixed byte order.
    memcpy(&createdBits, &created, sizeof created);
    PutLE64(block + 8, createdBits);
    // The five lengths go to offsets 16, 20, 24, 28 and 32 and so fill the 36-byte block exactly.
    for (int i = 0; i < 5; ++i) PutLE32(block + 16 + 4 * i, uint32_t(TextLength(texts[i], main.OutFile)));
    archive.WriteExact(block, ArchiveInfoBlockSize);
    for (const auto& t : texts) WriteText(archive, t);
}

namespace {

// A record's attributes and date: through the handle that names the file where there is one.
void TakeAttributesAndDate(const std::string& sourceFile, int sourceHandle, TArchiveFixedPart& fixed) {
    TPlatform& p = Platform();
    if (sourceHandle >= 0) {
        // When the handle can't be looked at, attributes and date become 0 and the backup goes on.
        const auto look = p.LookAt(sourceHandle);
        // A handle knows no name: the hidden bit comes from the file's.
        fixed.Attributes = look ? int32_t(look->Attributes) : 0;
        // For "/data/.cfg" the cut is at 5 and last is ".cfg", so the hidden bit is set. A name
        // without a slash is taken whole.
        const size_t cut = sourceFile.find_last_of('/');
        const std::string last = cut == std::string::npos ? sourceFile : sourceFile.substr(cut + 1);
        if (look && !last.empty() && last[0] == '.') fixed.Attributes |= faHidden;
        fixed.FileDate = look ? int32_t(UnixToDosDateTime(look->Times.ModifyNs / 1000000000)) : 0;
        return;
    }
    const int32_t attributes = p.GetAttributes(sourceFile);
    // A negative result is stored as 0, not as a set of attribute bits.
    fixed.Attributes = attributes < 0 ? 0 : attributes;
    fixed.FileDate = int32_t(p.GetFileDate(sourceFile));
}

} // namespace

void AddDirRecord(const std::string& storedName, const std::string& archiveFile, uint8_t recordKind,
                  int32_t attributes, int32_t fileDate) {
    WriteLog(OrvFormat(msg::AddingDirLog, storedName, int(recordKind)));
    std::string name = XorEncode(ArchiveTextKey(), storedName);
    TArchiveForWriting archive(archiveFile);
    archive.Seek(0, 2);
    // A folder record has no data and no comment, so their sizes and the checksum keep their
    // default 0. All values are known beforehand, and the fixed part is written once, without the
    // second pass that file records need.
    TArchiveFixedPart fixed;
    fixed.NameLength = TextLength(name, archiveFile);
    fixed.RecordKind = recordKind;
    fixed.Attributes = attributes;
    fixed.FileDate = fileDate;
    uint8_t bytes[TArchiveFixedPart::Size];
    fixed.Encode(bytes);
    archive.WriteExact(bytes, TArchiveFixedPart::Size);
    WriteText(archive, name);
}

void AddFileToArchive(const std::string& sourceFile, const std::string& storedName, TArchiveFixedPart& fixed,
                      const TDbExtra& dbExtra, const TMainSectionParams& main, const TSectionParams& section,
                      const std::string& password, const TPackProgressEvent& onPackProgress, int sourceHandle) {
    // The pack level is checked first so that an unknown one writes nothing.
    TPackSettings settings = PackSettingsOf(section.PackLevel, sourceFile);
    // The source is opened and its attributes are taken before the archive is opened, so a source
    // that can't be opened leaves the archive untouched.
    TOVFileStream source(sourceFile, ModeReadSource, sourceHandle);
    TakeAttributesAndDate(sourceFile, sourceHandle, fixed);
    TArchiveForWriting archive(main.OutFile);
    archive.Seek(0, 2);
    WriteFileRecord(source, storedName, section.Comments, section.RestUserName, "", password, onPackProgress,
                    settings, dbExtra, fixed, archive, main.OutFile);
}

namespace {

// WriteFileRecord on any packing of the data: pack appends the packed data at the
// archive's end and reports what it wrote. sourceName names the data in errors.
void WriteRecordWith(const std::function<TPackResult()>& pack, const std::string& sourceName,
                     const std::string& storedName, const std::string& comment, const std::string& restUserName,
                     const std::string& restPassword, TDbExtra dbExtra, TArchiveFixedPart& fixed,
                     TOVFileStream& archive) {
    // The fixed part stands in front of the data but holds sizes known only after packing. It is
    // therefore written twice: first to take up its 30 bytes, then again with the final values.
    const std::string& key = ArchiveTextKey();
    // Serves both as the place to return to for the second write and as the size to cut back to on
    // failure.
    const int64_t start = archive.Size();
    archive.SetPosition(start);
    try {
        std::string name = XorEncode(key, storedName);
        fixed.NameLength = TextLength(name, sourceName);
        uint8_t bytes[TArchiveFixedPart::Size];
        fixed.Encode(bytes);
        archive.WriteExact(bytes, TArchiveFixedPart::Size);  // provisional
        WriteText(archive, name);

        // The extra sits between name and comment. With a 10-byte encoded name it begins at start
        // + 40 and the user text at start + 53. dbExtra is a copy, so the caller's lengths stay as
        // they were.
        if (fixed.RecordKind == rkDatabase) {
            std::string user = XorEncode(key, restUserName);
            std::string pass = XorEncode(key, restPassword);
            dbExtra.RestUserNameLength = TextLength(user, sourceName);
            dbExtra.RestPasswordLength = TextLength(pass, sourceName);
            uint8_t extra[TDbExtra::Size];
            dbExtra.Encode(extra);
            archive.WriteExact(extra, TDbExtra::Size);
            WriteText(archive, user);
            WriteText(archive, pass);
        }
        std::string scrambledComment = XorEncode(key, comment);
        WriteText(archive, scrambledComment);
        // Set after the provisional write, so this length reaches the file only with the second
        // one.
        fixed.CommentLength = TextLength(scrambledComment, sourceName);

        // pack has to append at the current position, and the PackedSize it reports has to equal
        // the bytes it wrote, since that is the length the record states for its data.
        TPackResult result = pack();
        fixed.DataCrc = result.DataCrc;
        fixed.SourceSize = result.SourceSize;
        fixed.PackedSize = result.PackedSize;
        fixed.Crypted = result.Crypted;

        archive.SetPosition(start);
        fixed.Encode(bytes);
        archive.WriteExact(bytes, TArchiveFixedPart::Size);
        archive.Seek(0, 2);
    } catch (...) {
        // Covers a failure at any step above, not only in packing: an archive of 1000 bytes before
        // the record is cut to 1000 again. fixed may keep values from the failed attempt.
        archive.SetSize(start);
        archive.SetPosition(start);
        throw;
    }
}

} // namespace

void WriteFileRecord(TOVFileStream& source, const std::string& storedName, const std::string& comment,
                     const std::string& restUserName, const std::string& restPassword,
                     const std::string& password, const TPackProgressEvent& onPackProgress,
                     const TPackSettings& settings, TDbExtra dbExtra, TArchiveFixedPart& fixed,
                     TOVFileStream& archive, const std::string& cryptSession) {
    auto pack = [&] {
        // Counts from the source's current position, so a caller can leave out leading bytes by
        // positioning it.
        int64_t count = source.Size() - source.Position();
        return PackLZMA(source, archive, count, settings, onPackProgress, password, cryptSession);
    };
    WriteRecordWith(pack, source.FileName(), storedName, comment, restUserName, restPassword, dbExtra, fixed,
                    archive);
}

void AddPackedFileToArchive(const std::string& sourceFile, const std::string& storedName, TArchiveFixedPart& fixed,
                            const TDbExtra& dbExtra, const TMainSectionParams& main, const TSectionParams& section,
                            const std::vector<uint8_t>& packed, const TPackResult& result,
                            const TPackProgressEvent& onPackProgress, int sourceHandle) {
    // Called only for its exception: an unknown level is refused here as in AddFileToArchive,
    // though the data is already packed.
    PackSettingsOf(section.PackLevel, sourceFile);
    TakeAttributesAndDate(sourceFile, sourceHandle, fixed);
    TArchiveForWriting archive(main.OutFile);
    archive.Seek(0, 2);
    auto pack = [&] {
        if (packed.size() > size_t(INT32_MAX)) throw EOrvError(OrvFormat(msg::RecordTooLarge, sourceFile));
        if (!packed.empty()) archive.WriteExact(packed.data(), int64_t(packed.size()));
        // Reported inside the callback, after the data is written, so that an exception from the
        // progress event still removes the whole record.
        ReportPackProgress(onPackProgress, result.SourceSize, result.SourceSize);
        return result;
    };
    WriteRecordWith(pack, sourceFile, storedName, section.Comments, section.RestUserName, "", dbExtra, fixed,
                    archive);
}

void AddStreamToArchive(const TPackSource& source, int64_t sizeHint, const std::string& sourceName,
                        const std::string& storedName, TArchiveFixedPart& fixed, const TDbExtra& dbExtra,
                        const TMainSectionParams& main, const TSectionParams& section, const std::string& password,
                        const TPackProgressEvent& onPackProgress) {
    TPackSettings settings = PackSettingsOf(section.PackLevel, sourceName);
    TArchiveForWriting archive(main.OutFile);
    archive.Seek(0, 2);
    // sizeHint goes to the packer only; the sizes in the record come from its result. main.OutFile
    // names the encryption session, the same one that WriteArchiveHeader reset.
    auto pack = [&] {
        return PackLZMAStream(source, sizeHint, sourceName, archive, settings, onPackProgress, password,
                              main.OutFile);
    };
    WriteRecordWith(pack, sourceName, storedName, section.Comments, section.RestUserName, "", dbExtra, fixed,
                    archive);
}

void FinishArchive(const TMainSectionParams& main) {
    // Has to finish before the archive is opened below, as that open is exclusive, and the
    // checksum has to include the list.
    AppendArchiveManifest(main.OutFile);
    TArchiveForWriting archive(main.OutFile);
    uint8_t prefix[ArchivePrefixSize];
    // Reading the prefix also moves the stream to byte 16, where the checksummed part begins. A
    // CrcBlock of 0 or less falls back to blocks of 1048576 bytes.
    archive.ReadExact(prefix, ArchivePrefixSize);
    int32_t crc = ComputeArchiveCrc(archive, main.CrcBlock > 0 ? main.CrcBlock : ArchiveReadCrcBlock);
    PutLE32(prefix + ArchiveCrcOffset, uint32_t(crc));
    // Rewrites all 16 bytes, of which only 12 to 15 have changed. A record appended after this
    // would no longer match the checksum.
    archive.SetPosition(0);
    archive.WriteExact(prefix, ArchivePrefixSize);
    archive.Sync();
}
