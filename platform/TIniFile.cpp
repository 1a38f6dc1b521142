#include "platform/TIniFile.h"

#include "platform/TPlatform.h"

#include <cerrno>
#include <fstream>
#include <sstream>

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
        if (v > (limit - uint64_t(d)) / uint64_t(base)) return std::nullopt;
        v = v * uint64_t(base) + uint64_t(d);
    }
    return neg ? int64_t(0 - v) : int64_t(v);
}

TIniFile TIniFile::Parse(const std::string& text) {
    TIniFile ini;
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
    TSection* current = nullptr;
    size_t pos = 0;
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
        size_t eq = t.find('=');
        if (eq == std::string::npos || current == nullptr) continue;
        std::string key = Trim(t.substr(0, eq));
        std::string value = Trim(t.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key.empty()) continue;
        current->Entries.push_back({key, value});
    }
    return ini;
}

bool TIniFile::LoadFromFile(const std::string& path) {
    FSections.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    *this = Parse(ss.str());
    return true;
}

std::string TIniFile::ToText() const {
    std::string out;
    for (const auto& s : FSections) {
        if (!out.empty()) out += "\n";
        out += "[" + s.Name + "]\n";
        for (const auto& e : s.Entries) out += e.Key + "=" + e.Value + "\n";
    }
    return out;
}

bool TIniFile::SaveToFile(const std::string& path) const {
    TPlatform& p = Platform();
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (!dir.empty() && !p.ForceDirectories(dir)) return false;
    std::string tmp = path + ".tmp";
    int h = p.OpenFile(tmp, fmCreate);
    if (h < 0) return false;
    std::string text = ToText();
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
    if (!FindSection(section)) FSections.push_back({Trim(section), {}});
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    AddSection(section);
    TSection* s = FindSection(section);
    std::string k = Trim(key);
    for (auto& e : s->Entries)
        if (SameText(e.Key, k)) {
            e.Value = value;
            return;
        }
    s->Entries.push_back({k, value});
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    TSection* s = FindSection(section);
    if (!s) return false;
    std::string k = Trim(key);
    for (auto it = s->Entries.begin(); it != s->Entries.end(); ++it)
        if (SameText(it->Key, k)) {
            s->Entries.erase(it);
            return true;
        }
    return false;
}
