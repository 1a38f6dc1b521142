// scan_bench DIR: the scan for archives over the tree in DIR (bench/run-scan-bench makes
// it), timed three ways in turns, after one pass that warms the file system's caches:
// "walk" (the scan's walk alone, reporting each archive), "list" (ScanFolder into an empty
// backup list: every archive's header read and a record made, as the scan action does)
// and "find" (find DIR -iname '*.qkp'). Prints each one's best of five runs and the ratios.
// Then, where this process may empty the system's caches (root; /proc/sys/vm/drop_caches),
// walk and find from cold caches in turns, three times each, every run after emptying them:
// the file system's folders then come from the disk. Elsewhere it says that it could not.
// It makes its own installation in a temporary folder for the list.
#include "list/TArchiveWalk.h"
#include "list/TBackupFileList.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

size_t RunFind(const std::string& dir) {
    std::string cmd = "find '" + dir + "' -iname '*.qkp'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    size_t lines = 0;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ::pclose(p);
    return lines;
}

// Writes the dirty pages and empties the page, folder and inode caches; false when this
// process may not.
bool DropCaches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: scan_bench DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    char tmpl[] = "/tmp/orvscanbench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path core = root / "core", home = root / "home", user = root / "user";
    fs::create_directories(core / "db");
    fs::create_directories(home);
    fs::create_directories(user / "Documents");
    std::ofstream(root / "registry.ini") << "[Software\\Orvane\\Core]\nCorePath=" << core.string()
                                         << "\nrevision=100\ndbrevision=10\n";
    ::setenv("ORVANE_REGISTRY", (root / "registry.ini").c_str(), 1);
    ::setenv("ORVNDBM_HOME", home.c_str(), 1);
    ::setenv("HOME", user.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (user / ".local/share").c_str(), 1);

    auto walkOnly = [&] {
        TArchiveWalk walk({}, nullptr);
        walk.OnArchive = [](const std::string&) { return true; };
        walk.OnTick = [](const std::string&, size_t) {};
        walk.Walk(dir);
        return walk.Found();
    };
    auto intoList = [&] {
        TBackupFileList list;
        size_t found = list.ScanFolder(dir, {});
        return found == list.Count() ? found : 0;
    };
    auto find = [&] { return RunFind(dir); };

    // Warm the caches once; every method must see the same archives.
    const size_t want = find();
    if (walkOnly() != want || intoList() != want) {
        std::fprintf(stderr, "the methods found different numbers of archives (find: %zu)\n", want);
        return 1;
    }
    struct TMethod {
        const char* Name;
        std::function<size_t()> Run;
        double Best = 1e9;
    };
    std::vector<TMethod> methods = {{"walk", walkOnly}, {"list", intoList}, {"find", find}};
    for (int round = 0; round < 5; ++round) {
        for (TMethod& m : methods) {
            auto start = Clock::now();
            size_t found = m.Run();
            double s = Seconds(start);
            if (found != want) {
                std::fprintf(stderr, "%s found %zu archives, not %zu\n", m.Name, found, want);
                return 1;
            }
            m.Best = std::min(m.Best, s);
        }
    }
    const double findTime = methods[2].Best;
    std::printf("archives found by each: %zu\n", want);
    for (const TMethod& m : methods)
        std::printf("%-5s best of 5: %8.1f ms   %.2fx find\n", m.Name, m.Best * 1000.0, m.Best / findTime);

    // Cold: walk and find in turns, the caches emptied before every run.
    double coldBest[2] = {1e9, 1e9}, coldWorst[2] = {0, 0};
    for (int round = 0; round < 3; ++round) {
        for (int m : {0, 2}) {
            if (!DropCaches()) {
                std::printf("cold: not measured (this process may not empty the system's caches)\n");
                fs::remove_all(root);
                return 0;
            }
            auto start = Clock::now();
            size_t found = methods[size_t(m)].Run();
            double s = Seconds(start);
            if (found != want) {
                std::fprintf(stderr, "%s (cold) found %zu archives, not %zu\n", methods[size_t(m)].Name, found, want);
                return 1;
            }
            coldBest[m / 2] = std::min(coldBest[m / 2], s);
            coldWorst[m / 2] = std::max(coldWorst[m / 2], s);
        }
    }
    std::printf("cold caches, 3 runs each, the caches emptied before every run:\n");
    std::printf("walk  %8.1f - %8.1f ms\n", coldBest[0] * 1000.0, coldWorst[0] * 1000.0);
    std::printf("find  %8.1f - %8.1f ms\n", coldBest[1] * 1000.0, coldWorst[1] * 1000.0);
    std::printf("walk/find (best):  %.2fx\n", coldBest[0] / coldBest[1]);
    fs::remove_all(root);
    return 0;
}
