#pragma once

#include <string>

// Scrambling of archive texts (spec Part 3.2, "Text scrambling"). XorEncode and XorDecode
// are inverse for the same key; the stored length equals the text's length.
std::string XorEncode(const std::string& key, const std::string& text);
std::string XorDecode(const std::string& key, const std::string& text);

// The format key: "textkey" of section "main" of orvndbm.ini, whose default is the
// built-in key (built from an 8-byte table, last byte first, zero bytes skipped). Read
// once per process and cached; an empty setting means the default.
const std::string& ArchiveTextKey();
// The built-in default key.
std::string DefaultArchiveTextKey();
// Forgets the cached key so the next call reads the setting again (tests).
void ResetArchiveTextKey();
