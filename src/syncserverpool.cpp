/*
 * Runs a fixed set of worker threads over one first-in, first-out queue guarded by a mutex.
 * submit() appends a job and wakes a worker, take() hands out the oldest, and deliver() passes the
 * finished answer to the callback given at construction. The shared counters follow a job from
 * queued to busy to done.
 */
#include "syncserverpool.h"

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
    // The first pool of the process names its workers pool1_1, pool1_2 and so on, the second
    // pool2_1.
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

void SyncServerPool::submit(
    quint64 id, const SyncServerRequest &request, const QString &peerAddress)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        if (stopping)
            return;
        queue.append({id, request, peerAddress});
        ++counts.queued;
    }
    wake.notify_one();
}

// False once a worker has taken the job, which then runs on.
bool SyncServerPool::cancel(quint64 id)
{
    const std::lock_guard<std::mutex> locker(mutex);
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
        // Set under the mutex, so a worker about to sleep cannot miss the wake; released before
        // the joins, since workers need it to leave take().
        const std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
        counts.queued -= queue.size();
        queue.clear();
    }
    wake.notify_all();
    for (const auto &worker : workers)
        worker->join();
}

bool SyncServerPool::take(quint64 &id, SyncServerRequest &request, QString &peerAddress)
{
    std::unique_lock<std::mutex> locker(mutex);
    wake.wait(locker, [this] { return !queue.isEmpty() || stopping; });
    // Stopping wins over queued jobs.
    if (stopping)
        return false;
    const Job job = queue.takeFirst();
    --counts.queued;
    ++counts.busy;
    id = job.id;
    request = job.request;
    peerAddress = job.peerAddress;
    return true;
}

void SyncServerPool::deliver(quint64 id, const QByteArray &answer)
{
    // Balances the increment in take(), so each job taken must be delivered exactly once.
    --counts.busy;
    deliverAnswer(id, answer);
}
