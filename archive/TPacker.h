#pragma once

#include "core/TCallbacks.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TOVFileStream;

// The packing layer in place of the maker's PackLZMA / UnPackLZMA: LZMA through liblzma
// (multi-threaded for large data), optionally encrypted with a password (Argon2id key,
// XChaCha20-Poly1305 secretstream in chunks). Layout of the packed data:
// docs/archive-format.md.

// LZMA settings of one pack level.
struct TPackSettings {
    uint32_t Preset = 6;        // liblzma preset 0..9 the other fields start from
    bool Extreme = false;       // LZMA_PRESET_EXTREME
    uint32_t Mode = 0;          // 0 = preset's; 1 = LZMA_MODE_FAST, 2 = LZMA_MODE_NORMAL
    uint32_t DictSize = 0;      // 0 = preset's
    uint32_t NiceLen = 0;       // "fast bytes"; 0 = preset's
    uint32_t MatchFinder = 0;   // lzma_match_finder value; 0 = preset's
    uint32_t Depth = 0;         // 0 = liblzma's automatic depth (when MatchFinder set)
    uint32_t Threads = 0;       // 0 = all processors
    uint64_t BlockSize = 0;     // MT block size; 0 = liblzma's default (3 x dict)
};

// The measured settings of the pack levels (see bench/ and docs/archive-format.md).
extern const TPackSettings constPackSettingsFast;
extern const TPackSettings constPackSettingsNormal;
extern const TPackSettings constPackSettingsMedium;
extern const TPackSettings constPackSettingsUltra;
extern const TPackSettings constPackSettingsDev;

// What PackLZMA reports; the writer stores it in the record's fixed part.
struct TPackResult {
    int32_t DataCrc = 0;     // CRC-32 of the source bytes (bit pattern)
    int32_t SourceSize = 0;  // min(source size, 2147483647); the packed data holds the 64-bit size
    int32_t PackedSize = 0;  // bytes written to dest
    uint8_t Crypted = 0;     // 1 when a password was used
};


// Reads count bytes from source's current position and appends the packed data at dest's
// current position. password empty = no encryption. cryptSession names the key session
// (the archive path): every encrypted call with the same session and password reuses one
// salt and key, derived once; an empty session derives a new key per call. Progress is
// reported through ReportPackProgress (abort raises EAbort). Packed data that would pass
// 2147483647 bytes raises "File %s is too large for one archive record" (the writer then
// cuts the record back, so nothing of it stays). nameForMessages: the source's path.
TPackResult PackLZMA(TOVFileStream& source, TOVFileStream& dest, int64_t count, const TPackSettings& settings,
                     const TPackProgressEvent& onProgress, const std::string& password,
                     const std::string& cryptSession = std::string());

// Data whose length is known only at its end (a database backup streamed from the
// server): fills at most n bytes and returns how many it gave, 0 at the end; may block, and
// raises to stop the packing.
using TPackSource = std::function<size_t(uint8_t* buffer, size_t n)>;

// PackLZMA for such data: the packed data is the same as PackLZMA would make of the same
// bytes, but for the encoder's sizing, which takes sizeHint (the expected size). The size
// in the packed data's header is written once the source has ended; encrypted data waits
// until then (the header is authenticated with the first chunk): its first 16 MiB in
// memory, the rest in its place in dest under a key of the call's own, encrypted in place
// at the end. dest must therefore be open for reading and writing. nameForMessages names
// the source in errors.
TPackResult PackLZMAStream(const TPackSource& source, int64_t sizeHint, const std::string& nameForMessages,
                           TOVFileStream& dest, const TPackSettings& settings, const TPackProgressEvent& onProgress,
                           const std::string& password, const std::string& cryptSession = std::string());

// Reads packedSize bytes of packed data from source's current position and writes the
// unpacked bytes to dest; returns the data checksum (compare it with the record's
// DataCrc). Encrypted data is fully authenticated before the first byte goes to dest
// (verify-first: two passes over the packed bytes). Failures: "Invalid password" (wrong
// or missing password), "Backup file is corrupted" (damaged, truncated or reordered
// data), EAbort from the progress callback.
int32_t UnPackLZMA(TOVFileStream& source, TOVFileStream& dest, int64_t packedSize, bool crypted,
                   int32_t sourceSize, const TPackProgressEvent& onProgress, const std::string& password);
