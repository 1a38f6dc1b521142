#include "core/TActivityLog.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ctime>
#include <utility>
#include <vector>

TActivityLog::TActivityLog() = default;
TActivityLog::~TActivityLog() = default;

TActivityLog& TActivityLog::Instance() {
    static TActivityLog log;
    return log;
}

// Lines end at CR, LF or CRLF. The file is only rewritten when it has at least lineLimit
// lines; it is written to a temporary file beside it and renamed over, so a failure
// leaves the old file whole.
void TActivityLog::TruncateLogFile(const std::string& fileName, int lineLimit) {
    if (lineLimit < 0 || !Platform().FileExists(fileName)) return;
    // The file is read from its end, a block at a time, until it holds more than the lines
    // kept: a log that a long run made large costs no more than the lines kept. Each block
    // is twice the one before.
    int64_t block = 64 << 10;
    std::string data; // the end of the file, from `from` on
    std::vector<std::pair<size_t, size_t>> lines; // start, length (in data)
    {
        TOVFileStream in(fileName, fmOpenRead | fmShareDenyWrite | fmPrivate);
        int64_t from = in.Size();
        for (;;) {
            const int64_t at = std::max<int64_t>(0, from - block);
            std::string more(size_t(from - at), '\0');
            in.SetPosition(at);
            if (!more.empty()) in.ReadExact(more.data(), int64_t(more.size()));
            data.insert(0, more);
            from = at;
            block *= 2;
            // Read from the middle of the file, the first line found may be the end of a
            // line (or the LF of a CRLF): more lines than are kept are read, so that it is
            // never one of them.
            lines.clear();
            size_t pos = 0;
            while (pos < data.size()) {
                size_t end = pos;
                while (end < data.size() && data[end] != '\r' && data[end] != '\n') ++end;
                if (end == data.size()) {
                    lines.emplace_back(pos, data.size() - pos);
                    break;
                }
                lines.emplace_back(pos, end - pos);
                pos = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? end + 2 : end + 1;
            }
            if (from == 0 || lines.size() > size_t(lineLimit)) break;
        }
    }
    if (lines.size() < size_t(lineLimit)) return;
    std::string out;
    out.reserve(data.size());
    for (size_t i = lines.size() - size_t(lineLimit); i < lines.size(); ++i) {
        out.append(data, lines[i].first, lines[i].second);
        out += "\r\n";
    }
    // The temporary is made new: a leftover of that name (a file of a run that died, or a
    // link somebody put there) is removed as a name first, never opened, so nothing it
    // leads to is emptied and no link is renamed into the log's place.
    std::string tmp = fileName + ".cut";
    Platform().DeleteFile(tmp);
    {
        TOVFileStream o(tmp, fmCreateNewPrivate);
        o.WriteExact(out.data(), int64_t(out.size()));
        o.Sync();
    }
    if (!Platform().MoveFile(tmp, fileName)) {
        int err = Platform().LastError();
        Platform().DeleteFile(tmp);
        throw EOrvError(SystemErrorText(err));
    }
}

namespace {
// The log is written from the pack-ahead workers as well as the main thread; one writer at a
// time. Recursive, because the crash handler writes its last line from a signal that may
// have come in the middle of a write on the same thread.
std::recursive_mutex LogMutex;
} // namespace

void TActivityLog::Open(const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> hold(LogMutex);
    Close();
    try {
        if (!Platform().FileExists(fileName)) {
            TOVFileStream created(fileName, fmCreatePrivate);
        }
        // Each line goes to the end without a seek of its own.
        FStream = std::make_unique<TOVFileStream>(fileName, uint16_t(fmOpenReadWrite | fmShareExclusive | fmAppend | fmPrivate));
        FWriteFailed = false;
    } catch (const std::exception& e) {
        // The run goes on without its log; whoever started it learns that it has none.
        FStream.reset();
        std::fprintf(stderr, "%s\n", OrvFormat(msg::LogUnusable, fileName, e.what()).c_str());
    }
}

