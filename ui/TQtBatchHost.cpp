/*
 * Links an unattended run to the outside: a request from a later start raises the window that
 * matters now, and a stop signal closes the open box. Both arrive as events, so they work only
 * while a box's loop or the operation's callbacks process events.
 */
#include "ui/TQtBatchHost.h"

#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "core/TCrashHandler.h"
#include "ui/TProgressWindow.h"
#include "ui/TQtUI.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

TQtBatchHost::TQtBatchHost(const std::string& socketPath) : FServer(socketPath) {
    connect(&FServer, &TInstanceServer::ShowRequested, this, &TQtBatchHost::RaiseFromOtherStart);
    FListening = FServer.Listen();
    if (!FListening)
        WriteLog(OrvFormat("cannot listen for later starts on %s: %s", socketPath, FServer.ErrorText().toStdString()));
    // Runs whenever events are processed: inside a box's own loop too.
    auto* stopWatch = new QTimer(this);
    // The signal is polled, so a box is closed within about 100 ms; a further box opened
    // afterwards is closed at a later tick, as long as the signal stays set.
    stopWatch->setInterval(100);
    connect(stopWatch, &QTimer::timeout, this, &TQtBatchHost::CloseBoxOnStop);
    stopWatch->start();
}

void TQtBatchHost::CloseBoxOnStop() {
    if (StopRequestSignal() == 0) return;
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        WriteLog(OrvFormat("stop signal: the box \"%s\" is closed unanswered", box->windowTitle().toStdString()));
        box->reject();
    }
}

TQtBatchHost::~TQtBatchHost() = default;

void TQtBatchHost::RaiseFromOtherStart() {
    // A box waits for the user: that is what the user must see. Otherwise the progress
    // window of the running operation.
    QWidget* target = QApplication::activeModalWidget();
    if (!target) {
        TQtUI* ui = TQtUI::Current();
        target = ui ? ui->CurrentProgressWindow() : nullptr;
    }
    if (target) {
        // Only the minimised bit is cleared, so a maximised window comes back maximised.
        if (target->isMinimized()) target->setWindowState(target->windowState() & ~Qt::WindowMinimized);
        target->show();
        target->raise();
        target->activateWindow();
    }
    emit RaisedOnRequest(target != nullptr);
}
