#include "archive/TPacker.h"

#include "archive/TArchiveTypes.h"
#include "archive/EPackedDataError.h"
#include "archive/TCrc32.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"

#include <lzma.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

// Pack levels, measured with bench/run-pack-bench against xz -T2 and 7zz on a 2-processor
// machine (docs/archive-format.md has the table). Data larger than one block is packed by
// the multi-threaded encoder; a dictionary larger than the block would be wasted, because
// every block starts afresh.
//  fast:   liblzma preset 0 (fast mode, HC3, 256 KiB dictionary, nice 128, depth 4); 1 MiB blocks.
//  normal: preset 6 (BT4) with nice 32 and depth 8, a 16 MiB dictionary in 32 MiB blocks.
//          A database backup streamed at this level must beat the same steps by hand
//          (xz -6 -T2) on two processors at no more bytes: on the 210 MB bench backup it
//          packs into 0.977x xz -6's bytes with 35 % less processor time than nice 64 with
//          the automatic depth (which was 3 % smaller, 1.0x 7zz -mx5, but slower than xz -6).
//  max:    preset 7 (BT4, nice 64) with a 16 MiB dictionary in 16 MiB blocks.
//  ultra:  preset 9 (BT4, 64 MiB dictionary, nice 64), liblzma's default blocks (192 MiB).
//  dev:    the program's own value: LZMA mode 2 (normal), 1 MiB dictionary, 64 fast bytes, BT4.
//                                         preset extreme mode dict nice mf depth threads block
const TPackSettings constPackSettingsFast{0, false, 0, 0, 0, 0, 0, 0, 0};
const TPackSettings constPackSettingsNormal{6, false, 0, 16u << 20, 32, LZMA_MF_BT4, 8, 0, 32u << 20};
const TPackSettings constPackSettingsMedium{7, false, 0, 16u << 20, 0, 0, 0, 0, 16u << 20};
const TPackSettings constPackSettingsUltra{9, false, 0, 0, 0, 0, 0, 0, 0};
const TPackSettings constPackSettingsDev{6, false, LZMA_MODE_NORMAL, 1u << 20, 64, LZMA_MF_BT4, 0, 0, 0};

namespace {

// ---- layout of the packed data (docs/archive-format.md) -----------------------------------
constexpr uint8_t PackMagic[4] = {'O', 'V', 'P', 'D'};
constexpr uint8_t PackVersion = 1;
constexpr uint8_t FlagEncrypted = 0x01;
// Encrypted data of an archive that ends with its record list (TArchiveManifest.h).
constexpr uint8_t FlagManifest = 0x02;
constexpr int PrefixSize = 16;          // magic, version, flags, reserved word, source size (u64)
constexpr int SaltSize = crypto_pwhash_argon2id_SALTBYTES;   // 16
constexpr int VerifierSize = 16;
constexpr int StreamHeaderSize = crypto_secretstream_xchacha20poly1305_HEADERBYTES;  // 24
constexpr int CryptHeaderSize = SaltSize + 4 + 4 + VerifierSize + StreamHeaderSize;   // 64
constexpr int KeySize = crypto_secretstream_xchacha20poly1305_KEYBYTES;               // 32
constexpr int ABytes = crypto_secretstream_xchacha20poly1305_ABYTES;                  // 17
constexpr size_t CryptChunk = 1u << 20;  // plain bytes per encrypted chunk (the last may be less)
constexpr size_t IoBlock = 1u << 20;     // read/write block of the streaming loops

// Argon2id cost of new archives, and the bounds accepted when reading: never more than the
// writer has ever used, so a file cannot make us spend more time or memory per key.
std::atomic<uint32_t> WriteOpsLimit{3};
std::atomic<uint32_t> WriteMemKiB{64 * 1024};
constexpr uint32_t MaxOpsLimit = 3;
constexpr uint32_t MaxMemKiB = 64 * 1024;
constexpr uint32_t MinMemKiB = crypto_pwhash_argon2id_MEMLIMIT_MIN / 1024;

// Memory bounds of the decoder: threads only while below the first, never above the second.
constexpr uint64_t DecoderMemThreading = 256ull << 20;
constexpr uint64_t DecoderMemStop = 512ull << 20;

// Encrypted chunks of data of unknown length kept in memory until its end; past this they
// wait in the archive itself (TPackedWriter::HoldChunks), so the memory stays bounded
// whatever the database's size.
std::atomic<size_t> HoldLimit{16u << 20};
std::atomic<int64_t> SpilledChunks{0};

const char KeyCheckContext[] = "orvndbm packed data key check v1";

[[noreturn]] void Corrupted(const std::string& reason) { throw EPackedDataError(false, reason); }
const char* const NotAuthentic = "its encrypted data is damaged, cut short or reordered";

std::string LzmaErrorText(lzma_ret r) {
    switch (r) {
    case LZMA_MEM_ERROR: return "Out of memory";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit reached";
    case LZMA_OPTIONS_ERROR: return "Unsupported compression options";
    case LZMA_DATA_ERROR: return "Compressed data is corrupt";
    case LZMA_BUF_ERROR: return "Unexpected end of input";
    default: return OrvFormat("LZMA error %d", int(r));
    }
}

struct TLzmaGuard {
    lzma_stream* S;
    ~TLzmaGuard() { lzma_end(S); }
};

uint32_t ThreadCount(const TPackSettings& s) {
    if (s.Threads) return s.Threads;
    uint32_t n = lzma_cputhreads();
    return n ? std::min<uint32_t>(n, 16) : 1;
}

// ---- keys -------------------------------------------------------------------------------
struct TKey {
    uint8_t Salt[SaltSize];
    uint32_t OpsLimit = 0;
    uint32_t MemKiB = 0;
    uint8_t Key[KeySize];
    uint8_t PasswordHash[crypto_generichash_BYTES];
};

std::mutex KeyMutex;
std::deque<TKey> KeyCache;                     // most recent first, bounded
// Every distinct (salt, cost, password) is derived once; the bound only caps memory.
constexpr size_t KeyCacheLimit = 4096;
std::map<std::string, TKey> WriteSessions;     // cryptSession -> key of new data
std::atomic<int64_t> DerivationCount{0};

void InitSodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw EOrvError("The encryption library cannot be initialised");
}

