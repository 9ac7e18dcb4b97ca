#include "server/pool.h"

#include <atomic>

#include "server/counters.h"
#include "server/worker.h"

namespace {

// Database connection names stay apart between pools of one process.
std::atomic<int> poolNumber {0};

// A page read ahead waits this long for its request; a puller asks within milliseconds unless it
// is held up, and then it gets a page built when it asks.
const int ReadAheadAgeMs = 3000;
// Two pages ahead of every puller that the workers serve at once, with room to spare; and a
// bound on the memory they take, whatever the size of a page.
const int ReadAheadPerWorker = 4;
const qint64 ReadAheadBytes = 64 * 1024 * 1024;

} // namespace

SyncServerPool::SyncServerPool(int workerCount, int statementTimeoutMs,
    SyncServerCounters &counters, const Deliver &deliver, const ServerSettingsSource &settings,
    const DatabaseSettingsSource &database)
    : statementTimeoutMs(statementTimeoutMs)
    , counts(counters)
    , deliverAnswer(deliver)
    , serverSettings(settings)
    , databaseSettings(database)
    , pagesAhead(workerCount * ReadAheadPerWorker, ReadAheadBytes, ReadAheadAgeMs)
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

void SyncServerPool::submitReadAhead(const SyncServerRequest &request, const QString &peerAddress)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        if (stopping)
            return;
        queue.append({0, request, peerAddress});
    }
    wake.notify_one();
}

bool SyncServerPool::cancel(quint64 id)
{
    const std::lock_guard<std::mutex> locker(mutex);
    for (int i = 0; i < queue.size(); ++i) {
        if (id != 0 && queue.at(i).id == id) {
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
        const std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
        for (const Job &job : qAsConst(queue))
            counts.queued -= job.id != 0 ? 1 : 0;
        queue.clear();
    }
    pagesAhead.stop();
    wake.notify_all();
    for (const auto &worker : workers)
        worker->join();
}

bool SyncServerPool::take(quint64 &id, SyncServerRequest &request, QString &peerAddress)
{
    std::unique_lock<std::mutex> locker(mutex);
    wake.wait(locker, [this] { return !queue.isEmpty() || stopping; });
    if (stopping)
        return false;
    const Job job = queue.takeFirst();
    if (job.id != 0) {
        --counts.queued;
        ++counts.busy;
    }
    id = job.id;
    request = job.request;
    peerAddress = job.peerAddress;
    return true;
}

void SyncServerPool::deliver(quint64 id, const QByteArray &answer)
{
    --counts.busy;
    deliverAnswer(id, answer);
}
