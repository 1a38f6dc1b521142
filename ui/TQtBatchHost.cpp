#include "ui/TQtBatchHost.h"

#include "core/OrvFormat.h"
#include "core/TActivityLog.h"
#include "ui/TProgressWindow.h"
#include "ui/TQtUI.h"

#include <QApplication>
#include <QWidget>

TQtBatchHost::TQtBatchHost(const std::string& socketPath) : FServer(socketPath) {
    connect(&FServer, &TInstanceServer::ShowRequested, this, &TQtBatchHost::RaiseFromOtherStart);
    FListening = FServer.Listen();
    if (!FListening)
        WriteLog(OrvFormat("cannot listen for later starts on %s: %s", socketPath, FServer.ErrorText().toStdString()));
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
        if (target->isMinimized()) target->setWindowState(target->windowState() & ~Qt::WindowMinimized);
        target->show();
        target->raise();
        target->activateWindow();
    }
    emit RaisedOnRequest(target != nullptr);
}
