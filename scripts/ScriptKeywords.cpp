/*
 * Maps script keywords to small numbers and back by their position in fixed lists. One lookup
 * helper serves the StrTo... converters, a second one the ...ToStr converters, and the same lists
 * go to CheckParamValue, so checking and converting cannot disagree. Each list is built on the
 * first call and lives until the program ends, so the references stay valid.
 */
#include "scripts/ScriptKeywords.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"

namespace {

// Compares exactly, so "Fast" is not found where "fast" is. The index fits in a byte because the
// lists hold only a few entries.
uint8_t IndexOf(const std::vector<std::string>& list, const std::string& keyword,
                const char* errorTemplate) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == keyword) return uint8_t(i);
    throw EOrvError(OrvFormat(errorTemplate, keyword));
}

std::string KeywordAt(const std::vector<std::string>& list, uint8_t ordinal, const char* error) {
    // The ordinal may come from outside the enumeration, so it is checked before indexing.
    if (ordinal >= list.size()) throw EOrvError(error);
    return list[ordinal];
}

} // namespace

const std::vector<std::string>& FileTypeKeywords() {
    // Position is the value: "ignore" converts to 3. A keyword inserted before others would
    // renumber them.
    static const std::vector<std::string> k{"file", "qdb", "qmt", "ignore", "verqdb", "verqmt"};
    return k;
}

const std::vector<std::string>& HeaderTypeKeywords() {
    static const std::vector<std::string> k{"file", "qdb", "qmt"};
    return k;
}

const std::vector<std::string>& PackLevelKeywords() {
    static const std::vector<std::string> k{"fast", "normal", "max", "ultra", "dev"};
    return k;
}

const std::vector<std::string>& CryptPasswordTypeKeywords() {
    static const std::vector<std::string> k{"no", "here", "ask"};
    return k;
}

const std::vector<std::string>& YesNoKeywords() {
    // No converter uses this list; ReadBool compares with "yes" itself.
    static const std::vector<std::string> k{"yes", "no"};
    return k;
}

uint8_t StrToFileType(const std::string& keyword) {
    return IndexOf(FileTypeKeywords(), keyword, msg::WrongFileType);
}

uint8_t StrToHeaderType(const std::string& keyword) {
    return IndexOf(HeaderTypeKeywords(), keyword, msg::WrongHeaderType);
}

uint8_t StrToPackLevel(const std::string& keyword) {
    return IndexOf(PackLevelKeywords(), keyword, msg::UnknownPackLevelValue);
}

uint8_t StrToCryptPasswordType(const std::string& keyword) {
    return IndexOf(CryptPasswordTypeKeywords(), keyword, msg::WrongCryptPasswordType);
}

std::string FileTypeToStr(uint8_t fileType) {
    return KeywordAt(FileTypeKeywords(), fileType, msg::UnknownFileTypeOrdinal);
}

std::string HeaderTypeToStr(uint8_t headerType) {
    return KeywordAt(HeaderTypeKeywords(), headerType, msg::UnknownHeaderTypeOrdinal);
}

std::string PackLevelToStr(uint8_t packLevel) {
    return KeywordAt(PackLevelKeywords(), packLevel, msg::UnknownPackLevelOrdinal);
}
