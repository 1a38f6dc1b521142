/*
 * Runs a private Firebird server for tests, in a temporary folder that holds its configuration,
 * security database, lock files and output. The constructor picks a password and a port, writes
 * the configuration, makes the security database with isql-fb and starts the server; the
 * destructor stops it and removes the folder. Start retries Launch with a new port when the server
 * does not come up, so Address is to be read after a start. UseIn writes the address and password
 * into an installation's settings, and TEngineUnderTest lets the same test run on this server or
 * on the embedded engine.
 */
#include "support/TFirebirdServer.h"

#include "database/TEmbeddedEngine.h"
#include "platform/TIniFile.h"
#include "support/TTestDatabases.h"

#include <firebird/Interface.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A program of the Firebird packages: the server lives in /usr/sbin, which an ordinary
// user's PATH may lack.
std::string FindProgram(const std::string& name) {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    if (const char* path = getenv("PATH")) {
        std::string p = path;
        // Splits PATH at the colons and skips empty entries: "/a::/b" gives "/a" and "/b". The
        // step past the last entry takes at beyond the size, which ends the loop.
        for (size_t at = 0; at <= p.size();) {
            size_t end = p.find(':', at);
            if (end == std::string::npos) end = p.size();
            if (end > at) dirs.push_back(p.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const auto& d : dirs) {
        const std::string candidate = d + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Empty means not found; the callers turn that into an error naming the package.
    return "";
}

// The root folder the Debian packages put the engine's shared files in (plugins.conf,
// firebird.msg, intl/), as the client library in this process knows it.
std::string SystemRoot() {
    // The first client call of this process: the embedded engine's settings go first.
    if (const std::string& error = TEmbeddedEngine::Prepare(); !error.empty())
        throw std::runtime_error("test server: " + error);
    Firebird::IMaster* master = Firebird::fb_get_master_interface();
    const char* root = master->getConfigManager()->getRootDirectory();
    return root ? root : "";
}

std::string RandomPassword() {
    // Has no quote or backslash, so the password can stand in a quoted SQL text as it is.
    // Characters that are easily confused, such as O and 0, are left out.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    unsigned char bytes[20];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, bytes, sizeof bytes) != ssize_t(sizeof bytes)) {
        if (fd >= 0) close(fd);
        throw std::runtime_error(std::string("test server: cannot read /dev/urandom: ") + strerror(errno));
    }
    close(fd);
    std::string p;
    for (unsigned char b : bytes)
        p += alphabet[b % (sizeof alphabet - 1)];
    return p;
}

// A port nobody listens on now; the kernel picks it. Another process may take it before
// the server binds it, which Launch notices and answers with another port.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error(std::string("test server: socket: ") + strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Kept before close, which may change errno.
        int err = errno;
        close(s);
        throw std::runtime_error(std::string("test server: no free port: ") + strerror(err));
    }
    close(s);
    return ntohs(a.sin_port);
}

// A single attempt: false means that nobody listens yet, and Launch asks again.
bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The environment of this process with the server's own settings in place of any the
// caller has (an engine root, lock folder or default credentials of the test's own).
std::vector<std::string> ServerEnvironment(const std::string& folder) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        // Whole names are compared, so other variables that merely begin with FIREBIRD pass
        // through. Dropping the old entries first keeps each name from appearing twice.
        if (name == "FIREBIRD" || name == "FIREBIRD_LOCK" || name == "FIREBIRD_TMP" ||
            name == "ISC_USER" || name == "ISC_PASSWORD")
            continue;
        env.push_back(v);
    }
    env.push_back("FIREBIRD=" + folder);
    env.push_back("FIREBIRD_LOCK=" + folder + "/lock");
    env.push_back("FIREBIRD_TMP=" + folder + "/tmp");
    return env;
}

