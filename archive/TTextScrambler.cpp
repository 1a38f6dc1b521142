#include "archive/TTextScrambler.h"

#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"

#include <mutex>
#include <optional>

namespace {
// The built-in key's table: taken from the last byte to the first, zero bytes skipped.
constexpr unsigned char KeyTable[8] = {'k', 'e', 'e', 'S', 0, 'v', 'r', 'O'};
// Keys longer than this are cut (the format's key is "a text of up to 8 characters").
constexpr size_t MaxKeyLength = 8;

std::mutex KeyMutex;
std::optional<std::string> CachedKey;

std::string Scramble(const std::string& key, const std::string& text) {
    if (key.empty()) return text;
    std::string out(text);
    // (Every name of an archive goes through here on each walk over its records: the key's
    // place is counted on, not divided out for each byte.)
    for (size_t i = 0, k = 0; i < out.size(); ++i) {
        out[i] = char(uint8_t(out[i]) ^ uint8_t(key[k]));
        if (++k == key.size()) k = 0;
    }
    return out;
}
} // namespace

std::string XorEncode(const std::string& key, const std::string& text) { return Scramble(key, text); }
std::string XorDecode(const std::string& key, const std::string& text) { return Scramble(key, text); }

std::string DefaultArchiveTextKey() {
    std::string key;
    for (int i = 7; i >= 0; --i)
        if (KeyTable[i] != 0) key += char(KeyTable[i]);
    return key;
}

const std::string& ArchiveTextKey() {
    std::lock_guard<std::mutex> lock(KeyMutex);
    if (!CachedKey) {
        TIniFile ini;
        ini.LoadFromFile(SettingsFilePath());
        std::string key = ini.ReadString("main", "textkey", DefaultArchiveTextKey());
        if (key.empty()) key = DefaultArchiveTextKey();
        if (key.size() > MaxKeyLength) key.resize(MaxKeyLength);
        CachedKey = key;
    }
    return *CachedKey;
}

void ResetArchiveTextKey() {
    std::lock_guard<std::mutex> lock(KeyMutex);
    CachedKey.reset();
}
