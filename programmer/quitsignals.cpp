#include "quitsignals.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kDrainChunk = 64;

// The handler's one way into the event loop; set before any handler is.
int wakeFd = -1;

void wakeEventLoop(int)
{
    const int savedErrno = errno;
    const char byte = 0;
    // A byte that does not fit is not missed: the socket holds a wake-up already.
    [[maybe_unused]] const ssize_t written = write(wakeFd, &byte, 1);
    errno = savedErrno;
}

void drain(int fd)
{
    char bytes[kDrainChunk];
    for (;;) {
        const ssize_t got = read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
    }
}

} // namespace

void quitOnTerminationSignals()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        qWarning("quorvel: SIGINT, SIGTERM and SIGHUP end the program without closing its port (%s)",
                 std::strerror(errno));
        return;
    }
    const int readFd = ends[0];
    wakeFd = ends[1];
    auto *notifier = new QSocketNotifier(readFd, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [readFd] {
        drain(readFd);
        // A modal dialog open now is closed first, then the window, whose
        // close ends a waiting exchange and the event loop.
        QApplication::closeAllWindows();
    });

    for (const int signal : kQuitSignals) {
        struct sigaction inherited = {};
        if (sigaction(signal, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = wakeEventLoop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}
