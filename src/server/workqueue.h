#ifndef SERVER_WORKQUEUE_H
#define SERVER_WORKQUEUE_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "config/settings.h"
#include "server/request.h"
#include "server/waitroom.h"

class DbManager;
class SyncServerAnswerStream;
class SyncServerBurstLog;
class SyncServerReadAhead;
struct SyncServerCounters;

// What a worker takes from the pool's queue: a data request, a page to read ahead (id 0), or a
// task to run on the worker's database connection (false: the connection may be lost).
struct SyncServerJob
{
    quint64 id = 0;
    SyncServerRequest request {QByteArray()};
    QString peerAddress;
    // When a request that may wait for a change is to be answered (QDeadlineTimer's
    // milliseconds), 0 for others.
    qint64 waitDeadline = 0;
    std::function<bool(DbManager &db)> task;
};

// What a worker asks of the pool it belongs to (SyncServerPool), from its own thread: a worker
// knows its pool only through this.
class SyncServerWorkQueue
{
public:
    virtual ~SyncServerWorkQueue() = default;

    // Blocks until a job is there (true) or the pool stops (false).
    virtual bool take(SyncServerJob &job) = 0;
    virtual void deliver(quint64 id, const QByteArray &answer) = 0;
    // Instead of delivering: the answer follows in stream, which the worker goes on writing.
    virtual void deliverStream(quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream)
        = 0;
    // Instead of delivering: the request waits for a change, answered with its empty page when
    // its wait ends.
    virtual void park(const SyncServerWaitRoom::Parked &parked) = 0;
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
