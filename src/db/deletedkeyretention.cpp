/*
 * Runs a timed cleanup on a thread of its own: run() sleeps on the condition variable, then
 * removeOnce() opens a connection, deletes old deleted-key records in batches, trims the change
 * log and reports through removalDone. The mutex guards only the stopping flag, which stop() sets
 * and which both the sleep and the batch loop look at. The retention text is asked for again in
 * each round.
 */
#include "db/deletedkeyretention.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include "db/dbmanager.h"

DeletedKeyRetention::DeletedKeyRetention(QObject *parent, const DatabaseSettingsSource &database,
    const RetentionDaysSource &days, int firstDelayMs, int periodMs)
    : QThread(parent)
    , database(database)
    , daysText(days)
    , firstDelayMs(firstDelayMs)
    , periodMs(periodMs)
{ }

DeletedKeyRetention::~DeletedKeyRetention()
{
    // The thread must have ended before the members go, since run() uses the mutex, the condition
    // variable and the settings sources.
    stop();
    wait();
}

void DeletedKeyRetention::stop()
{
    {
        // Set under the lock, or the flag could change between the sleeper's test and its wait,
        // and the notification would be lost until the delay ran out.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
}

bool DeletedKeyRetention::stopRequested()
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

void DeletedKeyRetention::run()
{
    int delay = firstDelayMs;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate makes a stop() that came before the wait count, and sends a spurious
            // wake-up back to sleep. The lock is dropped before removeOnce(), whose batch loop
            // takes the same mutex in stopRequested().
            if (wake.wait_for(lock, std::chrono::milliseconds(delay), [this] { return stopping; }))
                return;
        }
        removeOnce();
        delay = periodMs;
    }
}

int DeletedKeyRetention::retentionDays() const
{
    const QString text = daysText();
    if (text.trimmed().isEmpty())
        return DefaultRetentionDays;
    bool ok = false;
    const int days = text.trimmed().toInt(&ok, 10);
    // 0 passes and turns removal off, while "-5" or "abc" falls through to the warning and 30
    // days.
    if (ok && days >= 0)
        return days;
    qWarning() << "deleted_keys_retention_days is not a number of days:" << text << "- using"
               << DefaultRetentionDays;
    return DefaultRetentionDays;
}

void DeletedKeyRetention::removeOnce()
{
    const int keptDays = retentionDays();
    qint64 removed = 0;
    if (keptDays > 0) {
        QString connection;
        {
            // The inner scope destroys db and the query before removeDatabase(), which must not
            // run while the connection is still in use.
            DbManager db(QStringLiteral("deleted_key_retention"), false, database);
            connection = db.connectionName();
            if (db.isDBOpen()) {
                QSqlQuery exists(QStringLiteral("SELECT to_regclass('sync.synch_deleted_keys') "
                                                "IS NOT NULL"),
                    db);
                // Nothing exported deletions yet: nothing to remove.
                if (exists.next() && exists.value(0).toBool())
                    removed = removeOlderThan(db, keptDays);
                // A failed removal skips the trim. The trim's own count isn't reported; only its
                // failure shows, as -1.
                if (removed >= 0 && trimChangeLog(db, keptDays) < 0)
                    removed = -1;
            } else {
                removed = -1;
            }
        }
        QSqlDatabase::removeDatabase(connection);
    }
    emit removalDone(removed);
}

qint64 DeletedKeyRetention::trimChangeLog(DbManager &db, int days)
{
    QSqlQuery exists(QStringLiteral("SELECT to_regclass('sync.change_log_marks') IS NOT NULL"), db);
    if (!exists.next() || !exists.value(0).toBool())
        return 0;
    // A cursor's xmin at or above the mark's saw every transaction below it.
    const QStringList statements {
        QStringLiteral("INSERT INTO sync.change_log_marks (horizon) "
                       "VALUES (pg_snapshot_xmin(pg_current_snapshot()))"),
        QStringLiteral("UPDATE sync.change_log_marks SET trimmed = true WHERE horizon = (SELECT "
                       "max(horizon) FROM sync.change_log_marks WHERE taken < now() - "
                       "make_interval(days => %1))")
            .arg(days),
        QStringLiteral("DELETE FROM sync.change_log WHERE txid < (SELECT max(horizon) FROM "
                       "sync.change_log_marks WHERE trimmed)"),
        QStringLiteral("DELETE FROM sync.change_log_marks WHERE horizon < (SELECT max(horizon) "
                       "FROM sync.change_log_marks WHERE trimmed)")};
    // The four statements commit together, so the trimmed mark and the deletions it stands for
    // appear at once. Until a mark has been trimmed, max(horizon) is NULL and neither DELETE
    // matches a row.
    if (!db.transaction())
        return -1;
    qint64 removed = 0;
    for (const QString &statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            qCritical() << "Error executing: " << statement;
            qCritical() << "Error: " << query.lastError();
            db.rollback();
            return -1;
        }
        // The space after change_log keeps the DELETE on change_log_marks out of the count.
        if (statement.startsWith(QLatin1String("DELETE FROM sync.change_log ")))
            removed = query.numRowsAffected();
    }
    if (!db.commit())
        return -1;
    if (removed > 0)
        qInfo() << "Removed" << removed << "change-log entries older than" << days << "days";
    return removed;
}

qint64 DeletedKeyRetention::removeOlderThan(DbManager &db, int days, int *batches, int batchSize)
{
    // The oldest records have the lowest ids, so each batch is found at the start of the
    // primary-key index instead of by a scan of the whole table.
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "DELETE FROM sync.synch_deleted_keys WHERE id IN (SELECT id FROM sync.synch_deleted_keys "
        "WHERE deleted < localtimestamp - make_interval(days => :days) ORDER BY id LIMIT :batch)"));
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 removed = 0;
    int statements = 0;
    for (;;) {
        query.bindValue(QStringLiteral(":days"), days);
        query.bindValue(QStringLiteral(":batch"), batchSize);
        ++statements;
        if (!query.exec()) {
            qCritical() << "Error executing: " << query.lastQuery();
            qCritical() << "Error: " << query.lastError();
            removed = -1;
            break;
        }
        const int count = query.numRowsAffected();
        removed += count;
        // A short batch is the last: 25000 old records at 10000 a batch take three statements, and
        // 20000 also take three, the third finding none.
        if (count < batchSize || stopRequested())
            break;
    }
    if (batches)
        *batches = statements;
    if (removed > 0)
        qInfo() << "Removed" << removed << "deleted-key records older than" << days << "days in"
                << statements << "statements," << elapsed.elapsed() / 1000.0 << "s";
    return removed;
}
