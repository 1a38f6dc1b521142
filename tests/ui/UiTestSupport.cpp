/*
 * Sets up the Qt application the UI tests share and answers their dialogs from a queue of steps.
 * TestApp must run before a widget is made. TDialogScript then installs a callback in TDialogHook
 * that takes the front step for each dialog, or rejects the dialog when none is left. The callback
 * points to the script until its destructor clears the hook.
 */
#include "UiTestSupport.h"

#include "support/TTestInstall.h"
#include "ui/TDialogHook.h"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace {

QtMessageHandler QtDefaultHandler = nullptr;

// The offscreen platform says for every window that it cannot raise it; that is noise.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith("This plugin does not support")) return;
    if (QtDefaultHandler) QtDefaultHandler(type, context, text);
}

} // namespace

QApplication& TestApp() {
    static QApplication* app = [] {
        // The 0 keeps a platform already set. This must precede QApplication, which reads the
        // variable when built.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        QtDefaultHandler = qInstallMessageHandler(QuietHandler);
        // Static because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "test_ui";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        // QApplication takes the locale from the environment on Unix, so the numeric part is reset
        // afterwards.
        std::setlocale(LC_NUMERIC, "C");
        return a;
    }();
    return *app;
}

std::string BoxText(QDialog* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    return box ? box->text().toStdString() : std::string();
}

std::string Describe(QDialog* dialog) {
    std::string d = dialog->windowTitle().toStdString();
    if (qobject_cast<QMessageBox*>(dialog)) d += ": " + BoxText(dialog);
    return d;
}

TDialogScript::TDialogScript() {
    TDialogHook::Set([this](QDialog* dialog) {
        Seen.push_back(Describe(dialog));
        if (FSteps.empty()) {
            Unexpected.push_back(Describe(dialog));
            dialog->done(QDialog::Rejected);
            return;
        }
        // Taken off the queue before it runs, so a dialog opened inside the step gets the
        // following one.
        TStep step = std::move(FSteps.front());
        FSteps.pop_front();
        step(dialog);
    });
}

TDialogScript::~TDialogScript() { TDialogHook::Set(nullptr); }

TDialogScript& TDialogScript::Then(TStep step) {
    FSteps.push_back(std::move(step));
    return *this;
}

TDialogScript& TDialogScript::ThenBox(QMessageBox::StandardButton button, std::string* text) {
    return Then([button, text](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (!box || !box->button(button)) {
            ADD_FAILURE() << "expected a message box with that button, got " << Describe(dialog);
            dialog->done(QDialog::Rejected);
            return;
        }
        if (text) *text = BoxText(dialog);
        box->button(button)->click();
    });
}

void CopySampleArchive(const std::string& to) {
    WriteTextFile(to, ReadTextFile(std::string(ORVNDBM_SOURCE_DIR) + "/tests/data/archive/sample-v11.qkp"));
}
