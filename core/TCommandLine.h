#pragma once

#include <string>
#include <vector>

// The process's command line: parameter 0 is the program, 1 the mode word, then the
// target (see Target), and switches ("-x" or "/x", matched without regard to case) may stand
// anywhere. A switch that takes a value takes the parameter after it.
class TCommandLine {
public:
    TCommandLine() = default;
    explicit TCommandLine(std::vector<std::string> params) : FParams(std::move(params)) {}
    TCommandLine(int argc, const char* const* argv);

    int ParamCount() const { return int(FParams.size()) - 1; }
    // Parameter i (0 = program); empty when there is none.
    std::string Param(int i) const;
    // The target: the first parameter after the mode word that is neither one of the
    // program's switches nor the value of a switch that takes one, so switches may also
    // stand before it ("b -e -q script.ini"). A parameter that merely begins with "-" or
    // "/" without naming a switch ("/opt/script.ini", "-5") can be the target. Empty, and
    // index -1, when there is none.
    std::string Target() const;
    int TargetIndex() const;
    // The whole command line as one text, program path included.
    std::string Text() const;

    bool FindSwitch(const std::string& name) const;
    // The parameter after the first parameter that is the switch; empty when absent or last.
    std::string GetArg(const std::string& name) const;
    // The same rule with a chosen set of switch characters (empty set: any parameter).
    std::string GetValue(const std::string& name, const std::string& switchChars = "-/") const;
    // 1-based position of the first parameter that is the switch, or -1.
    int FindSwitchIndex(const std::string& name, const std::string& switchChars, bool ignoreCase) const;
    // The switch's value as a decimal integer; the default when absent, missing or not a number.
    int GetIntValue(const std::string& name, int def) const;

private:
    std::vector<std::string> FParams;
};

// The program's switches, and those of them that take the parameter after them as value.
bool IsKnownSwitch(const std::string& name);
bool IsValueSwitch(const std::string& name);

// The command line of this process; tests may set another.
const TCommandLine& CmdLine();
void SetCmdLine(const TCommandLine& cmdLine);

bool FindCmdLineSwitch(const std::string& name);
std::string GetCmdLineArg(const std::string& name);
std::string GetCmdLineValue(const std::string& name, const std::string& switchChars = "-/");
int FindCmdLineSwitchIndex(const std::string& name, const std::string& switchChars, bool ignoreCase);
int GetCmdLineIntValue(const std::string& name, int def);

// An in-range decimal integer as the batch modes read numbers (no hex, no wrap-round);
// false when the text is anything else.
bool TryStrToInt(const std::string& text, int& value);
// "\N" (capital N) becomes a line break.
std::string DecodeLineBreaks(const std::string& text);
// Replaces " . / : < > \ | with "_".
std::string MakeFileNameSafe(const std::string& text);
