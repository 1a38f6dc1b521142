#pragma once

#include "core/TUserInterface.h"

// A user interface that shows nothing, opens no progress window and refuses every
// question; a test overrides what it records or answers.
class TSilentUI : public TUserInterface {
public:
    void ShowMessage(TBoxKind, const std::string&) override {}
    bool AskOkCancel(TBoxKind, const std::string&) override { return false; }
    bool AskYesNo(const std::string&) override { return false; }
    uint32_t ShowProgress(const std::string&, std::function<void(uint32_t)>) override { return 0; }
    void HideProgress(uint32_t& handle) override { handle = 0; }
    void SetProgressText(uint32_t, const std::string&) override {}
    void SetProgressButtonEnabled(uint32_t, bool) override {}
    void ProcessEvents() override {}
    bool AskNewPassword(std::string&) override { return false; }
    bool AskArchivePassword(const std::string&, const std::function<bool(const std::string&)>&,
                            std::string&) override {
        return false;
    }
    bool AskMakeBackup(TMakeBackupRequest&) override { return false; }
};