// The same, asking onPasswordRequest for the password when the data is encrypted.
int32_t UnPackLZMA(TOVFileStream& source, TOVFileStream& dest, int64_t packedSize, bool crypted,
                   int32_t sourceSize, const TPackProgressEvent& onProgress,
                   const TPasswordRequestEvent& onPasswordRequest);

// UnPackLZMA of the packed data of an unencrypted record held in memory (packedSize bytes)
// into out (emptied first), with the same checks and failures. It touches no file and calls
// no user interface, so it may run on a thread of its own.
int32_t UnPackLZMAFromMemory(const uint8_t* packed, size_t packedSize, int32_t sourceSize,
                             std::vector<uint8_t>& out);

// Largest data packed ahead of its turn (PackAheadSuits).
inline constexpr size_t PackAheadLimit = 32u << 20;

// PackLZMA of size bytes in memory into packed (emptied first): the same packed data as
// PackLZMA makes of the same bytes. It touches no file and calls no user interface, so it
// may run on a thread of its own, and onProgress is called on that thread (setting abort
// makes the packing raise EAbort). Encrypted data takes the session's key like PackLZMA
// (deriving one when the session has none).
TPackResult PackLZMAToMemory(const uint8_t* data, size_t size, const std::string& nameForMessages,
                             std::vector<uint8_t>& packed, const TPackSettings& settings, const std::string& password,
                             const std::string& cryptSession, const TPackProgressEvent& onProgress);
// Whether count bytes are worth packing beside other packing (see TPackAhead): there is
// more than one processor, the data is at most PackAheadLimit and fits in one block of the
// encoder (larger data keeps every processor busy by itself), and `encoders` single-block
// encoders of these settings fit in the packer's memory budget together.
bool PackAheadSuits(const TPackSettings& settings, int64_t count, unsigned encoders);

// True when data of the session has been encrypted (it holds a key).
bool CryptSessionHasKey(const std::string& cryptSession);
// Packs with the session's key, no password needed; for the archive's record list. Raises
// "Invalid password" when the session holds no key.
TPackResult PackWithSessionKey(TOVFileStream& source, TOVFileStream& dest, int64_t count,
                               const std::string& cryptSession);
// True when the packed data at the stream's position is encrypted data of an archive that
// ends with its record list; the position is kept. Only the plain prefix is read: a changed
// flag is caught when the data is unpacked, because the prefix is authenticated with it.
bool PackedDataAnnouncesManifest(TOVFileStream& source, int64_t packedSize);

// Forgets the encryption session of an archive path (a new archive of that path draws a
// new salt). WriteArchiveHeader calls it.
void ResetCryptSession(const std::string& cryptSession);
// Number of Argon2id derivations this process has made (tests check "once per archive").
int64_t PackKeyDerivationCount();
// Threads of the encoder for count bytes of data under settings, when their memory may not
// pass budget bytes (0: no bound): 0 when the data fits in one block (no threads), else one
// per processor (or settings.Threads), fewer while over the budget, at least one. The
// packer's budget is a quarter of the machine's memory; the number of threads never
// changes the packed bytes (tests). memory, when given, receives liblzma's estimate of the
// encoder's memory with that many threads (UINT64_MAX when it cannot tell).
uint32_t PackEncoderThreads(const TPackSettings& settings, int64_t count, uint64_t budget,
                            uint64_t* memory = nullptr);
// The budget the packer applies: a quarter of the machine's memory (0 when unknown).
uint64_t PackEncoderMemoryBudget();
// Bytes of encrypted streamed data kept in memory until its end before the rest waits in
// the archive (default 16 MiB); returns the previous value (tests).
size_t SetPackHoldLimit(size_t bytes);
// Number of encrypted chunks this process has had to keep in the archive until their
// data's end (tests).
int64_t PackHeldChunksWritten();
// Forgets every cached key (tests).
void ClearPackKeyCache();
// Argon2id cost of keys for new packed data (tests and fuzz seeds only; the defaults are
// 3 passes over 64 MiB). Reading always takes the cost stored in the data, within bounds.
void SetPackKeyCost(uint32_t opsLimit, uint32_t memKiB);
