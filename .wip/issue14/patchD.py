def sub(p, old, new, count=1):
    s=open(p).read(); assert old in s, (p, old[:70]); s=s.replace(old,new,count); open(p,'w').write(s)

sub('platform/TIniFile.h', """// (backslashes and "%" included). The first of two equal sections or keys wins when
// reading. Lines that are neither a section, a key nor a comment are ignored. Reads CRLF
// or LF and an optional UTF-8 byte-order mark; writes LF.""", """// (backslashes and "%" included). The first of two equal sections or keys wins when
// reading. Lines that are neither a section, a key nor a comment are ignored. Reads CRLF
// or LF and an optional UTF-8 byte-order mark. A write changes only the line of the value
// it writes (or adds one): comments, unknown lines, the byte-order mark, the line ends and
// quotes around the value are kept; new lines take the file's line end (LF for a new file).""")
sub('platform/TIniFile.h', """    std::vector<TSection> FSections;
};""", """    std::vector<TSection> FSections;
    std::string FText; // the text as read, with every write applied
};""")
sub('platform/TIniFile.cpp', """TIniFile TIniFile::Parse(const std::string& text) {
    TIniFile ini;""", """TIniFile TIniFile::Parse(const std::string& text) {
    TIniFile ini;
    ini.FText = text;""")
sub('platform/TIniFile.cpp', """std::string TIniFile::ToText() const {
    std::string out;
    for (const auto& s : FSections) {
        if (!out.empty()) out += "\\n";
        out += "[" + s.Name + "]\\n";
        for (const auto& e : s.Entries) out += e.Key + "=" + e.Value + "\\n";
    }
    return out;
}""", """std::string TIniFile::ToText() const { return FText; }

namespace {

// One line of the text: where it starts, its content, and where the next one starts.
struct TLine {
    size_t Begin, End, Next;
};

std::vector<TLine> LinesOf(const std::string& text) {
    std::vector<TLine> lines;
    size_t pos = text.compare(0, 3, "\\xEF\\xBB\\xBF") == 0 ? 3 : 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\\r\\n", pos);
        if (end == std::string::npos) {
            lines.push_back({pos, text.size(), text.size()});
            break;
        }
        size_t next = (text[end] == '\\r' && end + 1 < text.size() && text[end + 1] == '\\n') ? end + 2 : end + 1;
        lines.push_back({pos, end, next});
        pos = next;
    }
    return lines;
}

std::string LineEndOf(const std::string& text) {
    return text.find("\\r\\n") != std::string::npos ? "\\r\\n" : "\\n";
}

// The section name of a header line, or nullopt for any other line.
std::optional<std::string> HeaderName(const std::string& line) {
    std::string t = Trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// A value as it must stand in the file to read back exactly: quoted when blanks at its
// ends or quotes around it would otherwise be lost, or when the old value was quoted.
// Line breaks cannot be stored in a line and become blanks, so that no value can add
// lines (keys or sections) to the file.
std::string StoredValue(std::string value, char oldQuote) {
    for (char& c : value)
        if (c == '\\r' || c == '\\n') c = ' ';
    bool needs = !value.empty() && ((unsigned char)value.front() <= ' ' || (unsigned char)value.back() <= ' ');
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\\'') && value.back() == value.front())
        needs = true;
    char quote = oldQuote ? oldQuote : '"';
    if (oldQuote || needs) return quote + value + quote;
    return value;
}

} // namespace

// Applies a write to the text: the value's line is replaced in place, a new key goes after
// the last key of its section, a new section to the end; every other byte stays.
void TIniFile::EditText(const std::string& section, const std::string& key, const std::string* value) {
    const std::vector<TLine> lines = LinesOf(FText);
    const std::string eol = LineEndOf(FText);
    const std::string s = Trim(section), k = Trim(key);
    bool inSection = false, found = false;
    size_t sectionEnd = 0; // where a new key of the section goes
    for (const TLine& l : lines) {
        std::string line = FText.substr(l.Begin, l.End - l.Begin);
        if (auto name = HeaderName(line)) {
            if (found) break;
            inSection = SameText(*name, s);
            if (inSection) {
                found = true;
                sectionEnd = l.Next;
            }
            continue;
        }
        if (!inSection) continue;
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        sectionEnd = l.Next;
        if (k.empty() || !SameText(Trim(t.substr(0, eq)), k)) continue;
        if (!value) {
            FText.erase(l.Begin, l.Next - l.Begin);
            return;
        }
        // Keep everything up to and including "=" and the blanks after it.
        size_t lineEq = line.find('=');
        size_t valueStart = lineEq + 1;
        while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\\t')) ++valueStart;
        std::string old = Trim(line.substr(lineEq + 1));
        char oldQuote = 0;
        if (old.size() >= 2 && (old.front() == '"' || old.front() == '\\'') && old.back() == old.front())
            oldQuote = old.front();
        FText.replace(l.Begin + valueStart, l.End - (l.Begin + valueStart), StoredValue(*value, oldQuote));
        return;
    }
    if (!value && !k.empty()) return;
    std::string add;
    if (!found) {
        if (!FText.empty() && FText.back() != '\\n' && FText.back() != '\\r') FText += eol;
        if (!LinesOf(FText).empty()) FText += eol;
        FText += "[" + s + "]" + eol;
        sectionEnd = FText.size();
    }
    if (k.empty()) return;
    add = k + "=" + StoredValue(*value, 0) + eol;
    if (sectionEnd > 0 && sectionEnd == FText.size() && FText.back() != '\\n' && FText.back() != '\\r')
        add = eol + add;
    FText.insert(sectionEnd, add);
}""")
sub('platform/TIniFile.cpp', """void TIniFile::AddSection(const std::string& section) {
    if (!FindSection(section)) FSections.push_back({Trim(section), {}});
}""", """void TIniFile::AddSection(const std::string& section) {
    if (FindSection(section)) return;
    FSections.push_back({Trim(section), {}});
    const std::string none;
    EditText(section, none, &none);
}""")
sub('platform/TIniFile.cpp', """    AddSection(section);
    TSection* s = FindSection(section);
    std::string k = Trim(key);
    for (auto& e : s->Entries)
        if (SameText(e.Key, k)) {
            e.Value = value;
            return;
        }
    s->Entries.push_back({k, value});
}""", """    AddSection(section);
    EditText(section, key, &value);
    // The entries are what the edited text reads as, so a read after a write gives what
    // the file will give.
    FSections = Parse(FText).FSections;
}""")
sub('platform/TIniFile.cpp', """    for (auto it = s->Entries.begin(); it != s->Entries.end(); ++it)
        if (SameText(it->Key, k)) {
            s->Entries.erase(it);
            return true;
        }
    return false;""", """    for (auto it = s->Entries.begin(); it != s->Entries.end(); ++it)
        if (SameText(it->Key, k)) {
            EditText(section, key, nullptr);
            FSections = Parse(FText).FSections;
            return true;
        }
    return false;""")
