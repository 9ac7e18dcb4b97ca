#ifndef SERVER_WORKQUEUE_H
#define SERVER_WORKQUEUE_H

#include <QByteArray>
#include <QString>

#include "config/settings.h"
#include "server/waitroom.h"

class SyncServerBurstLog;
class SyncServerReadAhead;
class SyncServerRequest;
struct SyncServerCounters;

// What a worker asks of the pool it belongs to (SyncServerPool), from its own thread: a worker
// knows its pool only through this.
class SyncServerWorkQueue
{
public:
    virtual ~SyncServerWorkQueue() = default;

    // Blocks until a request is there (true) or the pool stops (false). id 0: a page to read
    // ahead, with no answer to deliver. waitDeadline: when a request that may wait for a change
    // is to be answered (QDeadlineTimer's milliseconds), 0 for others.
    virtual bool take(
        quint64 &id, SyncServerRequest &request, QString &peerAddress, qint64 &waitDeadline)
        = 0;
    virtual void deliver(quint64 id, const QByteArray &answer) = 0;
    // Instead of delivering: the request waits for a change, answered when its wait ends.
    virtual void park(const SyncServerWaitRoom::Parked &parked, const QByteArray &answer) = 0;
    // The worker is done with the request it took (answer delivered, or page built ahead) and
    // holds no longer a worker of its table.
    virtual void finished(const SyncServerRequest &request) = 0;
    // Queues the building of a page ahead of its request (SyncServerReadAhead).
    virtual void submitReadAhead(const SyncServerRequest &request, const QString &peerAddress) = 0;

    virtual int statementTimeout() const = 0;
    // Milliseconds a statement of a worker may wait for a lock.
    virtual int lockWait() const = 0;
    virtual SyncServerCounters &counters() = 0;
    // One warning per burst of requests that find the database unreachable.
    virtual SyncServerBurstLog &unreachableLog() = 0;
    virtual SyncServerReadAhead &readAhead() = 0;
    // The served tables and the rest of the serving side's settings, as they stand.
    virtual ServerSettings settings() const = 0;
    // The settings of the workers' database connections.
    virtual DatabaseSettingsSource database() const = 0;
};

#endif // SERVER_WORKQUEUE_H
