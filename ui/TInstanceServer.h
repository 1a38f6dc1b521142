#pragma once

#include <QObject>

#include <string>

class QLocalServer;

// The running window's end of the single-instance hand-over: a local socket in the user's
// runtime folder on which a later start asks this one to come forward ("show"). Only
// processes of the same user are heard (peer credentials are checked), and nothing but
// the one request is read.
class TInstanceServer : public QObject {
    Q_OBJECT
public:
    explicit TInstanceServer(const std::string& socketPath, QObject* parent = nullptr);
    ~TInstanceServer() override;

    // Starts listening; false (with the reason in ErrorText) when the socket cannot be
    // made. The caller holds the instance lock, so a socket file left by a crashed
    // instance is removed first.
    bool Listen();
    QString ErrorText() const;

signals:
    void ShowRequested();

private:
    void Accept();

    std::string FPath;
    QLocalServer* FServer;
};
