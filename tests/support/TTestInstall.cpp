#include "support/TTestInstall.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string OrvndbmBinary() { return ORVNDBM_BINARY; }

namespace {

bool GEngineLocksSet = false;

// The embedded engine takes its lock folder once per process, and each installation here
// brings a runtime folder of its own that goes with it: this process's engine keeps one
// private folder for its whole life instead. Programs it starts use their runtime folder,
// as a real run does.
std::string ProcessEngineLocks() {
    static const std::string folder = [] {
        std::string f = fs::temp_directory_path().string() + "/orvtest-fblock-" + std::to_string(getpid());
        fs::create_directories(f);
        fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(ProcessEngineLocks(), ec);
        });
        return f;
    }();
    return folder;
}

} // namespace

TTestInstall::TTestInstall() : TTestInstall(TOptions{}) {}

TTestInstall::TTestInstall(const TOptions& options) {
    std::string base = fs::temp_directory_path().string() + "/orvtest-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    FRoot = buf.data();
    FCore = FRoot + "/core";
    FHome = FRoot + "/home";
    FUserHome = FRoot + "/user";
    FRegistry = FRoot + "/registry.ini";
    fs::create_directories(FCore + "/db");
    fs::create_directories(FHome);
    fs::create_directories(FUserHome + "/.config");
    // A runtime folder as the session makes it: private to the user.
    fs::create_directories(FRoot + "/run");
    fs::permissions(FRoot + "/run", fs::perms::owner_all, fs::perm_options::replace);
    if (options.DocumentsFolder) fs::create_directories(FUserHome + "/Documents");
    if (options.Register) {
        std::ostringstream r;
        r << "[Software\\Orvane\\Core]\nCorePath=" << FCore << "\nrevision=" << options.Revision
          << "\ndbrevision=" << options.DbRevision << "\nrevision_name=test revision\n";
        WriteTextFile(FRegistry, r.str());
    }
    SetEnv("ORVANE_REGISTRY", FRegistry);
    SetEnv("ORVNDBM_HOME", FHome);
    SetEnv("HOME", FUserHome);
    SetEnv("XDG_CONFIG_HOME", FUserHome + "/.config");
    SetEnv("XDG_DATA_HOME", FUserHome + "/.local/share");
    SetEnv("XDG_RUNTIME_DIR", FRoot + "/run");
    if (!getenv("FIREBIRD_LOCK")) {
        setenv("FIREBIRD_LOCK", ProcessEngineLocks().c_str(), 1);
        GEngineLocksSet = true;
    }
    unsetenv("ORVNDBM_PASSWORD");
}

TTestInstall::~TTestInstall() {
    // The flag tells a variable that was unset from one that was set to an empty text; the first
    // kind has to be removed again, not set to "".
    for (auto& [name, saved] : FSavedEnv) {
        if (saved.first) setenv(name.c_str(), saved.second.c_str(), 1);
        else unsetenv(name.c_str());
    }
    // The error_code overloads keep file system failures from throwing out of the destructor.
    std::error_code ec;
    // Read-only files and folders must not keep the tree alive.
    for (auto it = fs::recursive_directory_iterator(FRoot, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FRoot, ec);
}

// Only the first call for a name saves the old value, so setting a variable twice still restores
// what was there before the object. The text is copied before setenv, which may invalidate the
// pointer from getenv.
void TTestInstall::SetEnv(const std::string& name, const std::string& value) {
    if (!FSavedEnv.count(name)) {
        const char* old = getenv(name.c_str());
        FSavedEnv[name] = {old != nullptr, old ? old : ""};
    }
    setenv(name.c_str(), value.c_str(), 1);
}

TTestInstall::TRunResult TTestInstall::Run(const std::vector<std::string>& args) const {
    return RunProgram(OrvndbmBinary(), args);
}

TTestInstall::TRunResult TTestInstall::RunProgram(const std::string& program, const std::vector<std::string>& args) {
    return RunProgram(program, args, TRunOptions{});
}

TTestInstall::TRunResult TTestInstall::Run(const std::vector<std::string>& args, const TRunOptions& options) const {
    return RunProgram(OrvndbmBinary(), args, options);
}

TTestInstall::TRunResult TTestInstall::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                                  const TRunOptions& options) {
    int closedPipe[2] = {-1, -1};
    if (options.StderrClosedPipe) {
        if (pipe(closedPipe) != 0) throw std::runtime_error("pipe failed");
        close(closedPipe[0]);
    }
    std::string outFile = fs::temp_directory_path().string() + "/orvrun-out-" + std::to_string(getpid());
    std::string errFile = outFile + ".err";
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(options.StderrClosedPipe ? closedPipe[1] : err, 2);
        if (!options.Cwd.empty() && chdir(options.Cwd.c_str()) != 0) _exit(126);
        // The project's programs (beside orvndbm) take their runtime folder's; a tool of the
        // engine's (isql-fb) shares this process's, which has the same databases open.
        const std::string builtHere = OrvndbmBinary().substr(0, OrvndbmBinary().rfind('/'));
        const bool ours = program.substr(0, program.rfind('/')) == builtHere;
        if (const char* locks = getenv("FIREBIRD_LOCK");
            ours && locks && GEngineLocksSet && ProcessEngineLocks() == locks)
            unsetenv("FIREBIRD_LOCK");
        // The child gets the default SIGPIPE disposition, as a scheduler's child does.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (closedPipe[1] >= 0) close(closedPipe[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    TRunResult r;
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.Stdout = ReadTextFile(outFile);
    r.Stderr = ReadTextFile(errFile);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return r;
}

void WriteTextFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadTextFile(const std::string& path) {
    std::ifstream i(path, std::ios::binary);
    std::ostringstream s;
    s << i.rdbuf();
    return s.str();
}

// The link itself is examined, not its target, so a dangling symbolic link counts as existing. A
// path that cannot be examined counts as absent.
bool PathExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A terminator at the very end adds no empty line, while empty lines in between are kept:
// "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> ReadLines(const std::string& path) {
    std::string data = ReadTextFile(path);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(data.substr(pos));
            break;
        }
        lines.push_back(data.substr(pos, end - pos));
        pos = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? end + 2 : end + 1;
    }
    return lines;
}
