/*
 * Connects a long operation's callbacks to the user interface, the log and the abort flag. The
 * event makers wrap the virtual On* methods, so a derived host's overrides are the ones called.
 * Status and pack progress callbacks pump the interface's events and then report through abort
 * whether to stop; file progress only records counts and updates the text. Cancel and stop signals
 * both end in FAborted, which nothing here clears.
 */
#include "core/TOperationHost.h"

#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCrashHandler.h"
#include "core/TUserInterface.h"

#include <cstring>

// The returned callback holds a bare pointer to this host, as do the three below, so the host must
// outlive whoever keeps them.
TStatusEvent TOperationHost::StatusEvent() {
    return [this](bool advance, bool& abort, const std::string& text, bool error) {
        OnStatus(advance, abort, text, error);
    };
}

TPackProgressEvent TOperationHost::PackProgressEvent() {
    return [this](int64_t done, int64_t total, bool& abort) { OnPackProgress(done, total, abort); };
}

TFileProgressEvent TOperationHost::FileProgressEvent() {
    return [this](int current, int total, uint32_t window) { OnFileProgress(current, total, window); };
}

TPasswordRequestEvent TOperationHost::PasswordRequestEvent() {
    return [this](std::string& password, bool& proceed) { OnPasswordRequest(password, proceed); };
}

void TOperationHost::OnPasswordRequest(std::string& password, bool& proceed) {
    proceed = true;
    // Clearing FAskPassword beforehand and filling FCachedPassword answers requests without a
    // question.
    if (FAskPassword) {
        std::string typed;
        proceed = UI().AskArchivePassword(FPasswordArchive, nullptr, typed);
        FCachedPassword = typed;
        FAskPassword = false;
    }
    password = FCachedPassword;
}

bool TOperationHost::CheckAborted() {
    // Reading the three handlers back costs a system call each, and the callbacks come
    // several times per file: a look every 20 ms is enough. The engine replaces them only
    // while a database worker runs, whose own wait puts ours back before it ends.
    const auto now = std::chrono::steady_clock::now();
    if (now - FHandlersChecked >= std::chrono::milliseconds(20)) {
        EnsureStopHandlers();
        FHandlersChecked = now;
    }
    // Testing FAborted keeps the log to one line; a signal that comes after Cancel is not logged.
    if (int sig = StopRequestSignal(); sig != 0 && !FAborted) {
        FAborted = true;
        WriteLog(OrvFormat("signal %d (%s) received: stopping", sig, std::string(strsignal(sig))));
    }
    return FAborted;
}

void TOperationHost::OnStatus(bool, bool& abort, const std::string& text, bool) {
    FStatusText = text;
    AppendLogPane(FlattenLogText(text));
    // Events run before the check, so a Cancel click handled here already stops the operation in
    // this callback.
    UI().ProcessEvents();
    abort = CheckAborted();
}

void TOperationHost::OnPackProgress(int64_t done, int64_t total, bool& abort) {
    // Integer division rounds down, so 2 of 3 shows 66; an unknown or empty total shows 0 instead
    // of dividing by zero.
    int percent = total > 0 ? int(done * 100 / total) : 0;
    if (FProgress != 0) {
        std::string line = FProgressCaption;
        // The counts come from the latest OnFileProgress; until it reports a positive total, the
        // file line is left out.
        if (FTotalFiles > 0) line += "\r\n" + OrvFormat("Processing file %d of %d", FCurrentFile, FTotalFiles);
        line += OrvFormat(" (%d%%)", percent);
        UI().SetProgressText(FProgress, line);
    }
    AppendLogPane(OrvFormat("%d%% done", percent));
    UI().ProcessEvents();
    abort = CheckAborted();
}

void TOperationHost::OnFileProgress(int current, int total, uint32_t progressWindow) {
    // Kept even when there is no window to update, because OnPackProgress builds its text from
    // them.
    FCurrentFile = current;
    FTotalFiles = total;
    if (progressWindow == 0) return;
    std::string text = FProgressCaption;
    // A negative count leaves just the caption.
    if (current >= 0 && total >= 0) text += "\r\n" + OrvFormat("Processing file %d of %d", current, total);
    UI().SetProgressText(progressWindow, text);
}

// Stops nothing itself: the operation learns of it at its next status or pack callback. The button
// is disabled so that it cannot be clicked again meanwhile.
void TOperationHost::CancelClick(uint32_t progressWindow) {
    UI().SetProgressText(progressWindow, "Aborting... Please wait.");
    UI().SetProgressButtonEnabled(progressWindow, false);
    FAborted = true;
}

// Any earlier window is hidden first, since FProgress can hold only one. Without a Cancel button
// the handler passed on stays empty.
void TOperationHost::ShowProgress(bool withCancel) {
    HideProgress();
    std::function<void(uint32_t)> onCancel;
    if (withCancel) onCancel = [this](uint32_t h) { CancelClick(h); };
    FProgress = UI().ShowProgress(FProgressCaption, onCancel);
}

void TOperationHost::HideProgress() { UI().HideProgress(FProgress); }
