#pragma once

#include <memory>
#include <string>

class TOVFileStream;

// The activity log "orvndbm.log" in the program home: one line per step, each
// "<date time>: <message>\r\n". It never disturbs the operation it records: a log that
// cannot be opened or written is skipped without a word.
//
// Lines are written one by one, except while an operation that logs several lines per file
// buffers them (TLogBuffering, a restore): they then go out in blocks, when the block is
// full or its first line is two seconds old, before a long step (FlushLog), at every sync
// of a rollback journal, and when the operation ends, fails or the log closes (also from
// the crash handler). A process killed outright (SIGKILL, a power loss) may thus lose the
// last lines before it died, never a journal record: the journal, not the log, is what the
// next start rolls back by. Lines may come from any thread (the pack-ahead workers log
// their files): each is written whole, one at a time.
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
    // Writes the lines held back while buffering.
    void Flush();
    // Nested: lines are held back from the first BeginBuffering to the last EndBuffering,
    // which writes them.
    void BeginBuffering();
    void EndBuffering();
    void Close();
    bool IsOpen() const { return FStream != nullptr; }
    // With "l" on the command line nothing is written even when open.
    void SetSuppressed(bool suppressed) { FSuppressed = suppressed; }

private:
    std::unique_ptr<TOVFileStream> FStream;
    bool FWriteFailed = false; // told once on stderr
    bool FSuppressed = false;
    int FBuffering = 0;
    std::string FPending;
    long long FPendingSince = 0; // when the first line held back was made
    // The stamp of the last line and the second it was made for.
    long long FStampSecond = -1;
    std::string FStamp;
};

// Holds the log's lines back in blocks for its lifetime (see TActivityLog).
class TLogBuffering {
public:
    TLogBuffering();
    ~TLogBuffering();
    TLogBuffering(const TLogBuffering&) = delete;
    TLogBuffering& operator=(const TLogBuffering&) = delete;
};

inline constexpr int LogLineLimit = 8000;
inline constexpr const char* LogFileName = "orvndbm.log";

// The log file's path in the program home.
std::string LogFilePath();
void TruncateLogFile(const std::string& fileName, int lineLimit);
void OpenLogFile();
void WriteLog(const std::string& message);
// Writes the lines held back by a TLogBuffering now.
void FlushLog();
void CloseLogFile();

// Line feeds removed, carriage returns become blanks.
std::string FlattenLogText(const std::string& text);
// The system's text for an error code, trimmed; "Error code %d" when it has none.
std::string SystemErrorText(int code);
