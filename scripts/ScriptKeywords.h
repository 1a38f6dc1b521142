#pragma once

#include "archive/TScriptTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// Text forms of the script keyword enumerations. The StrTo... converters take a keyword
// that is already lower-cased; a value outside the list raises EOrvError. The readers check
// every present key first, so these messages are only guards.

uint8_t StrToFileType(const std::string& keyword);
uint8_t StrToHeaderType(const std::string& keyword);
uint8_t StrToPackLevel(const std::string& keyword);
uint8_t StrToCryptPasswordType(const std::string& keyword);

std::string FileTypeToStr(uint8_t fileType);
std::string HeaderTypeToStr(uint8_t headerType);
std::string PackLevelToStr(uint8_t packLevel);

// The keyword lists in ordinal order, as CheckParamValue takes them.
const std::vector<std::string>& FileTypeKeywords();
const std::vector<std::string>& HeaderTypeKeywords();
const std::vector<std::string>& PackLevelKeywords();
const std::vector<std::string>& CryptPasswordTypeKeywords();
const std::vector<std::string>& YesNoKeywords();
