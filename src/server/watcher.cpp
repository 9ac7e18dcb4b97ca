#include "server/watcher.h"

#include <QDebug>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

#include "db/changelogwatch.h"
#include "db/dbmanager.h"

namespace {

// The longest a poll may run; far longer than it takes, short enough that a stuck one gives way
// to the next.
const int PollTimeoutMs = 5000;

// Database connection names stay apart between watchers of one process.
std::atomic<int> watcherNumber {0};

} // namespace

SyncServerWatcher::SyncServerWatcher(
    SyncServerWaitRoom &room, const DatabaseSettingsSource &database, const Wake &wake)
    : room(room)
    , database(database)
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
    stopped.notify_all();
    if (thread.joinable())
        thread.join();
}

void SyncServerWatcher::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    while (
        !stopped.wait_for(locker, std::chrono::milliseconds(PollMs), [this] { return stopping; })) {
        locker.unlock();
        poll();
        locker.lock();
    }
    locker.unlock();
    releaseDatabase();
}

void SyncServerWatcher::poll()
{
    const QList<SyncServerWaitRoom::Watched> watched = room.startPoll();
    if (watched.isEmpty())
        return;
    QStringList tables, since;
    for (const SyncServerWaitRoom::Watched &table : watched) {
        tables << table.table;
        since << table.since;
    }
    QString now, error;
    QList<int> changed;
    if (!openDatabase() || !ChangeLogWatch::changed(*db, tables, since, now, changed, error)) {
        room.abandonPoll();
        if (!error.isEmpty() && failures.opens())
            qWarning().noquote() << "Watching the change log failed, waiting requests are"
                                    " answered when their wait ends:"
                                 << error;
        // Opened anew at the next poll: the connection may be the one that failed.
        releaseDatabase();
        return;
    }
    QSet<QString> changedTables;
    for (const int index : qAsConst(changed)) {
        if (index >= 0 && index < tables.size())
            changedTables.insert(tables.at(index));
    }
    const QList<SyncServerWaitRoom::Parked> woken = room.finishPoll(now, changedTables);
    if (!woken.isEmpty())
        wake(woken);
}

bool SyncServerWatcher::openDatabase()
{
    if (db)
        return true;
    db = new DbManager(QStringLiteral("watch%1").arg(++watcherNumber), false, database, false);
    if (!db->openDB(false)) {
        if (failures.opens())
            qWarning().noquote() << "Watching the change log failed, waiting requests are"
                                    " answered when their wait ends:"
                                 << db->lastError().text();
        return false;
    }
    QSqlQuery(QStringLiteral("SET statement_timeout = %1").arg(PollTimeoutMs), *db);
    return true;
}

void SyncServerWatcher::releaseDatabase()
{
    if (!db)
        return;
    const QString connection = db->connectionName();
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(connection);
}
