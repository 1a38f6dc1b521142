#pragma once

#include <memory>
#include <string>

class QApplication;
class TOperationHost;
class TQtBatchHost;
class TQtUI;

// The desktop side of the program: the Qt application and the Qt user interface, from
// before the start-up's first box to the end of the process.
class TQtProgram {
public:
    // True when a window can be shown: a display ($DISPLAY, $WAYLAND_DISPLAY) or a Qt
    // platform named in $QT_QPA_PLATFORM.
    static bool DisplayAvailable();
    // The message of a start without a display; also given when the display cannot be
    // reached.
    static const char* NoDisplayMessage();
    // True when an unattended run may show its progress window and boxes: a display is
    // named ($DISPLAY, $WAYLAND_DISPLAY), no platform without a screen ("offscreen",
    // "minimal", "minimalegl") is named in $QT_QPA_PLATFORM, and the application starts.
    // A box there that nobody can see would stop the run for good, and a display that went
    // away (a stale $DISPLAY in a scheduler's environment) must not fail it: in both cases
    // the run stays on the console. Tried in a child process, before this one starts any
    // thread; call it before creating a TQtProgram.
    static bool BatchDisplayUsable(int argc, char** argv);

    // Creates the application (a display that cannot be reached ends the process with
    // NoDisplayMessage and exit code 255) and puts the Qt interface in force.
    TQtProgram(int& argc, char** argv);
    ~TQtProgram();

    // Creates the main window, listens on the socket through which later starts hand
    // over, shows the window and runs until it closes.
    void RunMainWindow(const std::string& corePath, const std::string& socketPath);
    // The host of an unattended run: made at the first call, listening on the socket through
    // which later starts ask the run to come forward; lives as long as this object.
    TOperationHost& BatchHost(const std::string& socketPath);

private:
    std::unique_ptr<QApplication> FApp;
    std::unique_ptr<TQtUI> FUI;
    std::unique_ptr<TQtBatchHost> FBatchHost;
};
