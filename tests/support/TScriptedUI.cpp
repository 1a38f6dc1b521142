/*
 * Takes the place of the program's user interface while the object lives: the constructor installs
 * it and the destructor puts the earlier one back, so nested objects must end in reverse order.
 * Tests fill the queues beforehand, questions and dialogs take their answers from the front, and
 * the texts shown are kept for checking.
 */
#include "support/TScriptedUI.h"

TScriptedUI::TScriptedUI() : FPrevious(SetUI(this)) {}
TScriptedUI::~TScriptedUI() { SetUI(FPrevious); }

bool TScriptedUI::AskOkCancel(TBoxKind kind, const std::string& text) {
    // The text lands in Questions as well, and one answer is used up.
    Boxes.push_back({kind, text});
    return AskYesNo(text);
}

bool TScriptedUI::AskYesNo(const std::string& text) {
    Questions.push_back(text);
    if (Answers.empty()) return false;
    bool a = Answers.front();
    Answers.pop_front();
    return a;
}

uint32_t TScriptedUI::ShowProgress(const std::string& text, std::function<void(uint32_t)>) {
    ProgressTexts.push_back(text);
    // Handles start at 1 because 0 is what HideProgress leaves in a closed one.
    return FNext++;
}

bool TScriptedUI::AskNewPassword(std::string& password) {
    if (Passwords.empty() || Passwords.front().empty()) return false;
    password = Passwords.front();
    Passwords.pop_front();
    return true;
}

// Refused passwords are used up too: with "a" and "b" queued and only "b" accepted, both are gone
// and the result is true.
bool TScriptedUI::AskArchivePassword(const std::string&, const std::function<bool(const std::string&)>& verify,
                                     std::string& password) {
    while (!Passwords.empty()) {
        password = Passwords.front();
        Passwords.pop_front();
        if (!verify || verify(password)) return true;
    }
    return false;
}

bool TScriptedUI::AskMakeBackup(TMakeBackupRequest& request) {
    if (Backups.empty()) return false;
    TMakeBackupRequest answer = Backups.front();
    Backups.pop_front();
    request.FileName = answer.FileName;
    request.Comments = answer.Comments;
    request.UsePassword = answer.UsePassword;
    request.Password = answer.Password;
    return true;
}

std::vector<std::string> TScriptedUI::ErrorBoxes() const {
    std::vector<std::string> r;
    for (const auto& b : Boxes)
        if (b.Kind == TBoxKind::Error) r.push_back(b.Text);
    return r;
}
