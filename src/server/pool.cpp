#include "server/pool.h"

#include <atomic>

#include "db/sqlnames.h"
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

SyncServerPool::SyncServerPool(const Limits &limits, SyncServerCounters &counters,
    const Deliver &deliver, const DeliverStream &deliverStream, const Park &park,
    const ServerSettingsSource &settings, const DatabaseSettingsSource &database)
    : limits(limits)
    , counts(counters)
    , deliverAnswer(deliver)
    , deliverAnswerStream(deliverStream)
    , parkRequest(park)
    , serverSettings(settings)
    , databaseSettings(database)
    , pagesAhead(limits.workers * ReadAheadPerWorker, ReadAheadBytes, ReadAheadAgeMs)
{
    const int number = ++poolNumber;
    workers.reserve(size_t(limits.workers));
    for (int i = 1; i <= limits.workers; ++i) {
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
    quint64 id, const SyncServerRequest &request, const QString &peerAddress, qint64 waitDeadline)
{
    enqueue({{id, request, peerAddress, waitDeadline, {}}, tableOf(request)});
}

void SyncServerPool::submitReadAhead(const SyncServerRequest &request, const QString &peerAddress)
{
    enqueue({{0, request, peerAddress, 0, {}}, tableOf(request)});
}

void SyncServerPool::submitTask(const std::function<bool(DbManager &db)> &task)
{
    enqueue({{0, SyncServerRequest(QByteArray()), QString(), 0, task}, QString()}, true);
}

void SyncServerPool::enqueue(const Job &job, bool first)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        if (stopping)
            return;
        if (first)
            queue.prepend(job);
        else
            queue.append(job);
        counts.queued += job.job.id != 0 ? 1 : 0;
    }
    wake.notify_one();
}

bool SyncServerPool::cancel(quint64 id)
{
    const std::lock_guard<std::mutex> locker(mutex);
    for (int i = 0; i < queue.size(); ++i) {
        if (id != 0 && queue.at(i).job.id == id) {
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
            counts.queued -= job.job.id != 0 ? 1 : 0;
        queue.clear();
    }
    pagesAhead.stop();
    wake.notify_all();
    for (const auto &worker : workers)
        worker->join();
}

bool SyncServerPool::take(SyncServerJob &taken)
{
    std::unique_lock<std::mutex> locker(mutex);
    int next = -1;
    wake.wait(locker, [&] {
        next = firstTakeable();
        return next >= 0 || stopping;
    });
    if (stopping)
        return false;
    const Job job = queue.takeAt(next);
    ++tablesBusy[job.table];
    if (job.job.id != 0) {
        --counts.queued;
        ++counts.busy;
    }
    taken = job.job;
    return true;
}

void SyncServerPool::deliver(quint64 id, const QByteArray &answer)
{
    --counts.busy;
    deliverAnswer(id, answer);
}

// The request counts as answered: its connection sends the stream as the worker writes it.
void SyncServerPool::deliverStream(
    quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream)
{
    --counts.busy;
    deliverAnswerStream(id, stream);
}

void SyncServerPool::park(const SyncServerWaitRoom::Parked &parked)
{
    --counts.busy;
    parkRequest(parked);
}

// A job that waited for its table's cap may be taken now; any idle worker can take it.
void SyncServerPool::finished(const SyncServerRequest &request)
{
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> locker(mutex);
        const auto busy = tablesBusy.find(tableOf(request));
        if (busy != tablesBusy.end() && --busy.value() <= 0)
            tablesBusy.erase(busy);
        waiting = !queue.isEmpty();
    }
    if (waiting)
        wake.notify_one();
}

QString SyncServerPool::tableOf(const SyncServerRequest &request)
{
    return SqlNames::foldedName(request.table());
}

// Otherwise first come, first served.
int SyncServerPool::firstTakeable() const
{
    for (int i = 0; i < queue.size(); ++i) {
        if (tablesBusy.value(queue.at(i).table) < limits.tableWorkers)
            return i;
    }
    return -1;
}
