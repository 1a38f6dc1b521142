// window_bench [COUNT]: the time from creating the main window to its first drawn grid,
// with COUNT archives (default 1000) in the backup list, and the process's memory then.
// Three starts: "warm" (the stored list, no archive changed since its last refresh: no
// header is read), "changed" (every archive touched since: every header is read again)
// and "first" (no stored list: the backup folder is scanned and every archive read).
// It makes its own installation in a temporary folder; the archives are copies of the
// sample archive of the tests.
#include "list/TBackupFileList.h"
#include "ui/TQtUI.h"
#include "ui/TfrmDBMMainForm.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

// Waits (processing events) until the grid's viewport has painted once.
class TPaintSpy : public QObject {
public:
    bool Painted = false;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) Painted = true;
        return QObject::eventFilter(o, e);
    }
};

void Start(const char* name, int count) {
    QElapsedTimer timer;
    timer.start();
    long before = RssKb();
    {
        TfrmDBMMainForm window;
        TPaintSpy spy;
        window.dbgGrid->viewport()->installEventFilter(&spy);
        window.show();
        while (!spy.Painted) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const qint64 ms = timer.elapsed();
        std::printf("%-8s %5d archives  start to drawn window %6lld ms  RSS %6ld KiB (window and list %+ld KiB)  %zu listed\n",
                    name, count, (long long)ms, RssKb(), RssKb() - before, window.List().Count());
    }
    QApplication::processEvents();
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    char tmpl[] = "/tmp/orvwinbench-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    const fs::path core = root / "core", home = root / "home", user = root / "user";
    fs::create_directories(core / "db");
    fs::create_directories(home);
    fs::create_directories(user / "Documents");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(root / "registry.ini") << "[Software\\Orvane\\Core]\nCorePath=" << core.string() << "\nrevision=100\ndbrevision=10\n";
    setenv("ORVANE_REGISTRY", (root / "registry.ini").c_str(), 1);
    setenv("ORVNDBM_HOME", home.c_str(), 1);
    setenv("HOME", user.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (user / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    const fs::path folder = user / "Documents/My Orvane Projects/Backup";
    fs::create_directories(folder);
    const fs::path sample = fs::path(ORVNDBM_SOURCE_DIR) / "tests/data/archive/sample-v11.qkp";
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "orvane_db_%04d.qkp", i);
        fs::copy_file(sample, folder / name);
    }

    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    TQtUI ui;
    std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
    // The first start scans and stores the list; the next ones load it.
    Start("first", count);
    Start("warm", count);
    for (const auto& entry : fs::directory_iterator(folder))
        fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) + std::chrono::seconds(2));
    Start("changed", count);
    Start("warm", count);
    fs::remove_all(root);
    return 0;
}