void HashPassword(const std::string& password, uint8_t* out) {
    crypto_generichash(out, crypto_generichash_BYTES, reinterpret_cast<const uint8_t*>(password.data()),
                       password.size(), nullptr, 0);
}

void Derive(TKey& k, const std::string& password) {
    DerivationCount++;
    if (crypto_pwhash(k.Key, KeySize, password.data(), password.size(), k.Salt, k.OpsLimit,
                      size_t(k.MemKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw EOrvError("Out of memory while deriving the encryption key");
}

// The key for (salt, costs, password): from the cache, or derived once and cached.
TKey KeyFor(const uint8_t* salt, uint32_t ops, uint32_t memKiB, const std::string& password) {
    uint8_t pwHash[crypto_generichash_BYTES];
    HashPassword(password, pwHash);
    std::lock_guard<std::mutex> lock(KeyMutex);
    for (const TKey& k : KeyCache)
        if (memcmp(k.Salt, salt, SaltSize) == 0 && k.OpsLimit == ops && k.MemKiB == memKiB &&
            sodium_memcmp(k.PasswordHash, pwHash, sizeof pwHash) == 0)
            return k;
    TKey k;
    memcpy(k.Salt, salt, SaltSize);
    k.OpsLimit = ops;
    k.MemKiB = memKiB;
    memcpy(k.PasswordHash, pwHash, sizeof pwHash);
    Derive(k, password);
    KeyCache.push_front(k);
    if (KeyCache.size() > KeyCacheLimit) {
        sodium_memzero(&KeyCache.back(), sizeof(TKey));
        KeyCache.pop_back();
    }
    return k;
}

// The key that new data of this session is encrypted with: one salt per session and
// password. An empty session gets a fresh salt every time.
TKey WriteKeyFor(const std::string& session, const std::string& password) {
    uint8_t pwHash[crypto_generichash_BYTES];
    HashPassword(password, pwHash);
    if (!session.empty()) {
        std::lock_guard<std::mutex> lock(KeyMutex);
        auto it = WriteSessions.find(session);
        if (it != WriteSessions.end() && sodium_memcmp(it->second.PasswordHash, pwHash, sizeof pwHash) == 0)
            return it->second;
    }
    uint8_t salt[SaltSize];
    randombytes_buf(salt, SaltSize);
    TKey k = KeyFor(salt, WriteOpsLimit, WriteMemKiB, password);
    if (!session.empty()) {
        std::lock_guard<std::mutex> lock(KeyMutex);
        WriteSessions[session] = k;
    }
    return k;
}

void Verifier(const TKey& k, uint8_t* out) {
    crypto_generichash(out, VerifierSize, reinterpret_cast<const uint8_t*>(KeyCheckContext),
                       sizeof KeyCheckContext - 1, k.Key, KeySize);
}

// Where packed data goes: an archive opened for reading and writing, or memory (packing
// ahead of a record's turn, see PackLZMAToMemory). Memory is written at a position like a
// file, because the writer goes back to fill in a header.
class TPackDest {
public:
    explicit TPackDest(TOVFileStream& file) : FFile(&file) {}
    explicit TPackDest(std::vector<uint8_t>& memory) : FMemory(&memory), FPos(int64_t(memory.size())) {}

    void WriteExact(const void* data, int64_t n) {
        if (FFile) return FFile->WriteExact(data, n);
        if (size_t(FPos + n) > FMemory->size()) FMemory->resize(size_t(FPos + n));
        if (n > 0) memcpy(FMemory->data() + FPos, data, size_t(n));
        FPos += n;
    }
    void ReadExact(void* data, int64_t n) {
        if (FFile) return FFile->ReadExact(data, n);
        if (FPos + n > int64_t(FMemory->size())) throw EOrvError("Packed data ended early");
        if (n > 0) memcpy(data, FMemory->data() + FPos, size_t(n));
        FPos += n;
    }
    int64_t Position() { return FFile ? FFile->Position() : FPos; }
    void SetPosition(int64_t position) {
        if (FFile) return FFile->SetPosition(position);
        FPos = position;
    }

private:
    TOVFileStream* FFile = nullptr;
    std::vector<uint8_t>* FMemory = nullptr;
    int64_t FPos = 0;
};

// ---- output of the encoder: plain, or encrypted in chunks --------------------------------
class TPackedWriter {
public:
    TPackedWriter(TPackDest& dest, const std::string& sourceName) : FDest(dest), FSourceName(sourceName) {}

    void StartEncryption(const TKey& key, const uint8_t* header, size_t headerSize, uint8_t* streamHeader) {
        FEncrypt = true;
        // The stream header is part of the header, so it is made before the header is
        // copied as the first chunk's additional data.
        crypto_secretstream_xchacha20poly1305_init_push(&FState, streamHeader, key.Key);
        FAd.assign(header, header + headerSize);
        FChunk.reserve(CryptChunk);
        FCipher.resize(4 + CryptChunk + ABytes);
    }
    void Raw(const uint8_t* data, size_t n) {
        Count(n);
        FDest.WriteExact(data, int64_t(n));
    }
    // The first chunk's additional data (the header) as it finally is: the size of data
    // whose length was unknown at the start is only put in at the end, so the chunks wait
    // until then (see HoldChunks).
    void SetAdditionalData(const uint8_t* header, size_t headerSize) { FAd.assign(header, header + headerSize); }
    // Keeps the encrypted chunks' plain bytes until Finish instead of flushing each one:
    // in memory up to limit bytes, past it in their own places in dest, each full chunk in
    // a slot as large as its encrypted form will be, under a key of this writer only (the
    // plain bytes never reach the disk). Finish encrypts the slots in place. dest must be
    // open for reading too, and nothing else may be written to it until Finish; a failure
    // leaves the slots to the caller's cutting back of the record, like any partial data.
    void HoldChunks(size_t limit) {
        FHold = true;
        FHoldLimit = limit;
    }
    void Data(const uint8_t* data, size_t n) {
        if (!FEncrypt) return Raw(data, n);
        while (n > 0) {
            size_t take = std::min(n, CryptChunk - FChunk.size());
            FChunk.insert(FChunk.end(), data, data + take);
            data += take;
            n -= take;
            if (FChunk.size() == CryptChunk) {
                if (FHold) {
                    Hold();
                } else {
                    Flush(false);
                }
            }
        }
    }
    void Finish() {
        if (!FEncrypt) return;
        std::vector<uint8_t> last = std::move(FChunk);
        if (FSlots > 0) {
            // Every held chunk is in a slot: encrypt them where they are; the last chunk
            // follows them.
            const int64_t end = FDest.Position();
            if (end != FFirstSlotAt + FSlots * SlotSize)
                throw EOrvError(OrvFormat(msg::PackingFailed, FSourceName, "data was written between held chunks"));
            for (int64_t i = 0; i < FSlots; i++) {
                const int64_t at = FFirstSlotAt + i * SlotSize;
                FChunk.resize(CryptChunk);
                FDest.SetPosition(at + 4);
                FDest.ReadExact(FChunk.data(), int64_t(CryptChunk));
                SlotCipher(FChunk.data(), i);
                FDest.SetPosition(at);
                Flush(false, false);
            }
            FSlots = 0;
            FDest.SetPosition(end);
        } else {
            for (auto& held : FHeld) {
                FChunk = std::move(held);
                Flush(false);
            }
            FHeld.clear();
        }
        FChunk = std::move(last);
        Flush(true);
    }
    ~TPackedWriter() {
        sodium_memzero(&FState, sizeof FState);
        sodium_memzero(FSlotKey, sizeof FSlotKey);
    }
    int64_t Written() const { return FWritten; }

private:
    // Bytes of one full encrypted chunk as stored: its length word, the cipher text, the tag.
    static constexpr int64_t SlotSize = 4 + int64_t(CryptChunk) + ABytes;

    // A full chunk (in FChunk) waits for the header: in memory while below the limit, then
    // in a slot of dest, the ones in memory first.
    void Hold() {
        if (FSlots == 0 && (FHeld.size() + 1) * CryptChunk <= FHoldLimit) {
            FHeld.push_back(std::move(FChunk));
            FChunk = {};
            FChunk.reserve(CryptChunk);
            return;
        }
        if (FSlots == 0) {
            FFirstSlotAt = FDest.Position();
            randombytes_buf(FSlotKey, sizeof FSlotKey);
            randombytes_buf(FSlotNonce, sizeof FSlotNonce);
            std::vector<uint8_t> current = std::move(FChunk);
            for (auto& held : FHeld) {
                WriteSlot(held);
                held = {};
            }
            FHeld.clear();
            FChunk = std::move(current);
        }
        WriteSlot(FChunk);
        FChunk.clear();
    }
    void WriteSlot(std::vector<uint8_t>& chunk) {
        SlotCipher(chunk.data(), FSlots);
        const uint8_t gap[ABytes > 4 ? ABytes : 4] = {};
        Raw(gap, 4);
        Raw(chunk.data(), CryptChunk);
        Raw(gap, ABytes);
        FSlots++;
        SpilledChunks++;
    }
    // The slot's own key stream over a full chunk, in place (the same call undoes it).
    void SlotCipher(uint8_t* chunk, int64_t slot) {
        crypto_stream_xchacha20_xor_ic(chunk, chunk, CryptChunk, FSlotNonce, uint64_t(slot) * (CryptChunk / 64),
                                       FSlotKey);
    }
    void Flush(bool final, bool count = true) {
        unsigned long long clen = 0;
        uint8_t tag = final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                            : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
        // The first chunk authenticates the plain prefix and the crypt header.
        crypto_secretstream_xchacha20poly1305_push(&FState, FCipher.data() + 4, &clen, FChunk.data(),
                                                   FChunk.size(), FAd.empty() ? nullptr : FAd.data(),
                                                   FAd.size(), tag);
        FAd.clear();
        PutLE32(FCipher.data(), uint32_t(clen));
        // A slot's bytes were counted when it was written.
        if (count)
            Raw(FCipher.data(), size_t(clen) + 4);
        else
            FDest.WriteExact(FCipher.data(), int64_t(clen) + 4);
        FChunk.clear();
    }
    void Count(size_t n) {
        FWritten += int64_t(n);
        if (FWritten > INT32_MAX) throw EOrvError(OrvFormat(msg::RecordTooLarge, FSourceName));
    }

    TPackDest& FDest;
    std::string FSourceName;
    bool FEncrypt = false;
    bool FHold = false;
    size_t FHoldLimit = 0;
    crypto_secretstream_xchacha20poly1305_state FState{};
    std::vector<uint8_t> FAd, FChunk, FCipher;
    std::deque<std::vector<uint8_t>> FHeld;
    int64_t FFirstSlotAt = 0;
    int64_t FSlots = 0;
    uint8_t FSlotKey[crypto_stream_xchacha20_KEYBYTES] = {};
    uint8_t FSlotNonce[crypto_stream_xchacha20_NONCEBYTES] = {};
    int64_t FWritten = 0;
};

// The LZMA options of settings for data of count bytes.
void LzmaOptionsOf(const TPackSettings& s, int64_t count, lzma_options_lzma& opt) {
    if (lzma_lzma_preset(&opt, s.Preset | (s.Extreme ? LZMA_PRESET_EXTREME : 0)))
        throw EOrvError(LzmaErrorText(LZMA_OPTIONS_ERROR));
    if (s.Mode) opt.mode = lzma_mode(s.Mode);
    if (s.DictSize) opt.dict_size = s.DictSize;
    if (s.NiceLen) opt.nice_len = s.NiceLen;
    if (s.MatchFinder) {
        opt.mf = lzma_match_finder(s.MatchFinder);
        opt.depth = s.Depth;
    }
    // A dictionary larger than the data only costs memory and time.
    uint32_t dict = LZMA_DICT_SIZE_MIN;
    while (dict < opt.dict_size && int64_t(dict) < count) dict <<= 1;
    opt.dict_size = std::min(opt.dict_size, dict);
}

// Encoder threads for data of count bytes: 0 when the data fits in one block (one stream
// encoder), else one per processor, fewer while their memory would pass budget bytes.
uint32_t EncoderThreadsFor(const TPackSettings& s, int64_t count, uint64_t budget, lzma_mt& mt,
                           lzma_options_lzma& opt, lzma_filter* filters) {
    LzmaOptionsOf(s, count, opt);
    filters[0] = {LZMA_FILTER_LZMA2, &opt};
    filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    uint32_t threads = ThreadCount(s);
    uint64_t block = s.BlockSize ? s.BlockSize : std::max<uint64_t>(uint64_t(opt.dict_size) * 3, 1u << 20);
    if (threads <= 1 || uint64_t(count) <= block) return 0;
    mt = lzma_mt{};
    mt.threads = threads;
    mt.block_size = s.BlockSize;
    mt.filters = filters;
    mt.check = LZMA_CHECK_NONE;  // the record's CRC-32 of the source checks the data
    while (mt.threads > 1 && budget && lzma_stream_encoder_mt_memusage(&mt) > budget) mt.threads--;
    return mt.threads;
}

// Memory the encoder's threads may take together: a quarter of the machine's, so a level
// with a large dictionary cannot take it all on a machine with many processors.
uint64_t EncoderMemoryBudget() { return lzma_physmem() / 4; }

void InitEncoder(lzma_stream& strm, const TPackSettings& s, int64_t count) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    lzma_mt mt{};
    // Capped or not, the multi-threaded encoder cuts the data into the same blocks: the
    // number of threads never changes the packed bytes.
    lzma_ret r = EncoderThreadsFor(s, count, EncoderMemoryBudget(), mt, opt, filters)
                     ? lzma_stream_encoder_mt(&strm, &mt)
                     : lzma_stream_encoder(&strm, filters, LZMA_CHECK_NONE);
    if (r != LZMA_OK) throw EOrvError(LzmaErrorText(r));
}

// Packed data already in memory, read like the archive's stream (what the decoder asks of it).
class TMemorySource {
public:
    TMemorySource(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
    int64_t Position() const { return int64_t(FAt); }
    int64_t Size() const { return int64_t(FSize); }
    void SetPosition(int64_t at) { FAt = size_t(std::clamp<int64_t>(at, 0, int64_t(FSize))); }
    void ReadExact(void* buffer, int64_t count) {
        if (count < 0 || uint64_t(count) > FSize - FAt) Corrupted("its packed data is cut short");
        memcpy(buffer, FData + FAt, size_t(count));
        FAt += size_t(count);
    }

private:
    const uint8_t* FData;
    size_t FSize, FAt = 0;
};

// Unpacked data gathered in memory.
class TMemorySink {
public:
    explicit TMemorySink(std::vector<uint8_t>& out) : FOut(out) {}
    void WriteExact(const void* buffer, int64_t count) {
        const uint8_t* b = static_cast<const uint8_t*>(buffer);
        FOut.insert(FOut.end(), b, b + count);
    }

private:
    std::vector<uint8_t>& FOut;
};

// ---- input of the decoder: plain, or decrypted chunk by chunk ----------------------------
template <class Source>
class TPackedReader {
public:
    TPackedReader(Source& source, int64_t payloadSize) : FSource(source), FLeft(payloadSize) {}

    void StartDecryption(const TKey& key, const uint8_t* streamHeader, const uint8_t* ad, size_t adSize) {
        FDecrypt = true;
        if (crypto_secretstream_xchacha20poly1305_init_pull(&FState, streamHeader, key.Key) != 0)
            Corrupted(NotAuthentic);
        FAd.assign(ad, ad + adSize);
        FCipher.resize(CryptChunk + ABytes);
    }
    ~TPackedReader() { sodium_memzero(&FState, sizeof FState); }

    // The next block of LZMA data into buffer (resized); false at the end. Encrypted: every
    // chunk is authenticated, the last must carry the final tag and end the packed data.
    bool Next(std::vector<uint8_t>& buffer) {
        if (!FDecrypt) {
            if (FLeft == 0) return false;
            size_t n = size_t(std::min<int64_t>(FLeft, IoBlock));
            buffer.resize(n);
            FSource.ReadExact(buffer.data(), int64_t(n));
            FLeft -= int64_t(n);
            return true;
        }
        if (FFinal) {
            if (FLeft != 0) Corrupted("bytes follow the end of its encrypted data");
            return false;
        }
        if (FLeft < 4 + ABytes) Corrupted("its encrypted data is cut short");
        uint8_t lenBytes[4];
        FSource.ReadExact(lenBytes, 4);
        uint32_t clen = GetLE32(lenBytes);
        FLeft -= 4;
        if (clen < uint32_t(ABytes) || clen > CryptChunk + ABytes)
            Corrupted("its encrypted data holds a chunk of an impossible length");
        if (int64_t(clen) > FLeft) Corrupted("its encrypted data is cut short");
        FSource.ReadExact(FCipher.data(), clen);
        FLeft -= clen;
        buffer.resize(clen - ABytes);
        unsigned long long mlen = 0;
        uint8_t tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&FState, buffer.data(), &mlen, &tag, FCipher.data(), clen,
                                                       FAd.empty() ? nullptr : FAd.data(), FAd.size()) != 0)
            Corrupted(NotAuthentic);
        FAd.clear();
        buffer.resize(size_t(mlen));
        if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
            FFinal = true;
            if (FLeft != 0) Corrupted("bytes follow the end of its encrypted data");
        } else if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
            Corrupted(NotAuthentic);
        } else if (FLeft == 0) {
            Corrupted("its encrypted data is cut short");
        }
        return true;
    }

