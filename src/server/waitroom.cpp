#include "server/waitroom.h"

#include <QDeadlineTimer>

#include <iterator>

#include "protocol/names.h"

namespace {

// A page handed out at the end of a wait serves its puller's next request for this long.
const qint64 IdleAnswerMs = 60000;
const int MostIdleAnswers = 4096;

} // namespace

bool SyncServerWaitRoom::park(const Parked &parked)
{
    FeedSnapshot snapshot;
    if (!FeedSnapshot::parse(parked.snapshot, snapshot))
        return false;
    const std::lock_guard<std::mutex> locker(mutex);
    const auto known = parkedById.find(parked.id);
    if (known != parkedById.end())
        remove(known);
    parkedById.insert(parked.id, parked);
    counted();
    const auto found = tables.find(parked.table);
    if (found == tables.end()) {
        Table &table = tables[parked.table];
        table.ids.insert(parked.id);
        table.since = snapshot;
        return true;
    }
    Table &table = found.value();
    table.ids.insert(parked.id);
    table.since = FeedSnapshot::meet(table.since, snapshot);
    if (table.polled) {
        table.joinedSince
            = table.joined ? FeedSnapshot::meet(table.joinedSince, snapshot) : snapshot;
        table.joined = true;
    }
    return true;
}

bool SyncServerWaitRoom::drop(quint64 id, Parked *taken)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto parked = parkedById.find(id);
    if (parked == parkedById.end())
        return false;
    if (taken)
        *taken = parked.value();
    remove(parked);
    return true;
}

// A puller asks again within moments; the pages of the requests that waited last stay, as many
// as may wait at once.
void SyncServerWaitRoom::endedIdle(const Parked &parked)
{
    const qint64 now = QDeadlineTimer::current().deadline();
    const std::lock_guard<std::mutex> locker(mutex);
    if (now >= idleSweepAt) {
        for (auto idle = idleAnswers.begin(); idle != idleAnswers.end();)
            idle = idle->until <= now ? idleAnswers.erase(idle) : std::next(idle);
        idleSweepAt = now + IdleAnswerMs;
    }
    if (idleAnswers.size() < MostIdleAnswers)
        idleAnswers.insert(
            idleKey(parked.request, parked.snapshot), {parked.answer, now + IdleAnswerMs});
}

bool SyncServerWaitRoom::idleAnswer(const SyncServerRequest &request, QByteArray &answer)
{
    const QString cursor = request.feedItem(Protocol_NS::QI_CURSOR);
    if (cursor.isEmpty())
        return false;
    const std::lock_guard<std::mutex> locker(mutex);
    const auto idle = idleAnswers.constFind(idleKey(request, cursor));
    if (idle == idleAnswers.constEnd() || idle->until <= QDeadlineTimer::current().deadline())
        return false;
    answer = idle->answer;
    return true;
}

// What the empty page depends on: the table and trigger table, the form of the body, and the
// snapshot.
QString SyncServerWaitRoom::idleKey(const SyncServerRequest &request, const QString &snapshot)
{
    return request.table() + QLatin1Char('\n') + request.triggerTable() + QLatin1Char('\n')
        + (request.compress() ? QLatin1Char('z') : QLatin1Char('-')) + snapshot;
}

// Under the lock. A table without requests is forgotten; the next one parked brings its own
// snapshot.
void SyncServerWaitRoom::remove(QHash<quint64, Parked>::iterator parked)
{
    const auto table = tables.find(parked->table);
    if (table != tables.end()) {
        table->ids.remove(parked->id);
        if (table->ids.isEmpty())
            tables.erase(table);
    }
    parkedById.erase(parked);
    counted();
}

QList<SyncServerWaitRoom::Parked> SyncServerWaitRoom::takeAll()
{
    const std::lock_guard<std::mutex> locker(mutex);
    const QList<Parked> all = parkedById.values();
    parkedById.clear();
    tables.clear();
    counted();
    return all;
}

int SyncServerWaitRoom::size() const
{
    const std::lock_guard<std::mutex> locker(mutex);
    return parkedById.size();
}

QList<SyncServerWaitRoom::Watched> SyncServerWaitRoom::startPoll()
{
    const std::lock_guard<std::mutex> locker(mutex);
    QList<Watched> watched;
    watched.reserve(tables.size());
    for (auto table = tables.begin(); table != tables.end(); ++table) {
        table->polled = true;
        table->joined = false;
        watched.append({table.key(), table->since.text()});
    }
    return watched;
}

// A table whose requests all went while the poll ran is gone; one that came during it was not
// polled and keeps its snapshot.
QList<SyncServerWaitRoom::Parked> SyncServerWaitRoom::finishPoll(
    const QString &now, const QSet<QString> &changed)
{
    FeedSnapshot polled;
    const bool parsed = FeedSnapshot::parse(now, polled);
    const std::lock_guard<std::mutex> locker(mutex);
    QList<Parked> woken;
    for (auto table = tables.begin(); table != tables.end();) {
        if (!table->polled) {
            ++table;
            continue;
        }
        table->polled = false;
        if (!changed.contains(table.key())) {
            // The requests parked during the poll may have read under an older snapshot than the
            // poll's.
            if (parsed)
                table->since
                    = table->joined ? FeedSnapshot::meet(polled, table->joinedSince) : polled;
            table->joined = false;
            ++table;
            continue;
        }
        for (const quint64 id : qAsConst(table->ids))
            woken.append(parkedById.take(id));
        table = tables.erase(table);
    }
    counted();
    return woken;
}

void SyncServerWaitRoom::abandonPoll()
{
    const std::lock_guard<std::mutex> locker(mutex);
    for (Table &table : tables) {
        table.polled = false;
        table.joined = false;
    }
}
