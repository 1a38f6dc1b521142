#pragma once

#include <map>
#include <string>
#include <vector>

// A temporary installation for one test: a core path with its "db" folder, a settings
// store naming it, a program home, a user home with a documents folder, and a private
// runtime folder for locks. The environment of this process (and so of every orvndbm it
// starts) points at it until the object is destroyed, so no test touches the user's
// real folders.
class TTestInstall {
public:
    struct TOptions {
        bool Register = true;       // write "Software\Orvane\Core" with CorePath
        bool DocumentsFolder = true; // create ~/Documents
        int Revision = 100;
        int DbRevision = 10;
    };
    TTestInstall();
    explicit TTestInstall(const TOptions& options);
    ~TTestInstall();
    TTestInstall(const TTestInstall&) = delete;
    TTestInstall& operator=(const TTestInstall&) = delete;

    const std::string& Root() const { return FRoot; }
    const std::string& Core() const { return FCore; }
    const std::string& Home() const { return FHome; }         // program home
    const std::string& UserHome() const { return FUserHome; }
    const std::string& Registry() const { return FRegistry; }
    std::string LogFile() const { return FHome + "/orvndbm.log"; }
    std::string Path(const std::string& rel) const { return FRoot + "/" + rel; }

    struct TRunResult {
        int ExitCode = -1;
        std::string Stdout;
        std::string Stderr;
    };
    // Runs the orvndbm program with these arguments, no terminal, and waits for it.
    TRunResult Run(const std::vector<std::string>& args) const;
    // Runs any program the same way.
    static TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args);
    // How a run differs from the plain one: another current folder; stderr a pipe whose
    // reading end is already closed (a scheduler that stopped listening).
    struct TRunOptions {
        std::string Cwd;
        bool StderrClosedPipe = false;
    };
    TRunResult Run(const std::vector<std::string>& args, const TRunOptions& options) const;
    static TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 const TRunOptions& options);

private:
    std::string FRoot, FCore, FHome, FUserHome, FRegistry;
    std::map<std::string, std::pair<bool, std::string>> FSavedEnv;
    void SetEnv(const std::string& name, const std::string& value);
};

// Small file helpers for tests.
void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);
bool PathExists(const std::string& path);
// Lines of a text file (CR, LF and CRLF end lines).
std::vector<std::string> ReadLines(const std::string& path);
// The program under test.
std::string OrvndbmBinary();
