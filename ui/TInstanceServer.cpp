/*
 * Accepts local connections, drops those of other users and turns the line "show" into a signal.
 * After Listen the event loop calls Accept, which gives each connection a handler that waits for a
 * line, the size limit or a hang-up before it reads and closes.
 */
#include "ui/TInstanceServer.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest request read; anything longer is not a request of ours.
constexpr qint64 MaxRequest = 64;

bool PeerIsThisUser(QLocalSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    int fd = int(socket.socketDescriptor());
    // A closed socket has descriptor -1 and a failed query proves nothing, so both count as a
    // foreign peer.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

} // namespace

TInstanceServer::TInstanceServer(const std::string& socketPath, QObject* parent)
    : QObject(parent), FPath(socketPath), FServer(new QLocalServer(this)) {
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TInstanceServer::Accept);
}

TInstanceServer::~TInstanceServer() { FServer->close(); }

bool TInstanceServer::Listen() {
    const QString path = QString::fromStdString(FPath);
    QLocalServer::removeServer(path);
    return FServer->listen(path);
}

QString TInstanceServer::ErrorText() const { return FServer->errorString(); }

void TInstanceServer::Accept() {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(*socket)) {
            socket->abort();
            continue;
        }
        // The socket deletes itself after disconnecting, so the handler holds a pointer that turns
        // null with it.
        QPointer<QLocalSocket> guarded(socket);
        auto handle = [this, guarded] {
            if (!guarded) return;
            if (guarded->canReadLine() || guarded->bytesAvailable() >= MaxRequest ||
                guarded->state() != QLocalSocket::ConnectedState) {
                QByteArray line = guarded->readLine(MaxRequest).trimmed();
                guarded->disconnectFromServer();
                if (line == "show") emit ShowRequested();
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, handle);
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are handled here.
        if (socket->bytesAvailable() > 0) handle();
    }
}
