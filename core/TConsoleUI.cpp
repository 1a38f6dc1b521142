#include "core/TConsoleUI.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TCrashHandler.h"
#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "platform/TPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

TConsoleUI& DefaultUI() {
    static TConsoleUI ui;
    return ui;
}
// Null stands for the console. The pointer is not owned: an interface set here must outlive its
// use.
TUserInterface* CurrentUI = nullptr;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

} // namespace

TUserInterface& UI() {
    return CurrentUI ? *CurrentUI : DefaultUI();
}

TUserInterface* SetUI(TUserInterface* ui) {
    // Taken through UI(), so the result is never null, and handing it back to SetUI later restores
    // the previous interface, the console included.
    TUserInterface* old = &UI();
    CurrentUI = ui;
    return old;
}

const char* BoxTitle(TBoxKind kind) {
    switch (kind) {
    case TBoxKind::Error:
        return msg::TitleError;
    case TBoxKind::Warning:
        return msg::TitleWarning;
    case TBoxKind::Information:
        return msg::TitleInformation;
    case TBoxKind::Question:
        return msg::TitleQuestion;
    }
    return msg::TitleError;
}

void ShowErrorBox(const std::string& message) {
    UI().ShowMessage(TBoxKind::Error, message);
}

// Decided once, at construction. Both ends must be terminals: stdin to read the answers, stderr to
// show the prompts.
TConsoleUI::TConsoleUI() : FInteractive(::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {}

void TConsoleUI::ClearProgressLine() {
    if (FProgressLineOpen) {
        // Back to the first column, then erase to the end of the line.
        std::cerr << "\r\033[K";
        FProgressLineOpen = false;
    }
}

void TConsoleUI::ShowMessage(TBoxKind kind, const std::string& text) {
    ClearProgressLine();
    std::string t = text;
    // Each pass removes one carriage return and searches again from the start, so the loop ends
    // and "\r\r\n" also shrinks to a single "\n", in two passes.
    for (size_t p; (p = t.find("\r\n")) != std::string::npos;)
        t.replace(p, 2, "\n");
    std::cerr << BoxTitle(kind) << ": " << PrintableText(t, true) << std::endl;
}

bool TConsoleUI::ReadLine(std::string& line, bool echo) {
    if (!FInteractive) return false;
    termios old{};
    bool restore = false;
    if (!echo && ::tcgetattr(STDIN_FILENO, &old) == 0) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // The old settings are put back only if the change took effect. Every way out of the loop
        // below is a break, so none can skip that step and leave the terminal without echo.
        restore = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    // Read a byte at a time, looking between bytes for a stop signal: SIGTERM, SIGINT or
    // SIGHUP at a prompt answer it the way Cancel does, instead of being noted and then
    // stopping whatever the next answer starts.
    bool ok = false;
    line.clear();
    for (;;) {
        if (StopRequestSignal() != 0) break;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // Waits at most 100 ms, so a stop signal is noticed soon even when nothing is typed. The
        // byte is then read straight from the descriptor, because poll cannot see what an input
        // stream has already buffered.
        int ready = ::poll(&in, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = !line.empty(); // the end of the input ends its last line
            break;
        }
        if (c == '\n') {
            ok = true;
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (restore) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        // With echo off the user's Enter did not move the cursor, so the line is ended here.
        std::cerr << std::endl;
    }
    return ok;
}

bool TConsoleUI::AskOkCancel(TBoxKind kind, const std::string& text) {
    ShowMessage(kind, text);
    if (!FInteractive) return false;
    for (;;) {
        std::cerr << "[O]K / [C]ancel? " << std::flush;
        std::string a;
        // An unknown or empty answer asks again, but a failed read counts as Cancel; otherwise the
        // loop would spin at the end of the input.
        if (!ReadLine(a, true)) return false;
        a = Lower(a);
        if (a == "o" || a == "ok") return true;
        if (a == "c" || a == "cancel") return false;
    }
}

bool TConsoleUI::AskYesNo(const std::string& text) {
    ShowMessage(TBoxKind::Question, text);
    if (!FInteractive) return false;
    for (;;) {
        std::cerr << "[Y]es / [N]o? " << std::flush;
        std::string a;
        if (!ReadLine(a, true)) return false;
        a = Lower(a);
        if (a == "y" || a == "yes") return true;
        if (a == "n" || a == "no") return false;
    }
}

uint32_t TConsoleUI::ShowProgress(const std::string& text, std::function<void(uint32_t)>) {
    // The newest handle takes over the line; an older one no longer matches FShown, so its later
    // calls cannot change or clear what is shown. A handle is given out without a terminal too.
    FShown = FNextHandle++;
    if (FInteractive) {
        ClearProgressLine();
        std::cerr << text << std::flush;
        FProgressLineOpen = true;
    }
    return FShown;
}

void TConsoleUI::HideProgress(uint32_t& handle) {
    if (handle == 0) return;
    if (handle == FShown) {
        ClearProgressLine();
        FShown = 0;
    }
    handle = 0;
}

void TConsoleUI::SetProgressText(uint32_t handle, const std::string& text) {
    if (!FInteractive || handle == 0 || handle != FShown) return;
    // The window's second line follows the first on the same terminal line.
    std::string t;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // A CRLF pair counts as one break: "Packing\r\n3 of 7" is shown as "Packing - 3 of 7".
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            t += " - ";
        } else {
            t += text[i];
        }
    }
    std::cerr << "\r\033[K" << t << std::flush;
    FProgressLineOpen = true;
}

