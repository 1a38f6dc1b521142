#pragma once

#include "core/TUserInterface.h"

#include <cstdio>

// The user interface of a machine without a display. Boxes are lines on stderr
// ("Safekeep Error: ..."). Questions are asked on the terminal; without one (standard
// input is not a terminal) the answer is No / Cancel. Passwords are read without echo,
// or taken from the environment variable ORVNDBM_PASSWORD. Progress is one line on
// stderr, rewritten in place, only on a terminal.
class TConsoleUI : public TUserInterface {
public:
    TConsoleUI();

    void ShowMessage(TBoxKind kind, const std::string& text) override;
    bool AskOkCancel(TBoxKind kind, const std::string& text) override;
    bool AskYesNo(const std::string& text) override;

    uint32_t ShowProgress(const std::string& text, std::function<void(uint32_t)> onCancel) override;
    void HideProgress(uint32_t& handle) override;
    void SetProgressText(uint32_t handle, const std::string& text) override;
    void SetProgressButtonEnabled(uint32_t handle, bool enabled) override {}
    void ProcessEvents() override {}

    bool AskNewPassword(std::string& password) override;
    // Without ORVNDBM_PASSWORD and without a terminal: "Password not specified" on stderr,
    // raised.
    bool AskArchivePassword(const std::string& archive, const std::function<bool(const std::string&)>& verify,
                            std::string& password) override;
    bool AskMakeBackup(TMakeBackupRequest& request) override;

    // Whether questions can be asked (standard input and error are terminals).
    bool Interactive() const { return FInteractive; }
    bool CanAsk() const override { return FInteractive; }

private:
    // One line from the terminal; false at end of input.
    bool ReadLine(std::string& line, bool echo);
    void ClearProgressLine();

    bool FInteractive;
    uint32_t FNextHandle = 1;
    uint32_t FShown = 0;
    bool FProgressLineOpen = false;
};

// The name of the environment variable that may carry an archive password.
inline constexpr const char* PasswordEnvVar = "ORVNDBM_PASSWORD";
