/*
 * Runs a helper program that races against watched folders, and finds out whether anything touched
 * a bait tree meanwhile. The constructor builds the bait and a stash under the given root; Start
 * records the bait's state, watches it with inotify and launches the helper over two pipes; Stop
 * ends the run, parses the helper's report and lists each sign of contact with the bait in
 * Escapes. Stop throws unless Start has launched a helper, and the destructor kills one that is
 * still running.
 */
#include "support/TRacer.h"
#include "support/racer/InotifyMaskText.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string RacerBinary() { return ORVTEST_RACER; }

namespace {

// FNV-1a over the file's bytes.
std::string ContentHash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t h = 1469598103934665603ull;
    char buf[8192];
    // The last block is usually short: read() then fails but gcount() is above zero, so its bytes
    // still count. A 10000-byte file gives 8192 bytes, then 1808 from the failed read.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ uint8_t(buf[i])) * 1099511628211ull;
        if (!in) break;
    }
    return std::to_string(h);
}

// The nanoseconds are not padded, so 5 s and 7 ns give "5.7". The text is good for comparing for
// equality, not as a decimal number.
std::string Times(const struct statx_timestamp& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// Every object below the bait (and the bait itself), one line each: name, kind, mode,
// owner, group, identity, links, size, times and content (or link target).
std::vector<std::string> BaitState(const std::string& bait) {
    std::vector<std::string> lines;
    std::vector<std::string> names = {""};
    for (auto it = fs::recursive_directory_iterator(bait); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(fs::relative(it->path(), bait).string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string path = n.empty() ? bait : bait + "/" + n;
        struct statx st {};
        // An object that vanished after the listing gets no line, so a comparison with an earlier
        // state shows it as missing.
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st) != 0) continue;
        std::ostringstream l;
        // The access time is left out because ContentHash reads the files itself and may move it.
        // The change time shows even a mode or content that was altered and put back.
        l << (n.empty() ? "." : n) << " mode " << std::oct << st.stx_mode << std::dec << " owner " << st.stx_uid
          << ":" << st.stx_gid << " id " << st.stx_dev_major << "," << st.stx_dev_minor << ":" << st.stx_ino
          << " links " << st.stx_nlink << " size " << st.stx_size << " mtime " << Times(st.stx_mtime) << " ctime "
          << Times(st.stx_ctime) << " btime " << Times(st.stx_btime);
        if (S_ISREG(st.stx_mode)) l << " content " << ContentHash(path);
        if (S_ISLNK(st.stx_mode)) l << " target " << fs::read_symlink(path).string();
        lines.push_back(l.str());
    }
    return lines;
}

std::string MaskText(uint32_t mask) {
    const std::string t = InotifyMaskText(mask);
    return t.empty() ? "other" : t;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o) throw std::runtime_error("cannot write " + path);
}

} // namespace

std::string TRacer::TResult::Summary() const {
    std::ostringstream s;
    s << "events " << Events << ", acted on " << Acted << ", swaps " << Swaps << " (undone " << Back << ", left "
      << Left << ", denied " << Denied << "), escapes " << Escapes.size();
    return s.str();
}

