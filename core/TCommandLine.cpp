/*
 * Keeps the parameters as plain texts and answers each question by scanning the list anew; nothing
 * is parsed in advance. Switch names are compared through SameText, except where FindSwitchIndex
 * is told to heed case. The free lookup functions share one process-wide instance, which has no
 * parameters until SetCmdLine fills it, so that call must come before any lookup that matters.
 */
#include "core/TCommandLine.h"

#include "platform/TIniFile.h"

#include <climits>

TCommandLine::TCommandLine(int argc, const char* const* argv) {
    // A null entry becomes an empty text, because building a std::string from a null pointer is
    // undefined; the other parameters keep their positions.
    for (int i = 0; i < argc; ++i) FParams.emplace_back(argv[i] ? argv[i] : "");
}

std::string TCommandLine::Param(int i) const {
    return (i >= 0 && i < int(FParams.size())) ? FParams[size_t(i)] : std::string();
}

std::string TCommandLine::Text() const {
    std::string t;
    for (size_t i = 0; i < FParams.size(); ++i) {
        if (i) t += ' ';
        const std::string& p = FParams[i];
        if (p.empty() || p.find(' ') != std::string::npos) t += "\"" + p + "\"";
        else t += p;
    }
    return t;
}

bool IsValueSwitch(const std::string& name) {
    for (const char* s : {"bfn", "delc", "deld", "delw", "delm", "old_rev", "old_dbrev", "restoreold",
                          "defbkpdir", "new_rev"})
        if (SameText(name, s)) return true;
    return false;
}

bool IsKnownSwitch(const std::string& name) {
    if (IsValueSwitch(name)) return true;
    for (const char* s : {"logex", "l", "auto", "e", "q", "i", "noreplace", "install"})
        if (SameText(name, s)) return true;
    return false;
}

int TCommandLine::TargetIndex() const {
    for (int i = 2; i < int(FParams.size()); ++i) {
        const std::string& p = FParams[size_t(i)];
        // With "prog b -bfn out.dat script.ini", index 2 is a value switch, so i steps over index
        // 3 and the loop goes on to 4, the target.
        if (p.size() >= 2 && (p[0] == '-' || p[0] == '/') && IsKnownSwitch(p.substr(1))) {
            if (IsValueSwitch(p.substr(1))) ++i; // its value is not the target either
            continue;
        }
        return i;
    }
    return -1;
}

std::string TCommandLine::Target() const { return Param(TargetIndex()); }

int TCommandLine::FindSwitchIndex(const std::string& name, const std::string& switchChars,
                                  bool ignoreCase) const {
    for (int i = 1; i < int(FParams.size()); ++i) {
        const std::string& p = FParams[size_t(i)];
        if (!switchChars.empty()) {
            // An empty parameter is passed over before p[0] is looked at. With no switch
            // characters the whole parameter is compared instead, leading "-" included.
            if (p.empty() || switchChars.find(p[0]) == std::string::npos) continue;
        }
        std::string rest = switchChars.empty() ? p : p.substr(1);
        if (ignoreCase ? SameText(rest, name) : rest == name) return i;
    }
    return -1;
}

bool TCommandLine::FindSwitch(const std::string& name) const { return FindSwitchIndex(name, "-/", true) > 0; }

std::string TCommandLine::GetValue(const std::string& name, const std::string& switchChars) const {
    for (size_t i = 1; i < FParams.size(); ++i) {
        const std::string& p = FParams[i];
        if (!switchChars.empty() && (p.size() < 2 || switchChars.find(p[0]) == std::string::npos)) continue;
        std::string rest = switchChars.empty() ? p : p.substr(1);
        // The first match decides, even when it stands last and has no value; the parameter after
        // it is returned whatever it looks like.
        if (SameText(rest, name)) return i + 1 < FParams.size() ? FParams[i + 1] : std::string();
    }
    return std::string();
}

std::string TCommandLine::GetArg(const std::string& name) const { return GetValue(name, "-/"); }

int TCommandLine::GetIntValue(const std::string& name, int def) const {
    int i = FindSwitchIndex(name, "-/", true);
    if (i < 0) return def;
    int v;
    // Param gives an empty text past the end, so a switch that stands last needs no bounds check
    // here.
    return TryStrToInt(Param(i + 1), v) ? v : def;
}

namespace {
TCommandLine& CurrentCmdLine() {
    static TCommandLine c;
    return c;
}
} // namespace

const TCommandLine& CmdLine() { return CurrentCmdLine(); }
// Copies into the one instance, so a reference obtained from CmdLine() earlier stays valid and
// sees the new parameters.
void SetCmdLine(const TCommandLine& cmdLine) { CurrentCmdLine() = cmdLine; }

bool FindCmdLineSwitch(const std::string& name) { return CmdLine().FindSwitch(name); }
std::string GetCmdLineArg(const std::string& name) { return CmdLine().GetArg(name); }
std::string GetCmdLineValue(const std::string& name, const std::string& switchChars) {
    return CmdLine().GetValue(name, switchChars);
}
int FindCmdLineSwitchIndex(const std::string& name, const std::string& switchChars, bool ignoreCase) {
    return CmdLine().FindSwitchIndex(name, switchChars, ignoreCase);
}
int GetCmdLineIntValue(const std::string& name, int def) { return CmdLine().GetIntValue(name, def); }

bool TryStrToInt(const std::string& text, int& value) {
    auto v = ParseDecimal(text);
    // The range is checked before narrowing: with a 32-bit int, 2147483648 is refused and value
    // keeps what it held.
    if (!v || *v < INT_MIN || *v > INT_MAX) return false;
    value = int(*v);
    return true;
}

std::string DecodeLineBreaks(const std::string& text) {
    std::string r;
    r.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash before anything else, or at the very end, is copied as it stands.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'N') {
            r += "\r\n";
            ++i;
        } else {
            r += text[i];
        }
    }
    return r;
}

std::string MakeFileNameSafe(const std::string& text) {
    std::string r(text);
    for (char& c : r)
        if (c == '"' || c == '.' || c == '/' || c == ':' || c == '<' || c == '>' || c == '\\' || c == '|') c = '_';
    return r;
}