private:
    Source& FSource;
    int64_t FLeft;
    bool FDecrypt = false;
    bool FFinal = false;
    crypto_secretstream_xchacha20poly1305_state FState{};
    std::vector<uint8_t> FAd, FCipher;
};

template <class Source, class Sink>
int32_t UnpackImpl(Source& source, Sink& dest, int64_t packedSize, bool crypted,
                   int32_t sourceSize, const TPackProgressEvent& onProgress, const std::string* password,
                   const TPasswordRequestEvent* onPasswordRequest) {
    if (packedSize < PrefixSize) Corrupted(OrvFormat("its packed size of %d bytes is too small", packedSize));
    const int64_t start = source.Position();
    if (source.Size() - start < packedSize)
        Corrupted(OrvFormat("its packed data of %d bytes runs past the end of the file", packedSize));

    uint8_t header[PrefixSize + CryptHeaderSize];
    source.ReadExact(header, PrefixSize);
    if (memcmp(header, PackMagic, 4) != 0 || header[4] != PackVersion ||
        (header[5] & ~(FlagEncrypted | FlagManifest)) != 0 || header[5] == FlagManifest || header[6] != 0 ||
        header[7] != 0)
        Corrupted("its packed data does not begin with a valid header");
    const bool encrypted = header[5] & FlagEncrypted;
    if (encrypted != crypted)
        Corrupted(encrypted ? "its data is encrypted, but the record says it is not"
                            : "its data is not encrypted, but the record says it is");
    const uint64_t total = GetLE64(header + 8);
    if (total > uint64_t(INT64_MAX) || int32_t(std::min<uint64_t>(total, INT32_MAX)) != sourceSize)
        Corrupted(OrvFormat("its packed data says %s bytes where the record says %d", std::to_string(total),
                            sourceSize));

    int64_t payload = packedSize - PrefixSize;
    TKey key{};
    size_t headerSize = PrefixSize;
    if (encrypted) {
        if (payload < CryptHeaderSize) Corrupted("its encrypted data is cut short");
        source.ReadExact(header + PrefixSize, CryptHeaderSize);
        payload -= CryptHeaderSize;
        headerSize += CryptHeaderSize;
        const uint8_t* c = header + PrefixSize;
        uint32_t ops = GetLE32(c + SaltSize);
        uint32_t memKiB = GetLE32(c + SaltSize + 4);
        if (ops < 1 || ops > MaxOpsLimit || memKiB < MinMemKiB || memKiB > MaxMemKiB)
            Corrupted("its key settings are out of range");
        std::string asked;
        if (onPasswordRequest) {
            bool proceed = false;
            if (*onPasswordRequest) (*onPasswordRequest)(asked, proceed);
            if (!proceed) throw EAbort();
            password = &asked;
        }
        if (!password || password->empty()) throw EPackedDataError(true, "no password was given");
        InitSodium();
        key = KeyFor(c, ops, memKiB, *password);
        uint8_t check[VerifierSize];
        Verifier(key, check);
        if (sodium_memcmp(check, c + SaltSize + 8, VerifierSize) != 0)
            throw EPackedDataError(true, "the password does not open it");

        // Verify first: authenticate every chunk before a byte goes to dest.
        TPackedReader<Source> verify(source, payload);
        verify.StartDecryption(key, c + SaltSize + 8 + VerifierSize, header, headerSize);
        std::vector<uint8_t> scratch;
        while (verify.Next(scratch)) ReportPackProgress(onProgress, 0, int64_t(total));
        source.SetPosition(start + int64_t(headerSize));
    }

    TPackedReader<Source> reader(source, payload);
    if (encrypted) reader.StartDecryption(key, header + PrefixSize + SaltSize + 8 + VerifierSize, header, headerSize);
    sodium_memzero(key.Key, KeySize);

    lzma_stream strm = LZMA_STREAM_INIT;
    TLzmaGuard guard{&strm};
    lzma_ret r;
    if (payload <= int64_t(IoBlock)) {
        // Less than one block of the multi-threaded encoder: one block, which only one
        // thread can decode; the single-threaded decoder spares a small file the set-up.
        r = lzma_stream_decoder(&strm, DecoderMemStop, 0);
    } else {
        lzma_mt mt{};
        mt.threads = ThreadCount(TPackSettings{});
        mt.memlimit_threading = DecoderMemThreading;
        mt.memlimit_stop = DecoderMemStop;
        r = lzma_stream_decoder_mt(&strm, &mt);
    }
    if (r != LZMA_OK) throw EOrvError(LzmaErrorText(r));

    std::vector<uint8_t> in, out(size_t(std::clamp<uint64_t>(total, 4096, IoBlock)));
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t produced = 0;
    bool more = true;
    ReportPackProgress(onProgress, 0, int64_t(total));
    for (;;) {
        if (strm.avail_in == 0 && more) {
            more = reader.Next(in);
            strm.next_in = in.data();
            strm.avail_in = in.size();
        }
        strm.next_out = out.data();
        strm.avail_out = out.size();
        r = lzma_code(&strm, more ? LZMA_RUN : LZMA_FINISH);
        size_t n = out.size() - strm.avail_out;
        if (n) {
            produced += n;
            if (produced > total)
                Corrupted(OrvFormat("it unpacks to more than the %s bytes it claims", std::to_string(total)));
            CalcCRC32(out.data(), n, crc);
            dest.WriteExact(out.data(), int64_t(n));
            ReportPackProgress(onProgress, int64_t(produced), int64_t(total));
        }
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) Corrupted("its packed data is damaged (" + LzmaErrorText(r) + ")");
    }
    // Nothing may follow the LZMA stream, and the data must be as long as it said.
    if (produced != total)
        Corrupted(OrvFormat("it unpacks to %s bytes, fewer than the %s it claims", std::to_string(produced),
                            std::to_string(total)));
    if (strm.avail_in != 0) Corrupted("bytes follow the end of its packed data");
    if (more) {
        std::vector<uint8_t> rest;
        if (reader.Next(rest) && !rest.empty()) Corrupted("bytes follow the end of its packed data");
    }
    return int32_t(~crc);
}

} // namespace

