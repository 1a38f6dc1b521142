/*
 * Keeps an INI text in two forms: the text itself and the sections and entries parsed from it.
 * Lookups go through the parsed sections, while writes edit the text in place through EditText and
 * then parse it again, so the two forms agree after a write. Loading replaces both forms, and
 * saving writes out the text. EditText repeats the line rules of Parse on byte offsets, so a
 * change to the syntax in one must be made in the other. The free functions at the top trim, fold
 * case and read numbers.
 */
#include "platform/TIniFile.h"

#include "platform/TPlatform.h"

#include <cerrno>
#include <sys/stat.h>
#include <fstream>
#include <sstream>

// Folds only A to Z, whatever the locale; the bytes of other UTF-8 letters pass through unchanged,
// so "Ä" and "ä" stay different names in SameText as well.
std::string LowerCase(const std::string& s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Drops every byte up to the blank at both ends, control characters included. The unsigned cast
// keeps UTF-8 bytes, which are negative where char is signed, from counting as blanks. Text of
// blanks alone gives an empty string.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (unsigned char)s[b] <= ' ') ++b;
    while (e > b && (unsigned char)s[e - 1] <= ' ') --e;
    return s.substr(b, e - b);
}

std::optional<int64_t> ParseDecimal(const std::string& text) {
    std::string t = Trim(text);
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i >= t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // Only digits are left after the sign, so ParseInteger cannot take its hexadecimal branch
    // here; it adds the range check, and "010" reads as 10.
    return ParseInteger(t);
}

std::optional<int64_t> ParseInteger(const std::string& text) {
    std::string t = Trim(text);
    if (t.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    int base = 10;
    if (t.compare(i, 1, "$") == 0) {
        base = 16;
        i += 1;
    } else if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Checked before the step so that a long run of digits cannot wrap round.
        const uint64_t limit = uint64_t(INT64_MAX) + (neg ? 1 : 0);
        // Reading 9223372036854775808, v is 922337203685477580 at the last digit, above
        // (9223372036854775807 - 8) / 10 = 922337203685477579, so it is refused; with a minus the
        // limit is one higher and it passes.
        if (v > (limit - uint64_t(d)) / uint64_t(base)) return std::nullopt;
        v = v * uint64_t(base) + uint64_t(d);
    }
    // Negated as unsigned: for the lowest value v is 2 to the power of 63, which int64_t cannot
    // hold as a positive number.
    return neg ? int64_t(0 - v) : int64_t(v);
}

TIniFile TIniFile::Parse(const std::string& text) {
    TIniFile ini;
    ini.FText = text;
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
    // Points at the last section in FSections. A push_back may move the sections, so it is set
    // again right after each one.
    TSection* current = nullptr;
    size_t pos = 0;
    // Text ending in a line break gives one more, empty line, which is skipped; size + 1 is the
    // value that ends the loop.
    while (pos <= all.size()) {
        size_t end = all.find_first_of("\r\n", pos);
        std::string line(all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) pos = all.size() + 1;
        else pos = (all[end] == '\r' && end + 1 < all.size() && all[end + 1] == '\n') ? end + 2 : end + 1;

        std::string t = Trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            if (close == std::string::npos) continue;
            ini.FSections.push_back({Trim(t.substr(1, close - 1)), {}});
            current = &ini.FSections.back();
            continue;
        }
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c"; a key line
        // before the first header has no section and is dropped.
        size_t eq = t.find('=');
        if (eq == std::string::npos || current == nullptr) continue;
        std::string key = Trim(t.substr(0, eq));
        std::string value = Trim(t.substr(eq + 1));
        // One matching pair comes off after the trim, so blanks inside the quotes survive; a quote
        // character on its own is below the size of 2 and stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key.empty()) continue;
        current->Entries.push_back({key, value});
    }
    return ini;
}