// uid and gid are written only on success. It needs root because handing files to another user
// does.
bool TRacer::OtherUser(const std::string& name, uid_t& uid, gid_t& gid) {
    if (::geteuid() != 0) return false;
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

TRacer::TRacer(const std::string& root, std::vector<std::string> watched, const TOptions& options)
    : FRoot(root), FWatched(std::move(watched)), FOptions(options) {
    FBait = FRoot + "/bait";
    FBaitDir = FBait + "/folder";
    FBaitFile = FBait + "/file.txt";
    FStash = FRoot + "/racer-stash";
    fs::create_directories(FBaitDir + "/sub");
    fs::create_directories(FStash);
    WriteFile(FBaitFile, "bait file\n");
    WriteFile(FBaitDir + "/a.txt", "bait a\n");
    WriteFile(FBaitDir + "/main.txt", "bait main\n");
    WriteFile(FBaitDir + "/sub/deep.txt", "bait deep\n");
    // uid_t(-1) means no other user: chown takes that value as "leave unchanged", so it cannot
    // name an owner.
    if (FOptions.Uid != uid_t(-1)) {
        // The other user's own bait and stash; it must be able to reach the watched folders,
        // so the test's root is opened for traversal.
        ::chmod(FRoot.c_str(), 0755);
        // Everything created above must be listed here, since lchown is not recursive. It also
        // moves the change times, so the bait's state may be recorded only afterwards, as Start
        // does.
        for (const auto& p : {FBait, FBaitDir, FBaitDir + "/sub", FStash, FBaitFile, FBaitDir + "/a.txt",
                              FBaitDir + "/main.txt", FBaitDir + "/sub/deep.txt"})
            if (::lchown(p.c_str(), FOptions.Uid, FOptions.Gid) != 0)
                throw std::runtime_error("cannot give " + p + " away: " + std::strerror(errno));
    }
}

TRacer::~TRacer() {
    if (FPid > 0) {
        ::kill(FPid, SIGKILL);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
    if (FToRacer >= 0) ::close(FToRacer);
    if (FFromRacer >= 0) ::close(FFromRacer);
    if (FBaitNotify >= 0) ::close(FBaitNotify);
}

void TRacer::Start() {
    // Taken before the watches exist: BaitState opens and reads the bait, which under
    // IN_ALL_EVENTS would be reported as contact.
    FBaitState = BaitState(FBait);
    // Non-blocking, so that the drain in Stop ends when the queue is empty instead of waiting for
    // another event.
    FBaitNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (FBaitNotify < 0) throw std::runtime_error("inotify_init1 failed");
    // An inotify watch is not recursive, so each bait folder needs its own; files are reported
    // through the folder that holds them.
    for (const auto& f : {FBait, FBaitDir, FBaitDir + "/sub"}) {
        const int wd = ::inotify_add_watch(FBaitNotify, f.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW);
        if (wd < 0) throw std::runtime_error("cannot watch " + f);
        FBaitWatches[wd] = f;
    }

    std::vector<std::string> words = {RacerBinary(),
                                      "-s", FStash, "-d", FBaitDir, "-f", FBaitFile,
                                      "-w", FBait, "-w", FBaitDir, "-w", FBaitDir + "/sub",
                                      "-k", std::to_string(FOptions.Every),
                                      "-p", std::to_string(FOptions.Spin),
                                      "-t", std::to_string(FOptions.Millis),
                                      "-m", std::to_string(FOptions.MaxSwaps)};
    if (FOptions.Uid != uid_t(-1)) {
        words.insert(words.end(), {"-u", std::to_string(FOptions.Uid), "-g", std::to_string(FOptions.Gid)});
    }
    words.insert(words.end(), FWatched.begin(), FWatched.end());
    std::vector<char*> argv;
    // argv points into the strings of words, which must not be changed from here until the exec.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // dup2 clears close-on-exec on descriptors 0 and 1, so the helper keeps just those. If it also
    // held the write end of its own input, closing FToRacer would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        // Reached only if the exec failed. _exit keeps the forked copy of the test from running
        // exit handlers or flushing inherited buffers; the parent sees an end of file before
        // "ready".
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FToRacer = in[1];
    FFromRacer = out[0];
    // Waits for "ready" (the test's timeout applies).
    std::string got;
    char c;
    while (got.find('\n') == std::string::npos) {
        // Read byte by byte so that nothing after the newline is consumed; later output stays in
        // the pipe for Stop.
        const ssize_t n = ::read(FFromRacer, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the racer ended before it was ready: " + got);
        got.push_back(c);
    }
    if (got != "ready\n") throw std::runtime_error("the racer says: " + got);
}

TRacer::TResult TRacer::Stop() {
    TResult r;
    if (FPid <= 0) throw std::runtime_error("the racer was not started");
    ::close(FToRacer);
    FToRacer = -1;
    std::string report;
    char buf[4096];
    for (;;) {
        // The report is read to its end before waitpid: a helper blocked on a full pipe would
        // otherwise never exit.
        const ssize_t n = ::read(FFromRacer, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buf, size_t(n));
    }
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared before the check below can throw, so the destructor does not signal a process id
    // that has already been reaped.
    FPid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the racer failed: " + report);
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        // Both kinds of line are kept whole in SwapLines; Escapes is filled from the bait checks
        // further down.
        if (line.rfind("swap ", 0) == 0 || line.rfind("escape ", 0) == 0) {
            r.SwapLines.push_back(line);
            continue;
        }
        std::istringstream words(line);
        std::string w;
        std::map<std::string, long*> fields = {{"events", &r.Events}, {"acted", &r.Acted}, {"swaps", &r.Swaps},
                                               {"back", &r.Back},     {"denied", &r.Denied}, {"left", &r.Left}};
        // Reads name and number pairs: "events 40 swaps 3" sets Events to 40 and Swaps to 3. Words
        // that are not in the map are skipped.
        while (words >> w) {
            auto f = fields.find(w);
            if (f != fields.end()) words >> *f->second;
        }
    }

    // What happened to the bait: first what inotify saw, then any difference in its state.
    alignas(inotify_event) char ev[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(FBaitNotify, ev, sizeof ev);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(ev + at);
            // Records vary in length: "a.txt" is padded with NULs to 16 bytes after a 16-byte
            // header, so the step is 32.
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_IGNORED) continue;
            // A queue overflow arrives with watch descriptor -1, which is not in the map, and is
            // put down to the bait as a whole.
            const std::string where = FBaitWatches.count(e->wd) ? FBaitWatches[e->wd] : FBait;
            r.Escapes.push_back(MaskText(e->mask) + " " + where + (e->len ? "/" + std::string(e->name) : ""));
        }
    }
    ::close(FBaitNotify);
    FBaitNotify = -1;
    // Runs after the queue is drained and closed, so its own reads are not counted.
    const auto now = BaitState(FBait);
    // A changed object appears twice, as "was:" and "now:"; a removed one only as "was:", a new
    // one only as "now:".
    for (const auto& l : FBaitState)
        if (std::find(now.begin(), now.end(), l) == now.end()) r.Escapes.push_back("was: " + l);
    for (const auto& l : now)
        if (std::find(FBaitState.begin(), FBaitState.end(), l) == FBaitState.end()) r.Escapes.push_back("now: " + l);
    return r;
}
