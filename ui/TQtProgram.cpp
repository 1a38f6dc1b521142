#include "ui/TQtProgram.h"

#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCrashHandler.h"
#include "ui/TBanner.h"
#include "ui/TInstanceServer.h"
#include "ui/TQtBatchHost.h"
#include "ui/TQtUI.h"
#include "ui/TfrmDBMMainForm.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

QtMessageHandler PreviousHandler = nullptr;

// Qt ends the process when it cannot reach the display; it ends with our message instead.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s: %s\n(%s)\n", msg::TitleError, TQtProgram::NoDisplayMessage(),
                     text.toLocal8Bit().constData());
        std::fflush(stderr);
        ::_exit(255);
    }
    if (PreviousHandler) PreviousHandler(type, context, text);
}

// In the child that tries the display: any fatal message (no display, no platform) ends it.
void ProbeHandler(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) ::_exit(1);
}

// The first platform $QT_QPA_PLATFORM names ("offscreen:fontengine=x;xcb" names offscreen).
std::string NamedPlatform() {
    const char* v = std::getenv("QT_QPA_PLATFORM");
    std::string name = v ? v : "";
    return name.substr(0, name.find_first_of(":;"));
}

} // namespace

bool TQtProgram::BatchDisplayUsable(int argc, char** argv) {
    if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return false;
    const std::string platform = NamedPlatform();
    if (platform == "offscreen" || platform == "minimal" || platform == "minimalegl") return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The platform's complaints about an unreachable display are not the run's output.
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        qInstallMessageHandler(ProbeHandler);
        int childArgc = argc;
        QApplication probe(childArgc, argv);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool TQtProgram::DisplayAvailable() {
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") || EnvSet("QT_QPA_PLATFORM");
}

const char* TQtProgram::NoDisplayMessage() {
    return "The main window needs a display; give a mode word to run without one";
}

TQtProgram::TQtProgram(int& argc, char** argv) {
    PreviousHandler = qInstallMessageHandler(MessageHandler);
    QApplication::setApplicationName("orvndbm");
    QApplication::setOrganizationName("Orvane");
    QApplication::setApplicationDisplayName(msg::AppTitle);
    QGuiApplication::setDesktopFileName("orvndbm");
    FApp = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(PreviousHandler);
    // The application set the C locale from the environment; numbers in files and logs
    // keep the point as decimal separator.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setWindowIcon(AppIcon());
    FUI = std::make_unique<TQtUI>();
}

TQtProgram::~TQtProgram() {
    FBatchHost.reset();
    FUI.reset();
    FApp.reset();
}

void TQtProgram::RunMainWindow(const std::string& corePath, const std::string& socketPath) {
    TfrmDBMMainForm window;
    FUI->SetOwner(&window);
    TInstanceServer server(socketPath);
    QObject::connect(&server, &TInstanceServer::ShowRequested, &window, &TfrmDBMMainForm::RaiseFromOtherStart);
    if (!server.Listen())
        WriteLog(OrvFormat("cannot listen for later starts on %s: %s", socketPath,
                           server.ErrorText().toStdString()));
    // SIGTERM, SIGINT and SIGHUP end the program as closing its window does: a running
    // operation stops first (its callbacks read the signal and roll it back), an open
    // dialog is cancelled, then the window closes and saves its list.
    QTimer stopWatch;
    bool stopLogged = false;
    QObject::connect(&stopWatch, &QTimer::timeout, &window, [&window, &stopLogged] {
        const int sig = StopRequestSignal();
        if (sig == 0) return;
        if (!stopLogged) {
            WriteLog(OrvFormat("signal %d (%s) received: closing the window", sig, strsignal(sig)));
            stopLogged = true;
        }
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
            return;
        }
        window.close();
    });
    stopWatch.start(100);
    window.show();
    QApplication::exec();
    FUI->SetOwner(nullptr);
}

TOperationHost& TQtProgram::BatchHost(const std::string& socketPath) {
    if (!FBatchHost) {
        // No event loop of the application runs; a box or a progress window that closes
        // must not post a quit that ends the next box at once.
        QApplication::setQuitOnLastWindowClosed(false);
        FBatchHost = std::make_unique<TQtBatchHost>(socketPath);
    }
    return *FBatchHost;
}
