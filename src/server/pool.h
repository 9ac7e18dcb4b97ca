#ifndef SERVER_POOL_H
#define SERVER_POOL_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/burstlog.h"
#include "server/readahead.h"
#include "server/request.h"
#include "server/workqueue.h"

struct SyncServerCounters;
class SyncServerWorker;

// A fixed number of worker threads, each with one database connection of its own that it keeps
// from request to request, and the queue of data requests waiting for a free worker. The pool
// size is the number of requests answered at once. The requests for one table hold at most
// tableWorkers workers at a time: while a table is locked, the requests waiting for it cannot
// take the workers that other tables need.
class SyncServerPool : public SyncServerWorkQueue
{
public:
    // Runs on a worker's thread with the whole answer (head and body) to a request.
    using Deliver = std::function<void(quint64 id, const QByteArray &answer)>;
    // Runs on a worker's thread with an answer that the worker writes as it goes.
    using DeliverStream
        = std::function<void(quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream)>;
    // Runs on a worker's thread with a request that waits for a change.
    using Park = std::function<void(const SyncServerWaitRoom::Parked &parked)>;

    struct Limits
    {
        int workers = 1;
        int statementTimeoutMs = 0;
        int lockWaitMs = 0;
        int tableWorkers = 1;
    };

    // settings and database: as they stand, asked for by the workers at every request and every
    // opening of their connection.
    SyncServerPool(const Limits &limits, SyncServerCounters &counters, const Deliver &deliver,
        const DeliverStream &deliverStream, const Park &park, const ServerSettingsSource &settings,
        const DatabaseSettingsSource &database);
    // Stops the pool.
    ~SyncServerPool() override;

    int size() const { return int(workers.size()); }
    int tableWorkers() const { return limits.tableWorkers; }
    // Any thread. The answer comes through the delivery function unless cancelled first.
    // peerAddress: for the log lines of the request's checks. waitDeadline: when a request that
    // may wait for a change is answered at the latest (QDeadlineTimer's milliseconds), 0 when it
    // may not wait.
    void submit(quint64 id, const SyncServerRequest &request, const QString &peerAddress,
        qint64 waitDeadline = 0);
    // Queues the building of a page ahead of its request (SyncServerReadAhead), for the next free
    // worker.
    void submitReadAhead(const SyncServerRequest &request, const QString &peerAddress) override;
    // Any thread: a task for the next free worker, ahead of every request waiting; it runs on
    // the worker's database connection, when that is open.
    void submitTask(const std::function<bool(DbManager &db)> &task);
    // True when the request was still waiting and is dropped.
    bool cancel(quint64 id);
    // Drops the waiting requests, lets the running ones end and waits for every worker to close
    // its database connection and end. Safe to call twice.
    void stop();

    // For the workers.
    bool take(SyncServerJob &job) override;
    void deliver(quint64 id, const QByteArray &answer) override;
    void deliverStream(quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream) override;
    void park(const SyncServerWaitRoom::Parked &parked) override;
    void finished(const SyncServerRequest &request) override;
    int statementTimeout() const override { return limits.statementTimeoutMs; }
    int lockWait() const override { return limits.lockWaitMs; }
    SyncServerCounters &counters() override { return counts; }
    SyncServerBurstLog &unreachableLog() override { return unreachable; }
    SyncServerReadAhead &readAhead() override { return pagesAhead; }
    ServerSettings settings() const override { return serverSettings(); }
    DatabaseSettingsSource database() const override { return databaseSettings; }

private:
    Q_DISABLE_COPY(SyncServerPool)

    struct Job
    {
        SyncServerJob job;
        QString table; // as tableOf() names it; empty for a task
    };

    // What the per-table cap counts by: the table as PostgreSQL names it.
    static QString tableOf(const SyncServerRequest &request);
    // The first job in the queue whose table is below its cap; -1 when there is none.
    int firstTakeable() const;
    void enqueue(const Job &job, bool first = false);

    const Limits limits;
    SyncServerCounters &counts;
    const Deliver deliverAnswer;
    const DeliverStream deliverAnswerStream;
    const Park parkRequest;
    const ServerSettingsSource serverSettings;
    const DatabaseSettingsSource databaseSettings;
    SyncServerBurstLog unreachable;
    SyncServerReadAhead pagesAhead;

    // Standard locks rather than Qt's, whose hand-overs the thread sanitizer cannot see.
    std::mutex mutex;
    std::condition_variable wake;
    QList<Job> queue;
    QHash<QString, int> tablesBusy; // workers each table holds now
    bool stopping = false;
    std::vector<std::unique_ptr<SyncServerWorker>> workers;
};

#endif // SERVER_POOL_H