namespace {

// The packing loop of every entry point. read fills at most n bytes and returns how many it
// gave, 0 at the end; count is the data's size, or -1 when it is known only at the end
// (sizeHint then sizes the encoder and the progress). key: nullptr for no encryption;
// announce sets FlagManifest.
TPackResult PackFrom(const std::function<size_t(uint8_t*, size_t)>& read, int64_t count, int64_t sizeHint,
                     const std::string& sourceName, TPackDest& dest, const TPackSettings& settings,
                     const TPackProgressEvent& onProgress, TKey* keyIn, bool announce) {
    const bool known = count >= 0;
    const int64_t expected = known ? count : std::max<int64_t>(sizeHint, 0);
    TPackResult result;
    result.Crypted = keyIn ? 1 : 0;

    TPackedWriter writer(dest, sourceName);
    const int64_t headerAt = dest.Position();
    uint8_t header[PrefixSize + CryptHeaderSize] = {};
    memcpy(header, PackMagic, 4);
    header[4] = PackVersion;
    header[5] = result.Crypted ? uint8_t(FlagEncrypted | (announce ? FlagManifest : 0)) : 0;
    PutLE64(header + 8, uint64_t(known ? count : 0));
    size_t headerSize = PrefixSize;
    if (result.Crypted) {
        TKey& key = *keyIn;
        uint8_t* c = header + PrefixSize;
        memcpy(c, key.Salt, SaltSize);
        PutLE32(c + SaltSize, key.OpsLimit);
        PutLE32(c + SaltSize + 4, key.MemKiB);
        Verifier(key, c + SaltSize + 8);
        headerSize += CryptHeaderSize;
        writer.StartEncryption(key, header, PrefixSize + CryptHeaderSize,
                               c + SaltSize + 8 + VerifierSize);
        sodium_memzero(key.Key, KeySize);
        if (!known) writer.HoldChunks(HoldLimit);
    }
    writer.Raw(header, headerSize);

    lzma_stream strm = LZMA_STREAM_INIT;
    TLzmaGuard guard{&strm};
    InitEncoder(strm, settings, expected);

    // Small files get small buffers: a backup may hold thousands of them.
    const size_t block = size_t(std::clamp<int64_t>(known ? count : int64_t(IoBlock), 4096, IoBlock));
    std::vector<uint8_t> in(block), out(block);
    uint32_t crc = 0xFFFFFFFFu;
    int64_t done = 0;
    bool end = known && count == 0;
    ReportPackProgress(onProgress, 0, expected);
    for (;;) {
        if (strm.avail_in == 0 && !end) {
            size_t want = known ? size_t(std::min<int64_t>(int64_t(block), count - done)) : block;
            size_t n = read(in.data(), want);
            if (n > want) n = want;
            if (n == 0 && known) throw EOrvError(OrvFormat(msg::UnexpectedEof, sourceName));
            CalcCRC32(in.data(), n, crc);
            done += int64_t(n);
            strm.next_in = in.data();
            strm.avail_in = n;
            end = known ? done == count : n == 0;
            ReportPackProgress(onProgress, done, std::max(expected, done));
        }
        strm.next_out = out.data();
        strm.avail_out = out.size();
        lzma_ret r = lzma_code(&strm, (end && strm.avail_in == 0) ? LZMA_FINISH : LZMA_RUN);
        if (size_t n = out.size() - strm.avail_out) writer.Data(out.data(), n);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) throw EOrvError(OrvFormat(msg::PackingFailed, sourceName, LzmaErrorText(r)));
    }
    if (!known) {
        // The size goes into the header now; encrypted, the header is also the first
        // chunk's additional data, which is why those chunks were held back.
        PutLE64(header + 8, uint64_t(done));
        writer.SetAdditionalData(header, headerSize);
        const int64_t at = dest.Position();
        dest.SetPosition(headerAt);
        dest.WriteExact(header, PrefixSize);
        dest.SetPosition(at);
    }
    writer.Finish();
    result.SourceSize = int32_t(std::min<int64_t>(done, INT32_MAX));
    result.DataCrc = int32_t(~crc);
    result.PackedSize = int32_t(writer.Written());
    return result;
}

