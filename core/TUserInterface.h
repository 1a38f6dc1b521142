#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Kinds of message box; each has its title ("Safekeep Error", ...) and icon.
enum class TBoxKind { Error, Warning, Information, Question };

// What the make-backup dialog shows and returns.
struct TMakeBackupRequest {
    std::string BaseFolder;  // where a name typed without a folder lands
    std::string FileName;    // proposed, then chosen (as typed)
    std::string Comments;
    bool UsePassword = false;
    std::string Password;
    // The archive of empty data files, which no dialog may save over.
    std::string EmptyDataBackup;
};

// The one way the engine reaches the user. The Qt window and the console each implement
// it; tests script it. Progress windows are named by a handle, 0 meaning none.
class TUserInterface {
public:
    virtual ~TUserInterface() = default;

    // A box with one OK button.
    virtual void ShowMessage(TBoxKind kind, const std::string& text) = 0;
    // OK/Cancel; true for OK.
    virtual bool AskOkCancel(TBoxKind kind, const std::string& text) = 0;
    // Yes/No question; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
    // Whether somebody is there to answer a question; when not, every question is
    // answered with its negative button.
    virtual bool CanAsk() const { return true; }

    // Progress window: with a button (always "Cancel") when onCancel is set.
    virtual uint32_t ShowProgress(const std::string& text, std::function<void(uint32_t)> onCancel) = 0;
    // Closes the window and sets the handle to 0; nothing for 0.
    virtual void HideProgress(uint32_t& handle) = 0;
    virtual void SetProgressText(uint32_t handle, const std::string& text) = 0;
    virtual void SetProgressButtonEnabled(uint32_t handle, bool enabled) = 0;
    // Lets the window handle pending events (nothing on the console).
    virtual void ProcessEvents() = 0;

    // The new-password dialog: a password typed twice. False when cancelled.
    virtual bool AskNewPassword(std::string& password) = 0;
    // The password-request dialog in its verifying form: it closes with OK only for a
    // password that verify accepts. The typed password is returned in either case.
    virtual bool AskArchivePassword(const std::string& archive,
                                    const std::function<bool(const std::string&)>& verify,
                                    std::string& password) = 0;
    // The make-backup dialog. False when cancelled.
    virtual bool AskMakeBackup(TMakeBackupRequest& request) = 0;
};

// The interface in force (the console one until another is set).
TUserInterface& UI();
TUserInterface* SetUI(TUserInterface* ui);
// Title text of a box kind.
const char* BoxTitle(TBoxKind kind);
// An error box, the way the runs report errors they do not raise.
void ShowErrorBox(const std::string& message);