sub('platform/TIniFile.h', """    const TSection* FindSection(const std::string& name) const;""", """    const TSection* FindSection(const std::string& name) const;
    // value null: delete the key; key empty: only make sure the section exists.
    void EditText(const std::string& section, const std::string& key, const std::string* value);""")
sub('platform/TIniFile.cpp', """bool TIniFile::LoadFromFile(const std::string& path) {
    FSections.clear();""", """bool TIniFile::LoadFromFile(const std::string& path) {
    FSections.clear();
    FText.clear();""")
# ---- item 11: a failed settings write names the store and the reason
sub('platform/TPlatform.h', """    // ---- settings store ("registry" of the current user) ------------------------------""",
"""    // ---- settings store ("registry" of the current user) ------------------------------
    // Where the settings store lives, for messages (Linux: the INI file's path).
    virtual std::string RegistryLocation() const = 0;""")
sub('platform/TFaultPlatform.h', """    bool IsLink(const std::string& path) const override { return FInner.IsLink(path); }""",
"""    bool IsLink(const std::string& path) const override { return FInner.IsLink(path); }
    std::string RegistryLocation() const override { return FInner.RegistryLocation(); }""")
sub('platform/TLinuxPlatform.h', """    // The settings-store file in force.
    std::string RegistryFile() const;""", """    // The settings-store file in force.
    std::string RegistryFile() const;
    std::string RegistryLocation() const override { return RegistryFile(); }""")
sub('core/Messages.h', """inline constexpr const char* CannotTakeLock""", """inline constexpr const char* ErrorWritingSettings = "Error writing the settings store %s. %s";
inline constexpr const char* CannotTakeLock""")
sub('core/TInstallState.cpp', """void Check(bool ok) {
    if (!ok) throw EOrvError(SystemErrorText(Platform().LastError()));
}""", """void Check(bool ok) {
    if (!ok)
        throw EOrvError(OrvFormat(msg::ErrorWritingSettings, Platform().RegistryLocation(),
                                  SystemErrorText(Platform().LastError())));
}""")
sub('core/TInstallState.cpp', """    if (!p.RegKeyExists(AutobackupKey) && !p.RegCreateKey(AutobackupKey)) KeyNotFound();""",
"""    if (!p.RegKeyExists(AutobackupKey)) Check(p.RegCreateKey(AutobackupKey));""")
sub('core/TInstallState.cpp', """    if (!p.RegWriteString(AutobackupKey, "LastOperation", std::to_string(value))) KeyNotFound();""",
"""    Check(p.RegWriteString(AutobackupKey, "LastOperation", std::to_string(value)));""")
