// A batch run on a desktop: its progress window, its boxes and the hand-over to a later
// start, through the program's own start-up with the Qt host (offscreen platform, dialogs
// answered through the dialog hook); and the console wherever nobody could see a window.
#include "InProcessRun.h"

#include "app/TInstanceGuard.h"
#include "core/TCrashHandler.h"
#include "platform/TPlatform.h"
#include "support/TArchiveContents.h"
#include "support/TTestInstall.h"

#ifdef ORVNDBM_WITH_QT
#include "ui/TDialogHook.h"
#include "ui/TProgressWindow.h"
#include "ui/TQtBatchHost.h"
#include "ui/TQtUI.h"
#include "support/TestHelpers.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#endif

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A backup of plain files (no database), quick enough to run a few times.
struct TPlainInstall {
    TTestInstall Inst;
    std::string Script, Archive;
    TPlainInstall() {
        WriteTextFile(Inst.Core() + "/db/main.txt", "main");
        WriteTextFile(Inst.Core() + "/db/sub/deep.txt", "deep");
        Archive = Inst.Path("out.qkp");
        Script = Inst.Core() + "/bin/plain.ini";
        WriteTextFile(Script, "[_Main]\noutfile=" + Inst.Path("unused.qkp") +
                                  "\ndefpacklevel=fast\n[%COREPATH%\\db\\*.txt]\nscansubdirs=yes\n");
    }
    std::string Completion() const { return "Backup file " + Archive + " successfully created"; }
};

// Sets environment variables (empty value: unset) until destroyed.
class TScopedEnv {
public:
    explicit TScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            FSaved.emplace_back(name, old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string()));
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~TScopedEnv() {
        for (const auto& [name, saved] : FSaved) {
            if (saved.first) setenv(name.c_str(), saved.second.c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> FSaved;
};

} // namespace

// Where nobody could see a window (no display, a platform without a screen, a display that
// cannot be reached) a batch run is the console run: the completion box is a line on stderr
// and nothing waits for a click.
TEST(BatchWindow, WithoutAVisibleDisplayTheRunStaysOnTheConsole) {
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"no display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
        {"display, offscreen platform", {{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "offscreen"}}},
        {"display, minimal platform", {{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "minimal:enable_fonts"}}},
        {"display that cannot be reached", {{"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
    };
    for (const auto& [name, env] : cases) {
        SCOPED_TRACE(name);
        TPlainInstall s;
        TScopedEnv scoped(env);
        auto r = s.Inst.Run({"b", s.Script, "-bfn", s.Archive});
        EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(r.Stderr, "Safekeep Information: " + s.Completion() + "\n");
        EXPECT_TRUE(Contains(ReadLines(s.Inst.LogFile()).back(), s.Completion()));
    }
}

#ifdef ORVNDBM_WITH_QT

namespace {

QtMessageHandler QtDefaultHandler = nullptr;

// The offscreen platform says for every window that it cannot raise it; that is noise.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith("This plugin does not support")) return;
    if (QtDefaultHandler) QtDefaultHandler(type, context, text);
}

QApplication& BatchTestApp() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        QtDefaultHandler = qInstallMessageHandler(QuietHandler);
        static int argc = 1;
        static char name[] = "test_e2e";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        std::setlocale(LC_NUMERIC, "C");
        return a;
    }();
    return *app;
}

// Notes every progress window as it is shown: its first text and whether it has Cancel.
class TProgressWatch : public QObject {
public:
    TProgressWatch() { BatchTestApp().installEventFilter(this); }
    ~TProgressWatch() override { BatchTestApp().removeEventFilter(this); }
    std::vector<std::string> Shown; // "text" or "text [Cancel]"

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* p = qobject_cast<TProgressWindow*>(watched))
                Shown.push_back(p->Text().toStdString() + (p->CancelButton() ? " [Cancel]" : ""));
        return false;
    }
};