// Runs pack with the session's key for password (nullptr when there is none), the key wiped
// afterwards whatever happens; the archive's files announce the record list when they belong
// to a session.
TPackResult PackKeyed(const std::string& password, const std::string& cryptSession,
                      const std::function<TPackResult(TKey*, bool)>& pack) {
    if (password.empty()) return pack(nullptr, false);
    InitSodium();
    TKey key = WriteKeyFor(cryptSession, password);
    try {
        TPackResult r = pack(&key, !cryptSession.empty());
        sodium_memzero(&key, sizeof key);
        return r;
    } catch (...) {
        sodium_memzero(&key, sizeof key);
        throw;
    }
}

} // namespace

TPackResult PackLZMA(TOVFileStream& source, TOVFileStream& dest, int64_t count, const TPackSettings& settings,
                     const TPackProgressEvent& onProgress, const std::string& password,
                     const std::string& cryptSession) {
    if (count < 0) count = 0;
    auto read = [&source](uint8_t* buffer, size_t n) {
        source.ReadExact(buffer, int64_t(n));
        return n;
    };
    TPackDest to(dest);
    return PackKeyed(password, cryptSession, [&](TKey* key, bool announce) {
        return PackFrom(read, count, count, source.FileName(), to, settings, onProgress, key, announce);
    });
}

