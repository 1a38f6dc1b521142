#pragma once

#include "core/TCallbacks.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The owner of the callbacks of a long operation: the main window in an interactive run,
// a never-shown stand-in in a batch run. It keeps the progress caption, the abort flag set
// by the progress window's Cancel button, and a password given ahead for a restore.
class TOperationHost {
public:
    virtual ~TOperationHost() = default;

    std::string FProgressCaption;
    bool FAborted = false;
    std::string FCachedPassword;
    bool FAskPassword = true;
    std::string FStatusText;
    // The archive a password request is about, for the question's text.
    std::string FPasswordArchive;
    // The progress window of the running operation (0: none).
    uint32_t FProgress = 0;

    TStatusEvent StatusEvent();
    TPackProgressEvent PackProgressEvent();
    TFileProgressEvent FileProgressEvent();
    TPasswordRequestEvent PasswordRequestEvent();

    virtual void OnStatus(bool advance, bool& abort, const std::string& text, bool error);
    virtual void OnPackProgress(int64_t done, int64_t total, bool& abort);
    virtual void OnFileProgress(int current, int total, uint32_t progressWindow);
    // Asks the user once per operation (while FAskPassword is set), then answers with
    // FCachedPassword.
    virtual void OnPasswordRequest(std::string& password, bool& proceed);
    // The progress window's Cancel button.
    virtual void CancelClick(uint32_t progressWindow);

    // Sets FAborted when a stop signal arrived (logged once); true when aborted.
    bool CheckAborted();

    // Shows the progress window with FProgressCaption (and a Cancel button when asked).
    void ShowProgress(bool withCancel);
    void HideProgress();

protected:
    // A line for the window's log pane; the console shows nothing.
    virtual void AppendLogPane(const std::string& text) {}

private:
    int FCurrentFile = 0;
    int FTotalFiles = 0;
    std::chrono::steady_clock::time_point FHandlersChecked{};
};