// Every box of the run is noted ("title: text") and answered with its default (OK), or
// left open while a stop signal arrives (StopInstead).
class TBoxAnswers {
public:
    TBoxAnswers() {
        TDialogHook::Set([this](QDialog* d) {
            auto* box = qobject_cast<QMessageBox*>(d);
            Seen.push_back(d->windowTitle().toStdString() + (box ? ": " + box->text().toStdString() : ""));
            if (!StopInstead) {
                d->done(box ? int(QMessageBox::Ok) : int(QDialog::Rejected));
                return;
            }
            EnsureStopHandlers(); // as the run's callbacks put them in place
            std::raise(SIGTERM);
            // Only against a hang: a box the run did not close fails the case.
            QTimer::singleShot(60000, d, [this, d] {
                LeftOpen = true;
                d->reject();
            });
        });
    }
    ~TBoxAnswers() {
        TDialogHook::Set(nullptr);
        ClearStopRequest();
    }
    bool StopInstead = false;
    bool LeftOpen = false;
    std::vector<std::string> Seen;
};

// The Qt host with a hook at its first status callback, when the run works under its
// progress window.
class TWatchedHost : public TQtBatchHost {
public:
    using TQtBatchHost::TQtBatchHost;
    std::function<void()> AtFirstStatus;
    void OnStatus(bool advance, bool& abort, const std::string& text, bool error) override {
        if (AtFirstStatus) std::exchange(AtFirstStatus, nullptr)();
        TQtBatchHost::OnStatus(advance, abort, text, error);
    }
};

const char* const Creating = "Creating  Orvane backup file... Please wait.";

} // namespace

