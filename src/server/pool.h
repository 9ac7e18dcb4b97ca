#ifndef SERVER_POOL_H
#define SERVER_POOL_H

#include <QByteArray>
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

struct SyncServerCounters;
class SyncServerWorker;

// A fixed number of worker threads, each with one database connection of its own that it keeps
// from request to request, and the queue of data requests waiting for a free worker. The pool
// size is the number of requests answered at once.
class SyncServerPool
{
public:
    // Runs on a worker's thread with the whole answer (head and body) to a request.
    using Deliver = std::function<void(quint64 id, const QByteArray &answer)>;

    SyncServerPool(
        int workers, int statementTimeoutMs, SyncServerCounters &counters, const Deliver &deliver);
    // Stops the pool.
    ~SyncServerPool();

    int size() const { return int(workers.size()); }
    // Any thread. The answer comes through the delivery function unless cancelled first.
    // peerAddress: for the log lines of the request's checks.
    void submit(quint64 id, const SyncServerRequest &request, const QString &peerAddress);
    // Queues the building of a page ahead of its request (SyncServerReadAhead), for the next free
    // worker.
    void submitReadAhead(const SyncServerRequest &request, const QString &peerAddress);
    // True when the request was still waiting and is dropped.
    bool cancel(quint64 id);
    // Drops the waiting requests, lets the running ones end and waits for every worker to close
    // its database connection and end. Safe to call twice.
    void stop();

    // For the workers: blocks until a request is there (true) or the pool stops (false). id 0:
    // a page to read ahead, with no answer to deliver.
    bool take(quint64 &id, SyncServerRequest &request, QString &peerAddress);
    void deliver(quint64 id, const QByteArray &answer);
    int statementTimeout() const { return statementTimeoutMs; }
    SyncServerCounters &counters() { return counts; }
    // One warning per burst of requests that find the database unreachable.
    SyncServerBurstLog &unreachableLog() { return unreachable; }
    SyncServerReadAhead &readAhead() { return pagesAhead; }

private:
    Q_DISABLE_COPY(SyncServerPool)

    struct Job
    {
        quint64 id;
        SyncServerRequest request;
        QString peerAddress;
    };

    const int statementTimeoutMs;
    SyncServerCounters &counts;
    const Deliver deliverAnswer;
    SyncServerBurstLog unreachable;
    SyncServerReadAhead pagesAhead;

    // Standard locks rather than Qt's, whose hand-overs the thread sanitizer cannot see.
    std::mutex mutex;
    std::condition_variable wake;
    QList<Job> queue;
    bool stopping = false;
    std::vector<std::unique_ptr<SyncServerWorker>> workers;
};

#endif // SERVER_POOL_H
