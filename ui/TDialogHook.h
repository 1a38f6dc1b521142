#pragma once

#include <functional>

class QDialog;

// Every modal dialog and box of the window runs through Exec. Normally that is the
// dialog's own exec(); a test sets an answerer instead of a user, which is called once
// the dialog is shown and waits for input, and again whenever a check failed and the
// dialog stays open (WaitsAgain). The answerer fills fields and presses buttons; it runs
// inside the dialog's event loop, so nothing sleeps or polls.
class TDialogHook {
public:
    using TAnswer = std::function<void(QDialog*)>;
    static void Set(TAnswer answer);
    static bool Active();

    // Shows the dialog modally and returns its result. bringToFront raises it above
    // other windows first.
    static int Exec(QDialog& dialog, bool bringToFront = true);
    // The dialog is still open and waits for the user again.
    static void WaitsAgain(QDialog& dialog);
};