// Starts program in its own process group with the server's environment; stdin is
// fdIn (or /dev/null), stdout and stderr go to outFile. The child dies with this process.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
            int fdIn, const std::string& outFile) {
    // All strings and pointer arrays are built before the fork: in a program with several threads
    // the child should not allocate memory. argv and envp point into these strings, which must
    // stay unchanged until execve.
    std::vector<std::string> env = ServerEnvironment(folder);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("test server: fork: ") + strerror(errno));
    if (pid == 0) {
        // A process group of its own keeps a Ctrl-C in the terminal from reaching the child
        // directly.
        setpgid(0, 0);
        // Linux sends this signal when the thread that forked ends, not just the whole process, so
        // the server has to be started from a thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would come; a changed parent id
        // shows that case.
        if (getppid() != parent) _exit(125);
        int in = fdIn >= 0 ? fdIn : open("/dev/null", O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) _exit(126);
        // The copies made by dup2 stay open across execve, even when the original descriptor is
        // marked close-on-exec.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(folder.c_str()) != 0) _exit(126);
        // An ignored signal stays ignored across execve, so the default is set again for the new
        // program.
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Returns the exit code, or 128 plus the signal number for a killed process: SIGKILL (9) gives
// 137. A wait interrupted by a signal is repeated.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TFirebirdServer::TFirebirdServer() {
    std::string base = fs::temp_directory_path().string() + "/orvfbserver-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends with a
    // null.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("test server: mkdtemp: ") + strerror(errno));
    FFolder = buf.data();
    try {
        fs::create_directories(FFolder + "/lock");
        fs::create_directories(FFolder + "/tmp");
        FPassword = RandomPassword();
        FPort = FreePort();
        WriteConfiguration();
        CreateSecurityDatabase();
        Start();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the process and
        // the folder are cleaned up here. The error_code form of remove_all keeps a failed removal
        // from replacing the first error.
        Kill();
        std::error_code ec;
        fs::remove_all(FFolder, ec);
        throw;
    }
}

TFirebirdServer::~TFirebirdServer() {
    Stop();
    std::error_code ec;
    fs::remove_all(FFolder, ec);
}

std::string TFirebirdServer::Address() const {
    return "127.0.0.1/" + std::to_string(FPort);
}

// Spawn opens the file for appending, so this holds the output of every launch so far.
std::string TFirebirdServer::Output() const {
    return ReadTextFile(FFolder + "/server.out");
}

// Called again for each new port and by Reconfigure: the two configuration files are written anew,
// while links that already exist are kept.
void TFirebirdServer::WriteConfiguration() {
    const std::string root = SystemRoot();
    for (const char* shared : {"plugins.conf", "firebird.msg", "intl"}) {
        const std::string target = root + "/" + shared;
        if (!PathExists(target))
            throw std::runtime_error("test server: " + target + " is missing (package firebird3.0-server-core)");
        if (!PathExists(FFolder + "/" + shared)) fs::create_symlink(target, FFolder + "/" + shared);
    }
    WriteTextFile(FFolder + "/firebird.conf",
                  "# A private server for one test.\n"
                  "RemoteServicePort = " + std::to_string(FPort) + "\n"
                  "RemoteBindAddress = 127.0.0.1\n"
                  "ServerMode = Super\n"
                  "SecurityDatabase = " + FFolder + "/security3.fdb\n"
                  "AuthServer = Srp\n"
                  "UserManager = Srp\n" +
                      FExtraConfiguration);
    WriteTextFile(FFolder + "/databases.conf", "security.db = " + FFolder + "/security3.fdb\n");
}

// The security database is made the way the package's set-up does, through the embedded
// engine under this server's configuration (isql-fb with FIREBIRD pointing here), and
// gets the one user. The statements go through a pipe: the password is in no file.
void TFirebirdServer::CreateSecurityDatabase() {
    const std::string isql = FindProgram("isql-fb");
    if (isql.empty()) throw std::runtime_error("test server: isql-fb is missing (package firebird3.0-utils)");
    int fds[2];
    // With close-on-exec the child does not inherit the write end. If it did, isql-fb would hold
    // its own input open and never see the end of it.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("test server: pipe: ") + strerror(errno));
    pid_t pid = -1;
    try {
        pid = Spawn(isql, {"-q", "-bail", "-user", FUser}, FFolder, fds[0], FFolder + "/setup.out");
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[0]);
    const std::string sql = "create database '" + FFolder + "/security3.fdb';\n"
                            "create user " + FUser + " password '" + FPassword + "' using plugin Srp;\n"
                            "commit;\nexit;\n";
    struct sigaction ignore {}, old {};
    // If isql-fb ends early, the write should fail and be reported below; the default action of
    // SIGPIPE would end the test program.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    bool written = write(fds[1], sql.data(), sql.size()) == ssize_t(sql.size());
    sigaction(SIGPIPE, &old, nullptr);
    // Must come before the wait, as it gives isql-fb the end of its input.
    close(fds[1]);
    int code = WaitFor(pid);
    // With -bail isql-fb stops at the first failing statement, so the exit code, the complete
    // write and the file together show that the set-up worked.
    if (!written || code != 0 || !PathExists(FFolder + "/security3.fdb"))
        throw std::runtime_error("test server: the security database could not be made (isql-fb exit " +
                                 std::to_string(code) + "): " + ReadTextFile(FFolder + "/setup.out"));
}

