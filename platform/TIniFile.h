#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// INI text with the profile semantics the scripts and settings were written for:
// section and key names are compared without regard to case, values and names are
// trimmed, sections keep the order of the file, and section names are kept as written
// (backslashes and "%" included). The first of two equal sections or keys wins when
// reading. Lines that are neither a section, a key nor a comment are ignored. Reads CRLF
// or LF and an optional UTF-8 byte-order mark.
//
// Writes edit the text as read: a write changes only the value it writes (or adds one
// line for a new key, a header for a new section), so comments, lines it does not
// understand, the byte-order mark, the line ends and the quotes around other values stay
// byte for byte. Added lines take the file's line end (CRLF when it has any, else LF). A
// value is quoted when its old value was, or when reading it back would otherwise lose
// blanks at its ends or quotes around it; a line break in a value becomes a blank, so a
// value can never add lines (keys, sections) to the file.
class TIniFile {
public:
    struct TEntry {
        std::string Key;
        std::string Value;
    };
    struct TSection {
        std::string Name;
        std::vector<TEntry> Entries;
    };

    TIniFile() = default;

    static TIniFile Parse(const std::string& text);
    // False when the file cannot be read (a missing file reads as empty but gives false).
    bool LoadFromFile(const std::string& path);
    // Writes atomically: temporary file, sync, rename, sync of the folder. Through a link
    // the file it leads to is replaced; the file keeps its permissions.
    bool SaveToFile(const std::string& path) const;
    std::string ToText() const;

    bool SectionExists(const std::string& section) const;
    std::vector<std::string> SectionNames() const;
    std::vector<std::string> KeyNames(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::optional<std::string> Value(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    // Decimal integer (a leading "0x" or "$" reads hex); the default when missing or bad.
    int64_t ReadInteger(const std::string& section, const std::string& key, int64_t def) const;

    void AddSection(const std::string& section);
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool DeleteKey(const std::string& section, const std::string& key);
    const std::vector<TSection>& Sections() const { return FSections; }

private:
    const TSection* FindSection(const std::string& name) const;
    TSection* FindSection(const std::string& name);
    // Applies a write to FText. value null: delete the key; key empty: only make sure the
    // section exists.
    void EditText(const std::string& section, const std::string& key, const std::string* value);

    std::vector<TSection> FSections; // what FText reads as
    std::string FText;               // the text as read, with every write applied
};

// ASCII lower-case and case-insensitive equality, as names and keywords are compared.
std::string LowerCase(const std::string& s);
bool SameText(const std::string& a, const std::string& b);
std::string Trim(const std::string& s);
// Decimal or hexadecimal ("$1F", "0x1F") as settings files may hold it; nullopt when it is
// not a number or does not fit 64 bits.
std::optional<int64_t> ParseInteger(const std::string& text);
// Only an optionally signed run of decimal digits (blanks around it allowed) that fits 64
// bits; numbers typed on a command line are read this way.
std::optional<int64_t> ParseDecimal(const std::string& text);