namespace {

// Lines held back while buffering go out once this many bytes are waiting.
constexpr size_t PendingLimit = 64 * 1024;
// ... or once the first of them has waited this long.
constexpr long long PendingSeconds = 2;

} // namespace

void TActivityLog::Write(const std::string& message) {
    std::lock_guard<std::recursive_mutex> hold(LogMutex);
    if (FSuppressed || !FStream) return;
    try {
        const time_t now = time(nullptr);
        if (now != FStampSecond) {
            char stamp[64];
            struct tm lt {};
            localtime_r(&now, &lt);
            strftime(stamp, sizeof stamp, "%x %X", &lt);
            FStamp = stamp;
            FStampSecond = now;
        }
        const std::string text = FlattenLogText(message);
        if (FBuffering > 0) {
            if (FPending.empty()) FPendingSince = now;
            FPending.append(FStamp).append(": ").append(text).append("\r\n");
            // Whoever watches the log sees it at most a few seconds late while lines come.
            if (FPending.size() >= PendingLimit || now - FPendingSince >= PendingSeconds) Flush();
            return;
        }
        const std::string line = FStamp + ": " + text + "\r\n";
        FStream->WriteExact(line.data(), int64_t(line.size()));
    } catch (const std::exception& e) {
        if (!std::exchange(FWriteFailed, true))
            std::fprintf(stderr, "%s\n", OrvFormat(msg::LogUnusable, FStream->FileName(), e.what()).c_str());
    }
}

void TActivityLog::Flush() {
    std::lock_guard<std::recursive_mutex> hold(LogMutex);
    if (FPending.empty()) return;
    std::string lines;
    lines.swap(FPending);
    if (!FStream) return;
    try {
        FStream->WriteExact(lines.data(), int64_t(lines.size()));
    } catch (const std::exception& e) {
        if (!std::exchange(FWriteFailed, true))
            std::fprintf(stderr, "%s\n", OrvFormat(msg::LogUnusable, FStream->FileName(), e.what()).c_str());
    }
}

void TActivityLog::BeginBuffering() {
    std::lock_guard<std::recursive_mutex> hold(LogMutex);
    ++FBuffering;
}

void TActivityLog::EndBuffering() {
    std::lock_guard<std::recursive_mutex> hold(LogMutex);
    if (FBuffering > 0 && --FBuffering == 0) Flush();
}

void TActivityLog::Close() {
    std::lock_guard<std::recursive_mutex> hold(LogMutex);
    Flush();
    FStream.reset();
}

TLogBuffering::TLogBuffering() { TActivityLog::Instance().BeginBuffering(); }
TLogBuffering::~TLogBuffering() { TActivityLog::Instance().EndBuffering(); }

std::string LogFilePath() {
    std::string home = Platform().ProgramHome();
    if (!home.empty() && home.back() != '/') home += '/';
    return home + LogFileName;
}

void TruncateLogFile(const std::string& fileName, int lineLimit) {
    TActivityLog::TruncateLogFile(fileName, lineLimit);
}
void OpenLogFile() { TActivityLog::Instance().Open(LogFilePath()); }
void WriteLog(const std::string& message) { TActivityLog::Instance().Write(message); }
void FlushLog() { TActivityLog::Instance().Flush(); }
void CloseLogFile() { TActivityLog::Instance().Close(); }

std::string FlattenLogText(const std::string& text) {
    if (!std::memchr(text.data(), '\n', text.size()) && !std::memchr(text.data(), '\r', text.size()))
        return PrintableText(text);
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        if (c == '\n') continue;
        r += c == '\r' ? ' ' : c;
    }
    // Names from archives and folders must not drive the terminal of whoever reads the log.
    return PrintableText(r);
}

std::string SystemErrorText(int code) { return Trim(Platform().ErrorText(code)); }