TPackResult PackLZMAStream(const TPackSource& source, int64_t sizeHint, const std::string& sourceName,
                           TOVFileStream& dest, const TPackSettings& settings, const TPackProgressEvent& onProgress,
                           const std::string& password, const std::string& cryptSession) {
    TPackDest to(dest);
    return PackKeyed(password, cryptSession, [&](TKey* key, bool announce) {
        return PackFrom(source, -1, sizeHint, sourceName, to, settings, onProgress, key, announce);
    });
}

TPackResult PackLZMAToMemory(const uint8_t* data, size_t size, const std::string& nameForMessages,
                             std::vector<uint8_t>& packed, const TPackSettings& settings, const std::string& password,
                             const std::string& cryptSession, const TPackProgressEvent& onProgress) {
    packed.clear();
    TPackDest to(packed);
    size_t at = 0;
    auto read = [&](uint8_t* buffer, size_t n) {
        n = std::min(n, size - at);
        if (n > 0) memcpy(buffer, data + at, n);
        at += n;
        return n;
    };
    return PackKeyed(password, cryptSession, [&](TKey* key, bool announce) {
        return PackFrom(read, int64_t(size), int64_t(size), nameForMessages, to, settings, onProgress, key, announce);
    });
}

bool PackAheadSuits(const TPackSettings& settings, int64_t count, unsigned encoders) {
    if (count < 0 || count > int64_t(PackAheadLimit) || ThreadCount(settings) < 2) return false;
    lzma_options_lzma opt;
    lzma_filter filters[2];
    lzma_mt mt{};
    // Data larger than one block keeps every processor busy by itself.
    if (EncoderThreadsFor(settings, count, 0, mt, opt, filters) != 0) return false;
    const uint64_t one = lzma_raw_encoder_memusage(filters);
    return one != UINT64_MAX && one * std::max(encoders, 1u) <= EncoderMemoryBudget();
}

