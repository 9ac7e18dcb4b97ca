/*
 * Keeps the open connections by id and stands between them and the worker pool. A request goes to
 * the pool under its connection's id, and the answer comes back under the same id, queued onto
 * this object's thread and matched to the connection there. The list of connections still reading
 * their heads is a subset of that table and decides which one is evicted.
 */
#include "syncserverdispatcher.h"

#include <QDebug>

#include "syncserverconnection.h"
#include "syncservercounters.h"
#include "syncserverpool.h"

SyncServerDispatcher::SyncServerDispatcher(SyncServerCounters &counters, int maxConnections)
    : counts(counters)
    , maxConnections(maxConnections)
{ }

void SyncServerDispatcher::adopt(qintptr descriptor, bool makeRoom)
{
    if (makeRoom) {
        // Settled even when nobody is reading a head; then nothing is closed and the new
        // connection is taken all the same.
        --counts.evictionsPending;
        if (!readingHeads.isEmpty()) {
            ++counts.idleEvicted;
            if (evicted.opens())
                qWarning() << "Connection cap of" << maxConnections
                           << "reached: closing the connections that wait longest for a request";
            readingHeads.first()->abort();
        }
    }
    SyncServerConnection *connection = new SyncServerConnection(++lastId, *this);
    connections.insert(connection->id(), connection);
    readingHeads.append(connection);
    // The connection is registered before it takes the descriptor, so a failure is undone by the
    // same remove() that serves elsewhere.
    if (!connection->adopt(descriptor)) {
        remove(connection);
        delete connection;
    }
}

void SyncServerDispatcher::answerReady(quint64 id, const QByteArray &answer)
{
    QMetaObject::invokeMethod(
        this, [this, id, answer] { deliver(id, answer); }, Qt::QueuedConnection);
}

void SyncServerDispatcher::deliver(quint64 id, const QByteArray &answer)
{
    // Ids count up from 1 and are not given out again, so a late answer finds no connection and is
    // dropped.
    SyncServerConnection *connection = connections.value(id);
    if (connection)
        connection->sendAnswer(answer);
}

void SyncServerDispatcher::closeIdle()
{
    // A copied list keeps the loop valid if an abort takes its connection out of the table.
    const QList<SyncServerConnection *> open = connections.values();
    for (SyncServerConnection *connection : open) {
        // cancel() is true only for a request still queued; a connection whose request a worker
        // holds stays open for its answer.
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
        pool->submit(connection->id(), request);
}

void SyncServerDispatcher::cancel(SyncServerConnection *connection)
{
    if (pool)
        pool->cancel(connection->id());
}

void SyncServerDispatcher::headEnded(SyncServerConnection *connection)
{
    // May be called again for the same connection, as remove() does; the count falls only when the
    // entry was there.
    if (readingHeads.removeOne(connection))
        --counts.readingHeads;
}

void SyncServerDispatcher::remove(SyncServerConnection *connection)
{
    headEnded(connection);
    if (connections.remove(connection->id()) > 0)
        --counts.openConnections;
}
