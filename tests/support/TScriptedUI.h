#pragma once

#include "core/TUserInterface.h"

#include <deque>
#include <string>
#include <vector>

// A user interface for tests: records every box and progress text and answers questions
// and dialogs from queues (an empty queue answers No / Cancel).
class TScriptedUI : public TUserInterface {
public:
    TScriptedUI();
    ~TScriptedUI() override;

    struct TBox {
        TBoxKind Kind;
        std::string Text;
    };
    std::vector<TBox> Boxes;
    std::vector<std::string> ProgressTexts;
    std::deque<bool> Answers;           // OK/Cancel and Yes/No questions
    std::vector<std::string> Questions; // the texts of those questions, in order
    std::deque<std::string> Passwords;  // password dialogs; empty: cancelled
    std::deque<TMakeBackupRequest> Backups;

    void ShowMessage(TBoxKind kind, const std::string& text) override { Boxes.push_back({kind, text}); }
    bool AskOkCancel(TBoxKind kind, const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    uint32_t ShowProgress(const std::string& text, std::function<void(uint32_t)> onCancel) override;
    void HideProgress(uint32_t& handle) override { handle = 0; }
    void SetProgressText(uint32_t, const std::string& text) override { ProgressTexts.push_back(text); }
    void SetProgressButtonEnabled(uint32_t, bool) override {}
    void ProcessEvents() override {}
    bool AskNewPassword(std::string& password) override;
    bool AskArchivePassword(const std::string& archive, const std::function<bool(const std::string&)>& verify,
                            std::string& password) override;
    bool AskMakeBackup(TMakeBackupRequest& request) override;

    std::vector<std::string> ErrorBoxes() const;

private:
    TUserInterface* FPrevious;
    uint32_t FNext = 1;
};