bool CryptSessionHasKey(const std::string& cryptSession) {
    std::lock_guard<std::mutex> lock(KeyMutex);
    return !cryptSession.empty() && WriteSessions.count(cryptSession) != 0;
}

TPackResult PackWithSessionKey(TOVFileStream& source, TOVFileStream& dest, int64_t count,
                               const std::string& cryptSession) {
    TKey key;
    {
        std::lock_guard<std::mutex> lock(KeyMutex);
        auto it = WriteSessions.find(cryptSession);
        if (cryptSession.empty() || it == WriteSessions.end()) throw EOrvError(msg::InvalidPassword);
        key = it->second;
    }
    if (count < 0) count = 0;
    auto read = [&source](uint8_t* buffer, size_t n) {
        source.ReadExact(buffer, int64_t(n));
        return n;
    };
    try {
        TPackDest to(dest);
        TPackResult r = PackFrom(read, count, count, source.FileName(), to, constPackSettingsFast, nullptr, &key, true);
        sodium_memzero(&key, sizeof key);
        return r;
    } catch (...) {
        sodium_memzero(&key, sizeof key);
        throw;
    }
}

bool PackedDataAnnouncesManifest(TOVFileStream& source, int64_t packedSize) {
    if (packedSize < PrefixSize) return false;
    const int64_t keep = source.Position();
    uint8_t prefix[PrefixSize];
    source.ReadExact(prefix, PrefixSize);
    source.SetPosition(keep);
    return memcmp(prefix, PackMagic, 4) == 0 && (prefix[5] & FlagManifest) != 0;
}

