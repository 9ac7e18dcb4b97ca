#include "server/server.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "config/keys.h"
#include "server/dispatcher.h"
#include "server/pool.h"

namespace {

// A whole number from 1 to max in text, the value at key, else fallback (with a warning when the
// key is set).
int limit(const QString &text, const QString &key, int fallback, int max)
{
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int value = text.toInt(&ok);
    if (ok && value >= 1 && value <= max)
        return value;
    qWarning() << "Configuration" << key << "is not a number from 1 to" << max << ", using"
               << fallback;
    return fallback;
}

// After a failed accept (no descriptor left), the listener waits this long before it tries
// again, rather than spin on the connection it cannot take.
const int AcceptPauseMs = 100;
// Connections taken per wake-up of the listener, so that a flood leaves the event loop time for
// the rest of the process.
const int AcceptBatch = 256;

} // namespace

SyncServer::SyncServer(QObject *parent, const ServerSettingsSource &settings,
    const DatabaseSettingsSource &database, Metrics &metrics)
    : QTcpServer(parent)
{
    using namespace AppConfigUris_NS;
    const ServerSettings limits = settings();
    workerCount = limit(limits.workers, ServerWorkers, defaultWorkers, 1024);
    connectionCap
        = limit(limits.maxConnections, ServerMaxConnections, defaultMaxConnections, 100000);
    SyncServerPool::Limits poolLimits;
    poolLimits.workers = workerCount;
    poolLimits.statementTimeoutMs = 1000
        * limit(
            limits.statementTimeout, ServerStatementTimeout, defaultStatementTimeoutS, 24 * 3600);
    lockWaitS = limit(limits.lockWait, ServerLockWait, defaultLockWaitS, 3600);
    poolLimits.lockWaitMs = lockWaitS * 1000;
    // More than the pool would not be a cap.
    poolLimits.tableWorkers = qMin(workerCount,
        limit(limits.tableWorkers, ServerTableWorkers, qMax(1, workerCount / 2), 1024));

    dispatcher = new SyncServerDispatcher(counts, connectionCap, capReached, settings, metrics);
    SyncServerDispatcher *answers = dispatcher;
    pool = std::make_unique<SyncServerPool>(
        poolLimits, counts,
        [answers](quint64 id, const QByteArray &answer) { answers->answerReady(id, answer); },
        settings, database);
    dispatcher->setPool(pool.get());
    ioThread.setObjectName(QStringLiteral("sync server I/O"));
    dispatcher->moveToThread(&ioThread);
    ioThread.start();
}

SyncServer::~SyncServer()
{
    stop();
}

void SyncServer::stop(int graceMs)
{
    if (stopped)
        return;
    stopped = true;
    close();
    QMetaObject::invokeMethod(dispatcher, "closeIdle", Qt::BlockingQueuedConnection);
    const QDeadlineTimer grace(graceMs);
    while (counts.openConnections > 0 && !grace.hasExpired())
        QThread::msleep(10);
    QMetaObject::invokeMethod(dispatcher, "abortAll", Qt::BlockingQueuedConnection);
    // Workers still in an export end it (at most the statement time-out) before they stop.
    pool->stop();
    dispatcher->deleteLater();
    ioThread.quit();
    ioThread.wait();
    dispatcher = nullptr;
}

int SyncServer::tableWorkers() const
{
    return pool->tableWorkers();
}

void SyncServer::incomingConnection(qintptr socketDescriptor)
{
    bool makeRoom = false;
    if (stopped || !roomFor(makeRoom)) {
        ::close(int(socketDescriptor));
        return;
    }
    ++counts.openConnections;
    ++counts.readingHeads;
    dispatcher->offer(socketDescriptor, makeRoom);
}

// Below the cap there is room. At the cap, a connection still reading its head makes room
// (idle connections must not lock honest peers out); otherwise the new one is refused.
bool SyncServer::roomFor(bool &makeRoom)
{
    if (counts.openConnections < connectionCap)
        return true;
    if (counts.readingHeads - counts.evictionsPending > 0) {
        ++counts.evictionsPending;
        makeRoom = true;
        return true;
    }
    ++counts.refusedByCap;
    if (capReached.opens())
        qWarning() << "Connection cap of" << connectionCap
                   << "reached: closing new connections at once";
    return false;
}

bool SyncServer::listen(const QHostAddress &address, quint16 port)
{
    if (stopped || !QTcpServer::listen(address, port))
        return false;
    QTcpServer::pauseAccepting();
    acceptNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(acceptNotifier, &QSocketNotifier::activated, this, &SyncServer::acceptPending);
    return true;
}

void SyncServer::close()
{
    delete acceptNotifier;
    acceptNotifier = nullptr;
    QTcpServer::close();
}

// A connection that cannot be taken for want of descriptors or memory stays in the listen
// backlog; accepting pauses briefly and tries again.
void SyncServer::acceptPending()
{
    for (int taken = 0; taken < AcceptBatch && acceptNotifier;) {
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            ++taken;
            incomingConnection(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (acceptFailures.opens())
            qWarning() << "Cannot accept connections:" << strerror(errno) << "- retrying";
        acceptNotifier->setEnabled(false);
        QTimer::singleShot(AcceptPauseMs, acceptNotifier,
            [notifier = acceptNotifier] { notifier->setEnabled(true); });
        return;
    }
}
