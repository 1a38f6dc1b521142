#pragma once

#include "core/TOperationHost.h"
#include "ui/TInstanceServer.h"

#include <QObject>

#include <string>

// The never-shown main window of an unattended run on a desktop. It owns the run's
// callbacks as the plain host does (progress text, the abort flag that the progress
// window's Cancel sets, stop signals) while the Qt interface in force shows the progress
// window and the boxes. It listens on a socket of its own in the runtime folder, so that a
// later interactive start can bring the run forward: the box it waits on, else its progress
// window, restored from minimised.
//
// A stop signal (a scheduler or an installer ending the run) closes the box the run waits
// on with its negative answer, as if nobody had answered; the operation reads the signal
// at its next callback as before.
//
// Its socket is not the window's: a later batch start must tell a run with a window (which
// takes the request, exit 0) from one without (nothing was done, exit 255).
class TQtBatchHost : public QObject, public TOperationHost {
    Q_OBJECT
public:
    // Listens at once; the caller holds the instance lock, so a socket file left by a
    // crashed run is replaced. A socket that cannot be made is logged: the run goes on.
    explicit TQtBatchHost(const std::string& socketPath);
    ~TQtBatchHost() override;

    bool Listening() const { return FListening; }
    // Another start asked the run to come forward.
    void RaiseFromOtherStart();

signals:
    // After a request to come forward was handled; shown is false when the run shows no
    // window ("q").
    void RaisedOnRequest(bool shown);

private:
    void CloseBoxOnStop();

    TInstanceServer FServer;
    bool FListening = false;
};
