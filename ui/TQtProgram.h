#pragma once

#include <memory>
#include <string>

class QApplication;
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

    // Creates the application (a display that cannot be reached ends the process with
    // NoDisplayMessage and exit code 255) and puts the Qt interface in force.
    TQtProgram(int& argc, char** argv);
    ~TQtProgram();

    // Creates the main window, listens on the socket through which later starts hand
    // over, shows the window and runs until it closes.
    void RunMainWindow(const std::string& corePath, const std::string& socketPath);

private:
    std::unique_ptr<QApplication> FApp;
    std::unique_ptr<TQtUI> FUI;
};
