/*
 * Carries a stop signal from the handler, where hardly any call is allowed, to ordinary code in
 * the event loop. The static write end links the two, so only one watcher can exist at a time.
 */
#include "app/stopsignalwatcher.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int StopSignalWatcher::writeEnd = -1;

StopSignalWatcher::StopSignalWatcher(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    // Non-blocking, so the handler can never hang in its write. On failure no handler is installed
    // and both signals keep their present action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        qWarning() << "Cannot watch for SIGTERM and SIGINT:" << strerror(errno);
        return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignalWatcher::readSignal);

    // Installed last, when the write end and the notifier are ready for a signal.
    struct sigaction action = {};
    action.sa_handler = &StopSignalWatcher::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

StopSignalWatcher::~StopSignalWatcher()
{
    // The handlers go before the descriptors are closed, so that no later signal writes to a
    // closed or reused one.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (readEnd >= 0) {
        ::close(readEnd);
        ::close(writeEnd);
        writeEnd = -1;
    }
}

// Async-signal-safe: one write of one byte, errno kept.
void StopSignalWatcher::handle(int signalNumber)
{
    // The interrupted code may be about to read errno, which write() and signal() can change.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    if (writeEnd >= 0 && ::write(writeEnd, &byte, 1) < 0) { }
    signal(signalNumber, SIG_DFL);
    errno = savedErrno;
}

void StopSignalWatcher::readSignal()
{
    char byte = 0;
    if (::read(readEnd, &byte, 1) != 1)
        return;
    // Both signals go back to their default action in the handler: a second one while the
    // service is stopping ends it without waiting.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    emit stopRequested(byte == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
}