bool TIniFile::LoadFromFile(const std::string& path) {
    // Cleared first, so a failed load leaves an empty object and not the former settings.
    FSections.clear();
    FText.clear();
    // Only a regular file is read: a pipe would make the read wait for ever.
    if (!Platform().FileExists(path)) {
        Platform().SetLastError(Platform().DirectoryExists(path)         ? EISDIR
                                : Platform().GetAttributes(path) >= 0 ? ErrorNotRegularFile
                                                                       : ENOENT);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    *this = Parse(ss.str());
    return true;
}

std::string TIniFile::ToText() const { return FText; }

namespace {

// One line of a text: where its content starts and ends, and where the next line starts.
struct TLine {
    size_t Begin, End, Next;
};

// The lines as Parse splits them (CR LF, CR or LF; the byte-order mark is no content).
std::vector<TLine> LinesOf(const std::string& text) {
    std::vector<TLine> lines;
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Unlike Parse, this yields no empty line after a final line break, so an empty text or a bare
    // byte-order mark has no lines at all.
    while (pos < text.size()) {
        const size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back({pos, text.size(), text.size()});
            break;
        }
        const size_t next = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? end + 2 : end + 1;
        lines.push_back({pos, end, next});
        pos = next;
    }
    return lines;
}

bool EndsWithLineBreak(const std::string& text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

bool Quoted(const std::string& value) {
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

// The value as it must stand in the file to read back as written (see the class).
std::string StoredValue(std::string value, char oldQuote) {
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    const bool needs = Quoted(value) || (!value.empty() && ((unsigned char)value.front() <= ' ' ||
                                                             (unsigned char)value.back() <= ' '));
    // An old quote is kept even when the value does not need it. A value that is itself "a" with
    // its quotes is stored as ""a"" and loses just the outer pair on reading.
    if (!oldQuote && !needs) return value;
    const char quote = oldQuote ? oldQuote : '"';
    return quote + value + quote;
}

} // namespace

// Walks the lines once: the matching key line is rewritten or erased in place, else a write adds
// the missing header or key line at insertAt.
void TIniFile::EditText(const std::string& section, const std::string& key, const std::string* value) {
    const std::vector<TLine> lines = LinesOf(FText);
    const std::string eol = FText.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string s = Trim(section), k = Trim(key);
    bool inSection = false, found = false;
    size_t insertAt = 0; // after the header or the last key line of the section
    for (const TLine& l : lines) {
        const std::string line = FText.substr(l.Begin, l.End - l.Begin);
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            const size_t close = t.find(']');
            if (close == std::string::npos) continue; // no header, and no key either
            if (found) break;                         // only the first equal section counts
            inSection = SameText(Trim(t.substr(1, close - 1)), s);
            if (inSection) {
                found = true;
                insertAt = l.Next;
            }
            continue;
        }
        const size_t eq = t.find('=');
        if (!inSection || eq == std::string::npos) continue;
        // Moves on with each key line, so a new key lands after the section's last key and before
        // comments or blank lines that follow it.
        insertAt = l.Next;
        if (k.empty() || !SameText(Trim(t.substr(0, eq)), k)) continue;
        if (!value) {
            FText.erase(l.Begin, l.Next - l.Begin);
            return;
        }
        // Everything up to the "=" and the blanks after it stays.
        const size_t lineEq = line.find('=');
        size_t start = lineEq + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        const std::string old = Trim(line.substr(lineEq + 1));
        // For the line Size = "10" and the value 12 this gives Size = "12"; the replaced range
        // stops at l.End, so the line break stays.
        FText.replace(l.Begin + start, l.End - (l.Begin + start), StoredValue(*value, Quoted(old) ? old.front() : 0));
        return;
    }
    if (!value) return;
    if (!found) {
        if (!LinesOf(FText).empty()) {
            if (!EndsWithLineBreak(FText)) FText += eol;
            FText += eol; // a blank line between sections
        }
        FText += "[" + s + "]" + eol;
        insertAt = FText.size();
    }
    if (k.empty()) return;
    std::string add = k + "=" + StoredValue(*value, 0) + eol;
    // The section's last line may be the file's last line, without a line end.
    if (insertAt == FText.size() && !EndsWithLineBreak(FText) && !LinesOf(FText).empty()) add = eol + add;
    FText.insert(insertAt, add);
}

bool TIniFile::SaveToFile(const std::string& given) const {
    TPlatform& p = Platform();
    // A settings file kept elsewhere behind a link stays there and stays a link.
    std::string path = p.IsSymbolicLink(given) ? p.ResolveLinks(given) : given;
    if (path.empty()) path = given;
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    // Empty for a bare name and for a file directly under the root; then no folder is made or
    // synced.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (!dir.empty() && !p.ForceDirectories(dir)) return false;
    // In the same folder as the target, so the move at the end is a rename within one folder.
    std::string tmp = path + ".tmp";
    int h = p.OpenFile(tmp, fmCreate);
    if (h < 0) return false;
    // Settings may hold what others must not read: the new file gets the old one's mode.
    if (existed) ::chmod(tmp.c_str(), old.st_mode & 07777);
    std::string text = ToText();
    // A short write counts as a failure. The data is synced before the rename, so that after a
    // crash the name does not lead to a half-written file.
    bool ok = p.WriteFile(h, text.data(), int64_t(text.size())) == int64_t(text.size()) && p.SyncFile(h);
    int err = p.LastError();
    p.CloseFile(h);
    if (ok) {
        ok = p.MoveFile(tmp, path);
        err = p.LastError();
    }
    if (!ok) {
        p.DeleteFile(tmp);
        p.SetLastError(err);
        return false;
    }
    if (!dir.empty()) p.SyncDirectory(dir);
    return true;
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& name) const {
    std::string n = Trim(name);
    for (const auto& s : FSections)
        if (SameText(s.Name, n)) return &s;
    return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(const std::string& name) {
    return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(name));
}

bool TIniFile::SectionExists(const std::string& section) const { return FindSection(section) != nullptr; }

std::vector<std::string> TIniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const auto& s : FSections) names.push_back(s.Name);
    return names;
}

std::vector<std::string> TIniFile::KeyNames(const std::string& section) const {
    std::vector<std::string> names;
    if (const TSection* s = FindSection(section))
        for (const auto& e : s->Entries) names.push_back(e.Key);
    return names;
}

std::optional<std::string> TIniFile::Value(const std::string& section, const std::string& key) const {
    const TSection* s = FindSection(section);
    if (!s) return std::nullopt;
    std::string k = Trim(key);
    for (const auto& e : s->Entries)
        if (SameText(e.Key, k)) return e.Value;
    return std::nullopt;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return Value(section, key).has_value();
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    auto v = Value(section, key);
    return v ? *v : def;
}

int64_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int64_t def) const {
    auto v = Value(section, key);
    if (!v) return def;
    auto n = ParseInteger(*v);
    return n ? *n : def;
}

void TIniFile::AddSection(const std::string& section) {
    if (FindSection(section)) return;
    const std::string none;
    // A pointer to an empty string, since null would ask for a deletion; the empty key stops
    // EditText after the header.
    EditText(section, none, &none);
    // Replaces the whole vector, so pointers into the old sections are void after a write.
    FSections = Parse(FText).FSections;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    EditText(section, key, &value);
    FSections = Parse(FText).FSections;
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    TSection* s = FindSection(section);
    if (!s) return false;
    std::string k = Trim(key);
    for (const auto& e : s->Entries)
        if (SameText(e.Key, k)) {
            EditText(section, key, nullptr);
            FSections = Parse(FText).FSections;
            // s and e dangle after the new parse, so the loop must end here.
            return true;
        }
    return false;
}