int32_t UnPackLZMA(TOVFileStream& source, TOVFileStream& dest, int64_t packedSize, bool crypted,
                   int32_t sourceSize, const TPackProgressEvent& onProgress, const std::string& password) {
    return UnpackImpl(source, dest, packedSize, crypted, sourceSize, onProgress, &password, nullptr);
}

int32_t UnPackLZMA(TOVFileStream& source, TOVFileStream& dest, int64_t packedSize, bool crypted,
                   int32_t sourceSize, const TPackProgressEvent& onProgress,
                   const TPasswordRequestEvent& onPasswordRequest) {
    return UnpackImpl(source, dest, packedSize, crypted, sourceSize, onProgress, nullptr, &onPasswordRequest);
}

int32_t UnPackLZMAFromMemory(const uint8_t* packed, size_t packedSize, int32_t sourceSize,
                             std::vector<uint8_t>& out) {
    out.clear();
    if (sourceSize > 0) out.reserve(size_t(sourceSize));
    TMemorySource source(packed, packedSize);
    TMemorySink sink(out);
    const std::string none;
    return UnpackImpl(source, sink, int64_t(packedSize), false, sourceSize, TPackProgressEvent(), &none, nullptr);
}

void ResetCryptSession(const std::string& cryptSession) {
    std::lock_guard<std::mutex> lock(KeyMutex);
    auto it = WriteSessions.find(cryptSession);
    if (it != WriteSessions.end()) {
        sodium_memzero(&it->second, sizeof(TKey));
        WriteSessions.erase(it);
    }
}

int64_t PackKeyDerivationCount() { return DerivationCount.load(); }

uint32_t PackEncoderThreads(const TPackSettings& settings, int64_t count, uint64_t budget, uint64_t* memory) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    lzma_mt mt{};
    uint32_t threads = EncoderThreadsFor(settings, count, budget, mt, opt, filters);
    if (memory) *memory = threads ? lzma_stream_encoder_mt_memusage(&mt) : lzma_raw_encoder_memusage(filters);
    return threads;
}

uint64_t PackEncoderMemoryBudget() { return EncoderMemoryBudget(); }

size_t SetPackHoldLimit(size_t bytes) { return HoldLimit.exchange(bytes); }

int64_t PackHeldChunksWritten() { return SpilledChunks.load(); }

void SetPackKeyCost(uint32_t opsLimit, uint32_t memKiB) {
    WriteOpsLimit = std::clamp<uint32_t>(opsLimit, 1, MaxOpsLimit);
    WriteMemKiB = std::clamp<uint32_t>(memKiB, MinMemKiB, MaxMemKiB);
}

void ClearPackKeyCache() {
    std::lock_guard<std::mutex> lock(KeyMutex);
    for (auto& k : KeyCache) sodium_memzero(&k, sizeof k);
    KeyCache.clear();
    for (auto& [name, k] : WriteSessions) sodium_memzero(&k, sizeof k);
    WriteSessions.clear();
}
