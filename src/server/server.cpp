#include "server/server.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "config/keys.h"
#include "server/addresslimits.h"
#include "server/dispatcher.h"
#include "server/pool.h"
#include "server/waitroom.h"
#include "server/watcher.h"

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
// While this many accepted connections wait for the I/O thread to take them over, the listener
// leaves the next ones in the listen backlog for a moment: a flood the I/O thread lags behind
// then holds no more descriptors than that, and the connections behind it are accepted, not
// refused, once the I/O thread has caught up.
const int MostHandedOver = AcceptBatch;
const int HandOverPauseMs = 5;
// Descriptors the process holds besides the connections and the workers' database connections:
// the listener, the watcher's connection, the log, the client side's connections, files.
const rlim_t ReservedDescriptors = 256;

} // namespace

SyncServer::SyncServer(QObject *parent, const ServerSettingsSource &settings,
    const DatabaseSettingsSource &database, Metrics &metrics)
    : QTcpServer(parent)
    , serverSettings(settings)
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
    waitCap = limit(limits.maxWaiting, ServerMaxWaiting, defaultMaxWaiting, 1000000);
    fitDescriptorLimit();
    addressLimits = std::make_unique<SyncServerAddressLimits>(
        limit(limits.addressConnections, ServerAddressConnections,
            SyncServerAddressLimits::defaultConnections(connectionCap), 100000),
        limit(limits.addressHandshakes, ServerAddressHandshakes,
            SyncServerAddressLimits::defaultHandshakes, 100000));

    waitRoom = std::make_unique<SyncServerWaitRoom>(counts.waiting);
    dispatcher = new SyncServerDispatcher(
        counts, connectionCap, capReached, *addressLimits, *waitRoom, waitCap, settings, metrics);
    SyncServerDispatcher *answers = dispatcher;
    pool = std::make_unique<SyncServerPool>(
        poolLimits, counts,
        [answers](quint64 id, const QByteArray &answer) { answers->answerReady(id, answer); },
        [answers](quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream) {
            answers->streamReady(id, stream);
        },
        [answers](const SyncServerWaitRoom::Parked &parked) { answers->parkReady(parked); },
        settings, database);
    dispatcher->setPool(pool.get());
    SyncServerPool *workers = pool.get();
    watcher = std::make_unique<SyncServerWatcher>(
        *waitRoom,
        [workers](const std::function<bool(DbManager &)> &task) { workers->submitTask(task); },
        [workers](const QList<SyncServerWaitRoom::Parked> &woken) {
            for (const SyncServerWaitRoom::Parked &parked : woken)
                workers->submit(parked.id, parked.request, parked.peerAddress, parked.deadline);
        });
    watcher->start();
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
    // Nothing is woken any more: the waiting requests are answered as they stand.
    watcher->stop();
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

int SyncServer::connectionsPerAddress() const
{
    return addressLimits->connectionCap();
}

int SyncServer::handshakesPerAddress() const
{
    return addressLimits->handshakeCap();
}

void SyncServer::incomingConnection(qintptr socketDescriptor)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    QHostAddress address;
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr *>(&peer), &length) == 0)
        address.setAddress(reinterpret_cast<const sockaddr *>(&peer));
    take(socketDescriptor, SyncServerAddressLimits::textOf(address),
        serverSettings().tlsConfigured());
}

void SyncServer::take(qintptr descriptor, const QString &address, bool tls)
{
    SyncServerDispatcher::Offer accepted {
        descriptor, address, tls, SyncServerDispatcher::Room::Free};
    if (stopped || !admit(accepted)) {
        ::close(int(descriptor));
        return;
    }
    ++counts.openConnections;
    ++counts.readingHeads;
    dispatcher->offer(accepted);
}

