#include "syncserverpool.h"

#include <QMutexLocker>

#include <atomic>

#include "syncservercounters.h"
#include "syncserverworker.h"

namespace {

// Database connection names stay apart between pools of one process.
std::atomic<int> poolNumber {0};

} // namespace

SyncServerPool::SyncServerPool(
    int workerCount, int statementTimeoutMs, SyncServerCounters &counters, const Deliver &deliver)
    : statementTimeoutMs(statementTimeoutMs)
    , counts(counters)
    , deliverAnswer(deliver)
{
    const int number = ++poolNumber;
    workers.reserve(size_t(workerCount));
    for (int i = 1; i <= workerCount; ++i) {
        workers.push_back(std::make_unique<SyncServerWorker>(
            *this, QStringLiteral("pool%1_%2").arg(number).arg(i)));
        workers.back()->start();
    }
}

SyncServerPool::~SyncServerPool()
{
    stop();
}

void SyncServerPool::submit(quint64 id, const SyncServerRequest &request)
{
    const QMutexLocker locker(&mutex);
    if (stopping)
        return;
    queue.append({id, request});
    ++counts.queued;
    wake.wakeOne();
}

bool SyncServerPool::cancel(quint64 id)
{
    const QMutexLocker locker(&mutex);
    for (int i = 0; i < queue.size(); ++i) {
        if (queue.at(i).id == id) {
            queue.removeAt(i);
            --counts.queued;
            return true;
        }
    }
    return false;
}

void SyncServerPool::stop()
{
    {
        const QMutexLocker locker(&mutex);
        stopping = true;
        counts.queued -= queue.size();
        queue.clear();
        wake.wakeAll();
    }
    for (const auto &worker : workers)
        worker->wait();
}

bool SyncServerPool::take(quint64 &id, SyncServerRequest &request)
{
    QMutexLocker locker(&mutex);
    while (queue.isEmpty() && !stopping)
        wake.wait(&mutex);
    if (stopping)
        return false;
    const Job job = queue.takeFirst();
    --counts.queued;
    ++counts.busy;
    id = job.id;
    request = job.request;
    return true;
}

void SyncServerPool::deliver(quint64 id, const QByteArray &answer)
{
    --counts.busy;
    deliverAnswer(id, answer);
}