bool TConsoleUI::AskNewPassword(std::string& password) {
    if (!FInteractive) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string a, b;
        ClearProgressLine();
        std::cerr << "New archive password: " << std::flush;
        if (!ReadLine(a, false)) return false;
        std::cerr << "Repeat the password: " << std::flush;
        if (!ReadLine(b, false)) return false;
        // The caller's password is set only when both entries agree. Two empty entries agree as
        // well; AskMakeBackup asks about that case itself.
        if (a == b) {
            password = a;
            return true;
        }
        ShowMessage(TBoxKind::Error, msg::PasswordsDiffer);
    }
    return false;
}

bool TConsoleUI::AskArchivePassword(const std::string& archive,
                                    const std::function<bool(const std::string&)>& verify,
                                    std::string& password) {
    if (const char* env = std::getenv(PasswordEnvVar)) {
        password = env;
        // A password given that does not open the archive is no choice not to give one:
        // the caller must not go on as if somebody had cancelled.
        if (verify && !verify(password)) throw EOrvError(OrvFormat(msg::InvalidPasswordFor, PrintableText(archive, true)));
        return true;
    }
    // Nobody to ask: say what is missing rather than end as if the user had cancelled.
    if (!FInteractive) {
        std::cerr << msg::PasswordNotSpecified << " for " << PrintableText(archive, true) << ": set " << PasswordEnvVar
                  << " or run on a terminal\n";
        throw EOrvError(msg::PasswordNotSpecified);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        ClearProgressLine();
        std::cerr << "Password for " << archive << ": " << std::flush;
        if (!ReadLine(password, false)) return false;
        if (!verify || verify(password)) return true;
        ShowMessage(TBoxKind::Error, "Invalid password");
    }
    return false;
}

bool TConsoleUI::AskMakeBackup(TMakeBackupRequest& request) {
    if (!FInteractive) return false;
    ClearProgressLine();
    std::cerr << "Comments [" << request.Comments << "]: " << std::flush;
    std::string comments;
    if (!ReadLine(comments, true)) return false;
    // An empty answer keeps the comment shown in brackets.
    if (!comments.empty()) request.Comments = comments;
    // The checks of the dialog's OK, in its order; a failed check asks again.
    for (;;) {
        std::cerr << "Backup file [" << request.FileName << "]: " << std::flush;
        std::string name;
        if (!ReadLine(name, true)) return false;
        if (name.empty()) name = request.FileName;
        if (Trim(name).empty()) {
            ShowMessage(TBoxKind::Error, msg::NoFileNameSpecified);
            continue;
        }
        request.UsePassword = AskYesNo("Protect the backup with a password?");
        // An earlier pass of the loop may have left a password here, which must not remain if the
        // user now declines one.
        request.Password.clear();
        if (request.UsePassword) {
            if (!AskNewPassword(request.Password)) return false;
            if (request.Password.empty() && !AskYesNo(msg::EmptyPasswordWarning)) continue;
        }
        // The full path serves only the checks below; the request receives the name as entered.
        // Until then request.FileName is unchanged, so every new pass offers the same default.
        std::string full = GetPathRelativeTo(request.BaseFolder, name);
        if (!request.EmptyDataBackup.empty() && SameFilePath(full, request.EmptyDataBackup)) {
            ShowMessage(TBoxKind::Error, msg::SavingOverEmptyDataBackup);
            continue;
        }
        if (Platform().FileExists(full)) {
            ShowMessage(TBoxKind::Warning, OrvFormat(msg::ReplaceExistingFile, full));
            if (!AskYesNo("Replace it?")) continue;
        }
        request.FileName = name;
        return true;
    }
}
