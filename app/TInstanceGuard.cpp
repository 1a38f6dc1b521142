/*
 * Lets one process hold a named lock and makes a later one knock on the holder's local sockets.
 * The lock alone decides who runs; the sockets only carry the request to show a window.
 */
#include "app/TInstanceGuard.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "platform/TPlatform.h"

#include <cerrno>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TInstanceGuard::~TInstanceGuard() { Platform().ReleaseNamedLock(FLock); }

bool TInstanceGuard::CheckPrevInstance() {
    // A repeated call keeps the lock already held.
    if (FLock >= 0) return true;
    FLock = Platform().AcquireNamedLock(InstanceName);
    if (FLock >= 0) return true;
    const int err = Platform().LastError();
    // Only EWOULDBLOCK means another holder; any other error leaves that question open, so it is
    // thrown.
    if (err != EWOULDBLOCK)
        throw EOrvError(OrvFormat(msg::CannotTakeInstanceLock, Platform().RuntimeFolder(), Platform().ErrorText(err)));
    // The main window, else a batch run that shows a window; both are best effort.
    FRaised = NotifyRunningInstance(SocketPath());
    if (!FRaised) NotifyRunningInstance(BatchSocketPath());
    return false;
}

std::string TInstanceGuard::SocketPath() {
    return Platform().RuntimeFolder() + "/" + SafeObjectName(InstanceName) + ".sock";
}

std::string TInstanceGuard::BatchSocketPath() {
    return Platform().RuntimeFolder() + "/" + SafeObjectName(InstanceName) + ".batch.sock";
}

bool TInstanceGuard::NotifyRunningInstance(const std::string& path) {
    sockaddr_un addr{};
    // The path needs room for its terminating zero: a 108-byte field takes 107 characters at most.
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // MSG_NOSIGNAL turns a vanished listener into a failed send instead of SIGPIPE.
    if (ok) ok = ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    ::close(fd);
    return ok;
}
