#pragma once

#include "core/TUserInterface.h"

#include <QPointer>
#include <QWidget>

#include <map>

class TProgressWindow;

// The user interface of the desktop program: message boxes, the progress window and the
// dialogs, all in Qt. Boxes and progress windows are owned by the main window when one
// is set (SetOwner), else they are top-level windows.
class TQtUI : public TUserInterface {
public:
    TQtUI();
    ~TQtUI() override;

    void SetOwner(QWidget* owner) { FOwner = owner; }
    QWidget* Owner() const { return FOwner; }

    void ShowMessage(TBoxKind kind, const std::string& text) override;
    bool AskOkCancel(TBoxKind kind, const std::string& text) override;
    bool AskYesNo(const std::string& text) override;

    uint32_t ShowProgress(const std::string& text, std::function<void(uint32_t)> onCancel) override;
    void HideProgress(uint32_t& handle) override;
    void SetProgressText(uint32_t handle, const std::string& text) override;
    void SetProgressButtonEnabled(uint32_t handle, bool enabled) override;
    void ProcessEvents() override;

    bool AskNewPassword(std::string& password) override;
    bool AskArchivePassword(const std::string& archive, const std::function<bool(const std::string&)>& verify,
                            std::string& password) override;
    bool AskMakeBackup(TMakeBackupRequest& request) override;

    // A box of the given kind with the given buttons over an owner (the window's own
    // boxes); returns the button pressed.
    static int Box(QWidget* owner, TBoxKind kind, const std::string& text, int buttons, bool bringToFront = true);
    // Yes/No with the warning icon, as the window's confirmations and the dialogs' checks ask.
    static bool AskWarningYesNo(QWidget* owner, const std::string& text);

    // The open progress window of a handle; null when none.
    TProgressWindow* ProgressWindow(uint32_t handle) const;
    // The progress window shown last and still open; null when none.
    TProgressWindow* CurrentProgressWindow() const;

    // The interface in force when it is this one; null otherwise.
    static TQtUI* Current();

private:
    QPointer<QWidget> FOwner;
    std::map<uint32_t, QPointer<TProgressWindow>> FWindows;
    uint32_t FNext = 1;
    TUserInterface* FPrevious = nullptr;
};
