#include "core/TActivityLog.h"
#include "platform/TPlatform.h"
#include "support/TTestInstall.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {
void WriteLines(const std::string& path, int count, const char* eol = "\r\n") {
    std::string s;
    for (int i = 1; i <= count; ++i) s += "line " + std::to_string(i) + eol;
    WriteTextFile(path, s);
}
} // namespace

TEST(ActivityLog, TruncateKeepsTheLastLines) {
    TTestInstall inst;
    std::string log = inst.LogFile();

    WriteLines(log, 8001, "\n");
    TruncateLogFile(log, 8000);
    auto lines = ReadLines(log);
    ASSERT_EQ(lines.size(), 8000u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 8001");
    EXPECT_NE(ReadTextFile(log).find("line 2\r\n"), std::string::npos); // rewritten with CRLF

    // Fewer lines than the limit: the file is not touched at all.
    WriteLines(log, 7999, "\n");
    struct stat before {};
    stat(log.c_str(), &before);
    std::string content = ReadTextFile(log);
    TruncateLogFile(log, 8000);
    EXPECT_EQ(ReadTextFile(log), content);

    // Mixed line ends all count; a negative limit or a missing file does nothing.
    WriteTextFile(log, "a\rb\nc\r\nd");
    TruncateLogFile(log, 2);
    EXPECT_EQ(ReadTextFile(log), "c\r\nd\r\n");
    TruncateLogFile(log, -1);
    TruncateLogFile(inst.Path("none.log"), 10);
    EXPECT_FALSE(PathExists(inst.Path("none.log")));

    // Whatever stands at the temporary's name is removed as a name, never written through:
    // a link's target keeps its content and the log stays a file of its own.
    const std::string victim = inst.Path("victim.conf");
    const std::string cut = log + ".cut";
    const std::vector<std::function<void()>> leftovers = {
        [&] { symlink(victim.c_str(), cut.c_str()); },                  // link to a file
        [&] { symlink(inst.Path("nowhere").c_str(), cut.c_str()); },    // dangling link
        [&] { WriteTextFile(cut, "a run that died left this"); },       // stale temporary
    };
    for (size_t i = 0; i < leftovers.size(); ++i) {
        SCOPED_TRACE(i);
        WriteTextFile(victim, "precious settings\n");
        WriteLines(log, 5);
        leftovers[i]();
        TruncateLogFile(log, 3);
        EXPECT_EQ(ReadTextFile(victim), "precious settings\n");
        EXPECT_FALSE(PathExists(inst.Path("nowhere")));
        EXPECT_FALSE(Platform().IsSymbolicLink(log));
        EXPECT_EQ(ReadTextFile(log), "line 3\r\nline 4\r\nline 5\r\n");
        EXPECT_TRUE(Platform().FileIdentity(cut).empty());
    }
}

// A large log is cut the same whatever its size and line ends: the last lines, each ended
// with CRLF, where a line end may fall on any byte, also a CRLF cut in two where the file
// is read from its end in blocks.
TEST(ActivityLog, ALargeLogKeepsTheSameLastLines) {
    TTestInstall inst;
    const std::string log = inst.LogFile();
    // The lines the cut keeps, read from the whole text at once.
    auto expected = [](const std::string& text, size_t limit) {
        std::vector<std::string> lines;
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find_first_of("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(pos, end - pos));
            pos = end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2
                                                                                                         : end + 1;
        }
        if (lines.size() < limit) return text;
        std::string out;
        for (size_t i = lines.size() - limit; i < lines.size(); ++i) out += lines[i] + "\r\n";
        return out;
    };
    const struct {
        const char* Case;
        int Lines;
        size_t Width; // characters before each line end
        const char* Eol;
        int Limit;
    } cases[] = {
        // 65535 = 4369 * 15: the CRLF 64 KiB before the end is cut in two, and its LF
        // would be the first of the 4370 lines kept.
        {"a CRLF across the first block's start", 20000, 13, "\r\n", 4370},
        // 65536 = 2978 * 22 + 20: the block begins with the last 20 bytes of a line.
        {"a line across the first block's start", 20000, 20, "\r\n", 2979},
        {"more lines than the first blocks hold", 300000, 20, "\r\n", 8000},
        {"LF ends", 300000, 5, "\n", 8000},
        {"CR ends", 50000, 40, "\r", 8000},
        {"one line short of the limit", 7999, 200, "\n", 8000},
        {"exactly the limit", 8000, 200, "\n", 8000},
        {"lines longer than a block", 6, 100000, "\r\n", 3},
        {"no line end at all", 1, 300000, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        std::string text;
        for (int i = 0; i < c.Lines; ++i) {
            std::string line = std::to_string(i);
            line.resize(c.Width, 'x');
            text += line + c.Eol;
        }
        WriteTextFile(log, text);
        TruncateLogFile(log, c.Limit);
        const std::string got = ReadTextFile(log);
        EXPECT_EQ(got.size(), expected(text, size_t(c.Limit)).size());
        EXPECT_TRUE(got == expected(text, size_t(c.Limit)));
    }
    // Mixed ends, each line end kind landing on every byte of a block's start in turn.
    std::string mixed;
    const char* ends[] = {"\r\n", "\n", "\r"};
    for (int i = 0; mixed.size() < 400000; ++i) mixed += std::string(size_t(i % 37), 'y') + ends[i % 3];
    WriteTextFile(log, mixed);
    TruncateLogFile(log, 5000);
    EXPECT_TRUE(ReadTextFile(log) == expected(mixed, 5000));
}

TEST(ActivityLog, WritesOneLinePerMessage) {
    TTestInstall inst;
    TActivityLog log;
    log.Open(inst.LogFile());
    ASSERT_TRUE(log.IsOpen());
    log.Write("first\r\nsecond");
    log.Write("lone\nfeed");
    log.Close();
    auto lines = ReadLines(inst.LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": first second"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": lonefeed"), std::string::npos) << lines[1];
    EXPECT_EQ(ReadTextFile(inst.LogFile()).substr(ReadTextFile(inst.LogFile()).size() - 2), "\r\n");

    // Suppressed: nothing more is written.
    log.Open(inst.LogFile());
    log.SetSuppressed(true);
    log.Write("hidden");
    log.Close();
    EXPECT_EQ(ReadLines(inst.LogFile()).size(), 2u);
}

// While an operation buffers its lines they reach the file in order: at a flush, at the end
// of the outermost buffering, and when the log closes; a line after that goes straight out.
TEST(ActivityLog, BufferedLinesReachTheFileInOrder) {
    TTestInstall inst;
    auto count = [&] { return PathExists(inst.LogFile()) ? ReadLines(inst.LogFile()).size() : size_t(0); };
    TActivityLog log;
    log.Open(inst.LogFile());
    ASSERT_TRUE(log.IsOpen());
    log.Write("before");
    EXPECT_EQ(count(), 1u);
    log.BeginBuffering();
    log.Write("one");
    log.BeginBuffering(); // nested: only the outermost end writes
    log.Write("two");
    log.EndBuffering();
    EXPECT_EQ(count(), 1u);
    log.Flush();
    EXPECT_EQ(count(), 3u);
    log.Write("three");
    EXPECT_EQ(count(), 3u);
    log.EndBuffering();
    EXPECT_EQ(count(), 4u);
    log.Write("after");
    EXPECT_EQ(count(), 5u);
    // A full block goes out by itself; what is left goes with the close.
    log.BeginBuffering();
    const std::string big(1000, 'x');
    for (int i = 0; i < 100; ++i) log.Write(big);
    EXPECT_GT(count(), 5u);
    EXPECT_LT(count(), 105u);
    log.Write("last");
    log.Close();
    auto lines = ReadLines(inst.LogFile());
    ASSERT_EQ(lines.size(), 106u);
    const char* expected[] = {"before", "one", "two", "three", "after"};
    for (size_t i = 0; i < 5; ++i) EXPECT_NE(lines[i].find(std::string(": ") + expected[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines.back().find(": last"), std::string::npos) << lines.back();
    log.EndBuffering();
}

TEST(ActivityLog, AnUnusableLogIsSkippedSilently) {
    TTestInstall inst;
    // The log's path is a folder: opening fails, writing does nothing, nothing raises.
    std::string folder = inst.Path("log-is-a-folder");
    Platform().ForceDirectories(folder);
    TActivityLog log;
    log.Open(folder);
    EXPECT_FALSE(log.IsOpen());
    log.Write("lost");

    // A log held by another writer cannot be opened either.
    TActivityLog first, second;
    first.Open(inst.LogFile());
    second.Open(inst.LogFile());
    EXPECT_TRUE(first.IsOpen());
    EXPECT_FALSE(second.IsOpen());
}

TEST(ActivityLog, TextHelpers) {
    EXPECT_EQ(FlattenLogText("a\r\nb\nc\rd"), "a bc d");
    EXPECT_EQ(SystemErrorText(2), "No such file or directory");
    EXPECT_EQ(SystemErrorText(99999), "Error code 99999");
}

// The pack-ahead workers log beside the main thread, which may be buffering: every line
// reaches the file whole, once.
TEST(ActivityLog, LinesFromSeveralThreadsAreEachWrittenWhole) {
    TTestInstall inst;
    TActivityLog log;
    log.Open(inst.LogFile());
    ASSERT_TRUE(log.IsOpen());
    constexpr int Threads = 4, Lines = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&log, t] {
            for (int i = 0; i < Lines; ++i) {
                if (t == 0 && i % 100 == 0) log.BeginBuffering();
                log.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(size_t(i % 50), 'x'));
                if (t == 0 && i % 100 == 99) log.EndBuffering();
            }
        });
    for (auto& w : writers) w.join();
    log.Close();
    std::set<std::string> seen;
    for (const auto& line : ReadLines(inst.LogFile())) {
        const size_t at = line.find(": thread ");
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1, i = -1, n = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at, ": thread %d line %d %n", &t, &i, &n), 2) << line;
        EXPECT_EQ(line.substr(at + size_t(n)), std::string(size_t(i % 50), 'x')) << line;
        EXPECT_TRUE(seen.insert(std::to_string(t) + "/" + std::to_string(i)).second) << line;
    }
    EXPECT_EQ(seen.size(), size_t(Threads * Lines));
}