// Returns false, with the reason in why and no process left, when the server ends early or is not
// ready within 60 seconds. A missing program throws instead, since another port would not help.
bool TFirebirdServer::Launch(std::string& why) {
    const std::string program = FindProgram("firebird");
    if (program.empty()) throw std::runtime_error("test server: the server program is missing (package firebird3.0-server)");
    FPid = Spawn(program, {}, FFolder, -1, FFolder + "/server.out");
    // Ready when it accepts connections on its port; a server that cannot bind the port
    // (taken meanwhile) ends, and the caller tries another.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(FPid, &status, WNOHANG);
        if (r == FPid) {
            // waitpid has already collected the process, and the system may give its id to another
            // one, so it must not be signalled later.
            FPid = -1;
            why = "the server ended at its start (" +
                  (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  "): " + Output();
            return false;
        }
        if (Accepts(FPort)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "the server did not accept connections on port " + std::to_string(FPort) + ": " + Output();
    Kill();
    return false;
}

// Makes up to five attempts. Any failed launch leads to a new port, whatever its cause, and the
// last reason goes into the exception.
void TFirebirdServer::Start() {
    if (Running()) return;
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (Launch(why)) return;
        // The port was taken in the meantime: another one, in the configuration too.
        FPort = FreePort();
        WriteConfiguration();
    }
    throw std::runtime_error("test server: " + why);
}

// Gives the server 30 seconds to end by itself after SIGTERM, then falls back to Kill.
void TFirebirdServer::Stop() {
    if (!Running()) return;
    kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
}

void TFirebirdServer::Kill() {
    if (!Running()) return;
    kill(FPid, SIGKILL);
    // Collects the ended process, so that no zombie stays behind.
    WaitFor(FPid);
    FPid = -1;
}

// The lines replace those of an earlier call, and an empty text removes them. The stop comes first
// because Start does nothing while the server runs. The security database stays, so user and
// password still hold, but the port may change if a launch fails; call UseIn again in that case.
void TFirebirdServer::Reconfigure(const std::string& lines) {
    Stop();
    FExtraConfiguration = lines;
    WriteConfiguration();
    Start();
}

void TFirebirdServer::UseIn(const TTestInstall& install) const {
    const std::string settings = install.Home() + "/orvndbm.ini";
    TIniFile ini;
    // Loaded first so that the installation's other settings survive the save.
    ini.LoadFromFile(settings);
    ini.WriteString("main", "dbserver", Address());
    ini.WriteString("main", "defaultdbpassword", FPassword);
    if (!ini.SaveToFile(settings)) throw std::runtime_error("cannot write " + settings);
}

// For the embedded engine FServer stays null, which is how UseIn knows that there is nothing to
// write into the installation.
TEngineUnderTest::TEngineUnderTest(TEngineKind kind) : FKind(kind) {
    if (kind == TEngineKind::Server) {
        FServer = std::make_unique<TFirebirdServer>();
        FUser = FServer->User();
        FPassword = FServer->Password();
    } else {
        FUser = TTestDatabases::User;
        FPassword = TTestDatabases::Password;
    }
}

void TEngineUnderTest::UseIn(const TTestInstall& install) const {
    if (FServer) FServer->UseIn(install);
}

std::string EngineKindName(TEngineKind kind) {
    return kind == TEngineKind::Server ? "Server" : "Embedded";
}
