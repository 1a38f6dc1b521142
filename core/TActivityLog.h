#pragma once

#include <memory>
#include <string>

class TOVFileStream;

// The activity log "orvndbm.log" in the program home: one line per step, each
// "<date time>: <message>\r\n". It never disturbs the operation it records: a log that
// cannot be opened or written is skipped without a word.
class TActivityLog {
public:
    TActivityLog();
    ~TActivityLog();
    static TActivityLog& Instance();

    // Cuts the file down to its last lineLimit lines (see the .cpp); raises on errors,
    // which the start-up ignores.
    static void TruncateLogFile(const std::string& fileName, int lineLimit);

    void Open(const std::string& fileName);
    void Write(const std::string& message);
    void Close();
    bool IsOpen() const { return FStream != nullptr; }
    // With "l" on the command line nothing is written even when open.
    void SetSuppressed(bool suppressed) { FSuppressed = suppressed; }

private:
    std::unique_ptr<TOVFileStream> FStream;
    bool FWriteFailed = false; // told once on stderr
    bool FSuppressed = false;
};

inline constexpr int LogLineLimit = 8000;
inline constexpr const char* LogFileName = "orvndbm.log";

// The log file's path in the program home.
std::string LogFilePath();
void TruncateLogFile(const std::string& fileName, int lineLimit);
void OpenLogFile();
void WriteLog(const std::string& message);
void CloseLogFile();

// Line feeds removed, carriage returns become blanks.
std::string FlattenLogText(const std::string& text);
// The system's text for an error code, trimmed; "Error code %d" when it has none.
std::string SystemErrorText(int code);