// The caps of the connection's address first, TLS handshakes before connections as they cost
// most; then the overall cap.
bool SyncServer::admit(SyncServerDispatcher::Offer &accepted)
{
    using Admission = SyncServerAddressLimits::Admission;
    using Event = SyncServerAddressLimits::Event;
    switch (addressLimits->admit(accepted.address, accepted.handshake)) {
    case Admission::HandshakesRefused:
        ++counts.refusedByCap;
        addressLimits->logOnce(accepted.address, Event::HandshakesRefused);
        return false;
    case Admission::ConnectionsRefused:
        ++counts.refusedByCap;
        addressLimits->logOnce(accepted.address, Event::ConnectionsRefused);
        return false;
    case Admission::MakeRoom:
        // One of the address's own makes room: the overall count stays as it is.
        ++counts.addressEvictionsPending;
        accepted.room = SyncServerDispatcher::Room::SameAddress;
        return true;
    case Admission::Admitted:
        break;
    }
    bool makeRoom = false;
    if (roomFor(makeRoom)) {
        accepted.room
            = makeRoom ? SyncServerDispatcher::Room::Anywhere : SyncServerDispatcher::Room::Free;
        return true;
    }
    addressLimits->headEnded(accepted.address);
    addressLimits->closed(accepted.address, accepted.handshake);
    return false;
}

// Below the cap there is room. At the cap, a connection still reading its head makes room
// (idle connections must not lock honest peers out); otherwise the new one is refused. The
// connections about to be closed for others count as gone.
bool SyncServer::roomFor(bool &makeRoom)
{
    const int leaving = counts.evictionsPending + counts.addressEvictionsPending;
    if (counts.openConnections - counts.waitingConnections - leaving < connectionCap)
        return true;
    if (counts.readingHeads - leaving > 0) {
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

// Every connection, waiting or working, holds a descriptor, and so do the database connections
// and the files of the process: the soft limit is raised to fit them, as far as the hard limit
// allows; below that, the wait cap gives way.
void SyncServer::fitDescriptorLimit()
{
    const rlim_t others = rlim_t(workerCount) + ReservedDescriptors;
    const rlim_t needed = rlim_t(connectionCap) + rlim_t(waitCap) + others;
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    if (files.rlim_cur < needed && files.rlim_cur != RLIM_INFINITY) {
        rlimit raised = files;
        raised.rlim_cur
            = files.rlim_max == RLIM_INFINITY ? needed : qMin<rlim_t>(needed, files.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    if (files.rlim_cur >= needed || files.rlim_cur == RLIM_INFINITY)
        return;
    const rlim_t room = files.rlim_cur > rlim_t(connectionCap) + others
        ? files.rlim_cur - rlim_t(connectionCap) - others
        : 0;
    const int fitting = int(qMax<rlim_t>(1, room));
    qWarning().noquote() << QStringLiteral(
        "Descriptor limit of %1 leaves room for %2 waiting requests, not %3: "
        "raise the process's hard limit (LimitNOFILE=) to %4")
                                .arg(quint64(files.rlim_cur))
                                .arg(fitting)
                                .arg(waitCap)
                                .arg(quint64(needed));
    waitCap = fitting;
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
    // Whether connections start with a handshake, once per wake-up rather than per connection.
    const bool tls = serverSettings().tlsConfigured();
    for (int taken = 0; taken < AcceptBatch && acceptNotifier;) {
        if (dispatcher->waitingOffers() >= MostHandedOver) {
            pauseAccepting(HandOverPauseMs);
            return;
        }
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        const int descriptor = ::accept4(
            int(socketDescriptor()), reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            ++taken;
            take(descriptor,
                SyncServerAddressLimits::textOf(
                    QHostAddress(reinterpret_cast<const sockaddr *>(&peer))),
                tls);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (acceptFailures.opens())
            qWarning() << "Cannot accept connections:" << strerror(errno) << "- retrying";
        pauseAccepting(AcceptPauseMs);
        return;
    }
}

void SyncServer::pauseAccepting(int milliseconds)
{
    acceptNotifier->setEnabled(false);
    QTimer::singleShot(
        milliseconds, acceptNotifier, [notifier = acceptNotifier] { notifier->setEnabled(true); });
}