// What a batch backup shows through the Qt host: the progress window with Cancel unless
// "q", the completion box unless "q", the error box unless "e"; Cancel stops the run with
// "Aborted by user" (no box, exit code 255) and the previous archive stays.
TEST(BatchWindow, ABackupShowsItsProgressWindowAndBoxes) {
    BatchTestApp();
    struct TCase {
        const char* Name;
        std::vector<std::string> Switches;
        bool BadScript;
        bool Cancel;
        int ExitCode;
        bool Progress;
        enum { NoBox, CompletionBox, ErrorBox } Box;
        bool StopAtBox = false; // a stop signal instead of an answer
    };
    const std::vector<TCase> cases = {
        {"plain", {}, false, false, 0, true, TCase::CompletionBox},
        {"no error boxes, success", {"-e"}, false, false, 0, true, TCase::CompletionBox},
        {"quiet", {"-q"}, false, false, 0, false, TCase::NoBox},
        {"quiet, failure", {"-q"}, true, false, 255, false, TCase::ErrorBox},
        {"no error boxes, failure", {"-e"}, true, false, 255, true, TCase::NoBox},
        {"cancelled", {}, false, true, 255, true, TCase::NoBox},
        // A scheduler stopping the run while a box waits: closed unanswered, the run ends.
        {"stopped while the error box waits", {"-q"}, true, false, 255, false, TCase::ErrorBox, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPlainInstall s;
        WriteTextFile(s.Archive, PreviousArchive);
        TQtUI ui;
        TProgressWatch progress;
        TBoxAnswers boxes;
        boxes.StopInstead = c.StopAtBox;
        TWatchedHost host(TInstanceGuard::BatchSocketPath());
        int cancels = 0;
        if (c.Cancel)
            host.AtFirstStatus = [&] {
                // Pressed from the event processing of the run's next callback.
                QTimer::singleShot(0, [&] {
                    TProgressWindow* p = ui.CurrentProgressWindow();
                    if (p && p->CancelButton()) {
                        p->CancelButton()->click();
                        ++cancels;
                    }
                });
            };
        std::vector<std::string> args = {"b", c.BadScript ? s.Inst.Path("missing.ini") : s.Script, "-bfn", s.Archive};
        args.insert(args.end(), c.Switches.begin(), c.Switches.end());
        const int code = RunInProcess(args, host);

        EXPECT_EQ(code, c.ExitCode);
        EXPECT_EQ(progress.Shown, c.Progress ? std::vector<std::string>{std::string(Creating) + " [Cancel]"}
                                             : std::vector<std::string>{});
        EXPECT_EQ(ui.CurrentProgressWindow(), nullptr); // closed however the run ended
        const std::string lastLog = ReadLines(s.Inst.LogFile()).back();
        switch (c.Box) {
        case TCase::NoBox:
            EXPECT_TRUE(boxes.Seen.empty()) << boxes.Seen.front();
            break;
        case TCase::CompletionBox:
            EXPECT_EQ(boxes.Seen, std::vector<std::string>{"Safekeep Information: " + s.Completion()});
            break;
        case TCase::ErrorBox:
            ASSERT_EQ(boxes.Seen.size(), 1u);
            EXPECT_TRUE(Contains(boxes.Seen[0], "Safekeep Error: ")) << boxes.Seen[0];
            EXPECT_TRUE(Contains(lastLog, boxes.Seen[0].substr(16))) << lastLog;
            break;
        }
        if (c.Cancel) {
            EXPECT_EQ(cancels, 1);
            EXPECT_TRUE(Contains(lastLog, ": Aborted by user")) << lastLog;
        }
        EXPECT_FALSE(boxes.LeftOpen);
        if (c.StopAtBox)
            EXPECT_TRUE(Contains(ReadTextFile(s.Inst.LogFile()),
                                 "stop signal: the box \"Safekeep Error\" is closed unanswered"));
        if (c.ExitCode == 0) EXPECT_TRUE(Contains(lastLog, s.Completion())) << lastLog;
        else EXPECT_EQ(ReadTextFile(s.Archive), PreviousArchive);
    }
}

// Two processes: a batch run with its progress window (this one), and the real program
// started without a mode word beside it, which hands over and ends with exit code 0; the
// batch run's progress window comes forward, restored from minimised.
TEST(BatchWindow, AnInteractiveStartBringsTheRunningBatchForward) {
    BatchTestApp();
    TPlainInstall s;
    TQtUI ui;
    TBoxAnswers boxes;
    TWatchedHost host(TInstanceGuard::BatchSocketPath());
    ASSERT_TRUE(host.Listening());
    std::vector<bool> raised; // per request: whether a window was there to come forward
    bool minimisedBefore = false, minimisedAfter = true, visibleAfter = false;
    TTestInstall::TRunResult second;
    QObject::connect(&host, &TQtBatchHost::RaisedOnRequest, [&](bool shown) { raised.push_back(shown); });
    host.AtFirstStatus = [&] {
        TProgressWindow* p = ui.CurrentProgressWindow();
        ASSERT_NE(p, nullptr);
        p->showMinimized();
        minimisedBefore = p->isMinimized();
        second = s.Inst.Run({});
        // The request waits on the socket; the run reads it while it processes events.
        QEventLoop loop;
        QObject::connect(&host, &TQtBatchHost::RaisedOnRequest, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit); // only against a hang
        if (raised.empty()) loop.exec();
        minimisedAfter = p->isMinimized();
        visibleAfter = p->isVisible();
    };
    const int code = RunInProcess({"b", s.Script, "-bfn", s.Archive}, host);

    EXPECT_EQ(second.ExitCode, 0) << second.Stderr;
    EXPECT_EQ(second.Stderr, "");
    EXPECT_EQ(raised, std::vector<bool>{true});
    EXPECT_TRUE(minimisedBefore);
    EXPECT_FALSE(minimisedAfter);
    EXPECT_TRUE(visibleAfter);
    // The run went on to its end; the second start wrote no line of its own.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(boxes.Seen, std::vector<std::string>{"Safekeep Information: " + s.Completion()});
    const std::string log = ReadTextFile(s.Inst.LogFile());
    size_t starts = 0;
    for (size_t at = log.find("orvndbm started with cmdline"); at != std::string::npos;
         at = log.find("orvndbm started with cmdline", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << log;
}

#endif
