/*
 * Puts the program's questions, messages and progress display on the screen with Qt. An object
 * installs itself as the interface in force when it is made and gives the place back when it is
 * destroyed. Boxes and dialogs run modally through TDialogHook::Exec, while progress windows are
 * modeless and are known to callers by a number that FWindows maps to the window.
 */
#include "ui/TQtUI.h"

#include "ui/TDialogHook.h"
#include "ui/TProgressWindow.h"
#include "ui/TfrmInputPassword.h"
#include "ui/TfrmMakeBackup.h"
#include "ui/TfrmPasswordRequest.h"

#include <QApplication>
#include <QMessageBox>

namespace {

QString BoxText(const std::string& text) {
    QString t = QString::fromStdString(text);
    t.replace("\r\n", "\n");
    return t;
}

QMessageBox::Icon BoxIcon(TBoxKind kind) {
    switch (kind) {
    case TBoxKind::Error:
        return QMessageBox::Critical;
    case TBoxKind::Warning:
        return QMessageBox::Warning;
    case TBoxKind::Information:
        return QMessageBox::Information;
    case TBoxKind::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

} // namespace

TQtUI::TQtUI() { FPrevious = SetUI(this); }

TQtUI::~TQtUI() {
    // The map holds guarded pointers: a window already deleted along with its owner reads as null
    // here, and deleting null does nothing.
    for (auto& [handle, window] : FWindows)
        delete window.data();
    // The previous interface returns only if this one is still in force; one installed later is
    // left alone.
    if (&UI() == this) SetUI(FPrevious == this ? nullptr : FPrevious);
}

TQtUI* TQtUI::Current() { return dynamic_cast<TQtUI*>(&UI()); }

int TQtUI::Box(QWidget* owner, TBoxKind kind, const std::string& text, int buttons, bool bringToFront) {
    // The buttons travel as an int holding Qt's StandardButton values, so exec() returns a value
    // that callers can compare with QMessageBox::Yes or Ok.
    QMessageBox box(BoxIcon(kind), BoxTitle(kind), BoxText(text),
                    QMessageBox::StandardButtons(buttons), owner);
    box.setObjectName("messageBox");
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    return TDialogHook::Exec(box, bringToFront);
}

bool TQtUI::AskWarningYesNo(QWidget* owner, const std::string& text) {
    return Box(owner, TBoxKind::Warning, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtUI::ShowMessage(TBoxKind kind, const std::string& text) {
    Box(FOwner, kind, text, QMessageBox::Ok);
}

bool TQtUI::AskOkCancel(TBoxKind kind, const std::string& text) {
    return Box(FOwner, kind, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

bool TQtUI::AskYesNo(const std::string& text) {
    return Box(FOwner, TBoxKind::Question, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

uint32_t TQtUI::ShowProgress(const std::string& text, std::function<void(uint32_t)> onCancel) {
    uint32_t handle = FNext++;
    // Handle 0 means "no window". After 4294967295 the counter wraps to 0 and is moved on to 1.
    if (FNext == 0) FNext = 1;
    auto* window = new TProgressWindow(handle, QString::fromStdString(text), std::move(onCancel), FOwner);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    FWindows[handle] = window;
    window->show();
    window->raise();
    // Shown at once, before the operation starts its work.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return handle;
}

void TQtUI::HideProgress(uint32_t& handle) {
    if (handle == 0) return;
    auto it = FWindows.find(handle);
    if (it != FWindows.end()) {
        if (it->second) {
            // Hidden at once but deleted from the event loop, because this can be reached from the
            // window's own Cancel handler, which must still return into a living object.
            it->second->hide();
            it->second->deleteLater();
        }
        FWindows.erase(it);
    }
    // The caller's handle is cleared, so a second call with it returns at the first test.
    handle = 0;
}

TProgressWindow* TQtUI::ProgressWindow(uint32_t handle) const {
    auto it = FWindows.find(handle);
    return it == FWindows.end() ? nullptr : it->second.data();
}

TProgressWindow* TQtUI::CurrentProgressWindow() const {
    // The map is sorted by handle and handles count upwards, so the walk from the end meets the
    // newest window first; null entries are windows already gone.
    for (auto it = FWindows.rbegin(); it != FWindows.rend(); ++it)
        if (it->second) return it->second.data();
    return nullptr;
}

void TQtUI::SetProgressText(uint32_t handle, const std::string& text) {
    if (TProgressWindow* w = ProgressWindow(handle)) w->SetText(QString::fromStdString(text));
}

void TQtUI::SetProgressButtonEnabled(uint32_t handle, bool enabled) {
    if (TProgressWindow* w = ProgressWindow(handle)) w->SetButtonEnabled(enabled);
}

void TQtUI::ProcessEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

bool TQtUI::AskNewPassword(std::string& password) {
    TfrmInputPassword dialog(nullptr);
    if (TDialogHook::Exec(dialog) != QDialog::Accepted) return false;
    password = dialog.Password();
    return true;
}

bool TQtUI::AskArchivePassword(const std::string& archive, const std::function<bool(const std::string&)>& verify,
                               std::string& password) {
    TfrmPasswordRequest dialog(FOwner);
    dialog.FVerify = bool(verify);
    dialog.FArchiveName = archive;
    dialog.FCheck = verify;
    int result = TDialogHook::Exec(dialog);
    // The password is copied out whatever the answer was; callers must go by the result, not by
    // the string.
    password = dialog.Password();
    dialog.RethrowCheckFailure();
    return result == QDialog::Accepted;
}

bool TQtUI::AskMakeBackup(TMakeBackupRequest& request) {
    TfrmMakeBackup dialog(nullptr);
    dialog.SetRequest(request);
    if (TDialogHook::Exec(dialog) != QDialog::Accepted) return false;
    // The request is written back only after acceptance, so a cancelled dialog leaves the caller's
    // values as they were.
    dialog.GetRequest(request);
    return true;
}
