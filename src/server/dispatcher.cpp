#include "server/dispatcher.h"

#include <QDebug>

#include <unistd.h>

#include "server/connection.h"
#include "server/counters.h"
#include "server/pool.h"

SyncServerDispatcher::SyncServerDispatcher(SyncServerCounters &counters, int maxConnections,
    SyncServerBurstLog &capReached, const ServerSettingsSource &settings, Metrics &metrics)
    : counts(counters)
    , maxConnections(maxConnections)
    , serverSettings(settings)
    , registry(metrics)
    , capReached(capReached)
{ }

void SyncServerDispatcher::offer(qintptr descriptor, bool makeRoom)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        first = offered.isEmpty();
        offered.append({descriptor, makeRoom});
    }
    if (first)
        QMetaObject::invokeMethod(this, "takeOffered", Qt::QueuedConnection);
}

void SyncServerDispatcher::takeOffered()
{
    QList<QPair<qintptr, bool>> taken;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        taken.swap(offered);
    }
    roundStart = lastId + 1;
    for (const auto &descriptor : qAsConst(taken))
        adopt(descriptor.first, descriptor.second);
}

void SyncServerDispatcher::adopt(qintptr descriptor, bool makeRoom)
{
    if (makeRoom && !makeRoomFor(descriptor))
        return;
    SyncServerConnection *connection = new SyncServerConnection(++lastId, *this, this);
    connections.insert(connection->id(), connection);
    readingHeads.append(connection);
    if (!connection->adopt(descriptor)) {
        remove(connection);
        delete connection;
    }
}

// Closes the connection that has waited longest for its request head. One taken over in this
// round has not yet had a turn of the event loop to deliver a request that is on its way: then
// the new connection is closed instead.
bool SyncServerDispatcher::makeRoomFor(qintptr descriptor)
{
    --counts.evictionsPending;
    SyncServerConnection *oldest = readingHeads.value(0);
    if (!oldest || oldest->id() >= roundStart) {
        ::close(int(descriptor));
        --counts.readingHeads;
        --counts.openConnections;
        ++counts.refusedByCap;
        if (capReached.opens())
            qWarning() << "Connection cap of" << maxConnections
                       << "reached: closing new connections at once";
        return false;
    }
    ++counts.idleEvicted;
    if (evicted.opens())
        qWarning() << "Connection cap of" << maxConnections
                   << "reached: closing the connections that wait longest for a request";
    oldest->abort();
    return true;
}

void SyncServerDispatcher::answerReady(quint64 id, const QByteArray &answer)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        first = answers.isEmpty();
        answers.append({id, answer});
    }
    if (first)
        QMetaObject::invokeMethod(this, "deliverAnswers", Qt::QueuedConnection);
}

void SyncServerDispatcher::deliverAnswers()
{
    QList<QPair<quint64, QByteArray>> taken;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        taken.swap(answers);
    }
    for (auto &answer : taken) {
        SyncServerConnection *connection = connections.value(answer.first);
        // Freed as the connection hands it to its socket.
        const QByteArray bytes = std::move(answer.second);
        answer.second = QByteArray();
        if (connection)
            connection->sendAnswer(bytes);
    }
}

void SyncServerDispatcher::closeIdle()
{
    const QList<SyncServerConnection *> open = connections.values();
    for (SyncServerConnection *connection : open) {
        if (connection->isReadingHead() || (pool && pool->cancel(connection->id())))
            connection->abort();
    }
}

void SyncServerDispatcher::abortAll()
{
    const QList<SyncServerConnection *> open = connections.values();
    for (SyncServerConnection *connection : open)
        connection->abort();
}

void SyncServerDispatcher::submit(
    SyncServerConnection *connection, const SyncServerRequest &request)
{
    if (pool)
        pool->submit(connection->id(), request, connection->peerAddress());
}

void SyncServerDispatcher::cancel(SyncServerConnection *connection)
{
    if (pool)
        pool->cancel(connection->id());
}

void SyncServerDispatcher::headEnded(SyncServerConnection *connection)
{
    if (readingHeads.removeOne(connection))
        --counts.readingHeads;
}

void SyncServerDispatcher::remove(SyncServerConnection *connection)
{
    headEnded(connection);
    if (connections.remove(connection->id()) > 0)
        --counts.openConnections;
}
