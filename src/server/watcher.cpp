/*
 * A timekeeping thread submits one poll at a time, and the poll runs on a worker's connection,
 * asks the change log about the wait room's tables and passes the woken requests to wake. The
 * flags stopping and polling, both under mutex, link the two threads: run sets polling before it
 * submits, and the poll clears it when it ends.
 */
#include "server/watcher.h"

#include <QDebug>
#include <QSet>
#include <QSqlQuery>

#include "db/changelogwatch.h"
#include "db/dbmanager.h"

namespace {

// The longest a poll may run: far longer than it takes, short enough that a stuck one gives way
// to the next.
const int PollTimeoutMs = 5000;

} // namespace

SyncServerWatcher::SyncServerWatcher(
    SyncServerWaitRoom &room, const Submit &submit, const Wake &wake)
    : room(room)
    , submit(submit)
    , wake(wake)
{ }

SyncServerWatcher::~SyncServerWatcher()
{
    stop();
}

void SyncServerWatcher::start()
{
    thread = std::thread([this] { run(); });
}

void SyncServerWatcher::stop()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
    // The submitted task holds this, so a queued or running poll is waited for here even though
    // the thread has ended.
    std::unique_lock<std::mutex> locker(mutex);
    changed.wait_for(locker, std::chrono::milliseconds(PollTimeoutMs), [this] { return !polling; });
}

// One poll at a time: under load the next waits for the one before.
void SyncServerWatcher::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    while (
        !changed.wait_for(locker, std::chrono::milliseconds(PollMs), [this] { return stopping; })) {
        if (polling || room.size() == 0)
            continue;
        polling = true;
        // poll takes the same mutex, so a worker that starts it at once would block if the lock
        // were held across submit.
        locker.unlock();
        submit([this](DbManager &db) { return poll(db); });
        locker.lock();
    }
}

bool SyncServerWatcher::poll(DbManager &db)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        // A poll still queued when stop was called leaves the room alone and only clears polling,
        // which ends the wait in stop.
        if (stopping) {
            polling = false;
            changed.notify_all();
            return true;
        }
    }
    bool ok = true;
    const QList<SyncServerWaitRoom::Watched> watched = room.startPoll();
    QStringList tables, since;
    for (const SyncServerWaitRoom::Watched &table : watched) {
        tables << table.table;
        since << table.since;
    }
    QString now, error;
    QList<int> changedIndexes;
    if (watched.isEmpty()) {
        // All went while the poll was queued.
    } else if (!ChangeLogWatch::changed(db, tables, since, now, changedIndexes, error)) {
        // On false the worker drops its connection and opens a new one for its next job.
        ok = false;
        room.abandonPoll();
        if (failures.opens())
            qWarning().noquote() << "Watching the change log failed, waiting requests are"
                                    " answered when their wait ends:"
                                 << error;
    } else {
        QSet<QString> changedTables;
        for (const int index : qAsConst(changedIndexes)) {
            // The indexes are positions in tables: with tables a, b, c and indexes 0 and 2, the
            // requests of a and c wake.
            if (index >= 0 && index < tables.size())
                changedTables.insert(tables.at(index));
        }
        const QList<SyncServerWaitRoom::Parked> woken = room.finishPoll(now, changedTables);
        if (!woken.isEmpty())
            wake(woken);
    }
    pollEnded();
    return ok;
}

void SyncServerWatcher::pollEnded()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        polling = false;
    }
    changed.notify_all();
}
