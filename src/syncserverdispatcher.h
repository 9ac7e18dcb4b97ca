#ifndef SYNCSERVERDISPATCHER_H
#define SYNCSERVERDISPATCHER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

#include "syncserverburstlog.h"

class SyncServerConnection;
class SyncServerPool;
class SyncServerRequest;
struct SyncServerCounters;

// The sync server's connections on its I/O thread: takes over the descriptors the listener
// accepts, passes data requests to the pool and the pool's answers back to their connections.
// Lives on the I/O thread; only answerReady may be called from another thread.
class SyncServerDispatcher : public QObject
{
    Q_OBJECT
public:
    SyncServerDispatcher(SyncServerCounters &counters, int maxConnections);
    void setPool(SyncServerPool *workers) { pool = workers; }

    // makeRoom: accepted beyond the connection cap; the connection that has waited longest for
    // its request head is closed first.
    void adopt(qintptr descriptor, bool makeRoom);
    // Any thread: queues the answer for its connection, if that is still open.
    void answerReady(quint64 id, const QByteArray &answer);
    // Closes the connections still reading their heads and those whose requests no worker has
    // taken yet.
    void closeIdle();
    void abortAll();

    // For the connections.
    void submit(SyncServerConnection *connection, const SyncServerRequest &request);
    void cancel(SyncServerConnection *connection);
    void headEnded(SyncServerConnection *connection);
    void remove(SyncServerConnection *connection);
    SyncServerCounters &counters() { return counts; }
    SyncServerBurstLog &waitLog() { return waited; }

private:
    Q_DISABLE_COPY(SyncServerDispatcher)

    void deliver(quint64 id, const QByteArray &answer);

    SyncServerCounters &counts;
    const int maxConnections;
    SyncServerPool *pool = nullptr;
    quint64 lastId = 0;
    QHash<quint64, SyncServerConnection *> connections;
    QList<SyncServerConnection *> readingHeads; // oldest first
    SyncServerBurstLog evicted;
    SyncServerBurstLog waited;
};

#endif // SYNCSERVERDISPATCHER_H
