/*
 * Reads and writes the rows of sync.sync_table that hold, for a server and a table, the time of
 * the last synchronisation and the feed cursor. The lookups by server and table go through
 * selectSyncRow, which reports nothing itself: its callers judge the query it leaves behind. For a
 * pair without a row, updateSyncTable has to run before updateFeedCursor, because only the former
 * inserts. The latest local change is read from the synchronised table itself.
 */
#include "db/syncbookkeeping.h"
#include "db/schemasetup.h"

#include <QDebug>
#include <QSqlQuery>

#include "db/dbmanager.h"
#include "db/dbsupport.h"
#include "db/sqlnames.h"

using namespace DbSupport;

namespace {

const QString SYNC_TIME_STATEMENT = QStringLiteral(
    "SELECT sync_time FROM sync.sync_table WHERE server_id = ? AND table_to_sync = ?");

} // namespace

SyncBookkeeping::SyncBookkeeping(DbManager &db)
    : db(db)
{ }

// A table is due unless a stored time plus minutes still lies ahead; no row at all leaves it due.
// With 10:00 stored and 15 minutes, 10:10 gives false and 10:15 gives true.
bool SyncBookkeeping::isTableForSync(const QString &serverId, const QString &table, int minutes)
{
    if (db.mayCreateTriggers() && !SchemaSetup(db).checkCreateSyncTable())
        return false;
    QSqlQuery query(db);
    selectSyncRow(query, SYNC_TIME_STATEMENT, serverId, table);
    bool due = true;
    while (query.next()) {
        // Widened before multiplying: 40,000,000 minutes are 2,400,000,000 seconds, more than a
        // 32-bit int holds.
        const QDateTime next = query.value(0).toDateTime().addSecs(qint64(minutes) * 60);
        if (QDateTime::currentDateTime() < next)
            due = false;
    }
    return due;
}

QDateTime SyncBookkeeping::getSyncTimestamp(const QString &serverId, const QString &table)
{
    QDateTime result;
    if (serverId.isEmpty() || table.isEmpty()) {
        qWarning() << "Server ID and Table name are not correct!";
        return result;
    }
    QSqlQuery query(db);
    selectSyncRow(query, SYNC_TIME_STATEMENT, serverId, table);
    if (query.next())
        result = query.value(0).toDateTime();
    // next() is false both for no row and for a failed statement. Only the failure leaves the
    // query inactive, so a missing row stays out of the log; either way the caller gets an invalid
    // time.
    if (!query.isActive())
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
    return result;
}

QDateTime SyncBookkeeping::getSyncTimestampFromModified(
    const QString &table, const QString &groupBy)
{
    QDateTime result;
    if (table.isEmpty()) {
        qWarning() << "Table name empty!";
        return result;
    }
    // A name cannot be bound: one of another form never reaches the statement text.
    if (!SqlNames::isTableName(table)) {
        qWarning() << "Table name not valid:" << table;
        return result;
    }
    QString statement = QStringLiteral("select max(modified) modified from %1").arg(table);
    // The inner query yields the latest change of each group and the outer one the earliest of
    // these, so the group furthest behind decides: latest changes of 10:00 and 12:00 give 10:00.
    if (!groupBy.isEmpty())
        statement = QStringLiteral("select min(modified) modified from (%1 group by %2) s")
                        .arg(statement, groupBy);
    // This constructor executes the statement at once. An empty table without grouping still
    // returns one row, whose NULL becomes an invalid time.
    QSqlQuery query(statement, db);
    if (query.next())
        result = query.value(QStringLiteral("modified")).toDateTime();
    if (!query.isActive())
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
    return result;
}

bool SyncBookkeeping::updateSyncTable(
    const QString &serverId, const QString &table, const QDateTime &time)
{
    if (serverId.isEmpty() || table.isEmpty()) {
        qWarning() << "Server ID and Table name are not correct!";
        return false;
    }
    QSqlQuery lookup(db);
    selectSyncRow(lookup,
        QStringLiteral("SELECT 1 FROM sync.sync_table WHERE server_id = ? AND table_to_sync = ?"),
        serverId, table);
    // Both statements take time, server and table in the same order, so the binding below serves
    // either one.
    const QString statement = lookup.size() == 1
        ? QStringLiteral("UPDATE sync.sync_table SET sync_time = ? WHERE server_id = ? AND "
                         "table_to_sync = ?")
        : QStringLiteral("INSERT INTO sync.sync_table (sync_time, server_id, schema, "
                         "table_to_sync) VALUES (?, ?, 'public', ?)");
    lookup.finish();
    QSqlQuery write(db);
    bool ok = write.prepare(statement);
    if (ok) {
        // sync_time has no zone: bind the local wall-clock time as text. A bound QDateTime goes
        // out as UTC, which the column would store unconverted.
        write.addBindValue(time.isValid()
                ? QVariant(time.toLocalTime().toString(DbManager_NS::TIMESTAMP_FMT))
                : QVariant());
        write.addBindValue(serverId);
        write.addBindValue(table);
        ok = write.exec();
    }
    // An invalid time was bound as NULL and is no error. The log falls back to the statement built
    // above when the query has no executed text to report.
    if (!ok) {
        const QString executed = write.executedQuery();
        logQueryError(
            "Error executing: ", executed.isEmpty() ? statement : executed, failure(write));
        return false;
    }
    return true;
}

QString SyncBookkeeping::feedCursor(const QString &serverId, const QString &table)
{
    QSqlQuery query(db);
    selectSyncRow(query,
        QStringLiteral(
            "SELECT feed_cursor FROM sync.sync_table WHERE server_id = ? AND table_to_sync = ?"),
        serverId, table);
    if (!query.isActive()) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return QString();
    }
    return query.next() ? query.value(0).toString() : QString();
}

// An UPDATE that matches no row still succeeds, so true does not prove that a cursor was stored:
// the row must exist already.
bool SyncBookkeeping::updateFeedCursor(
    const QString &serverId, const QString &table, const QString &cursor)
{
    QSqlQuery write(db);
    bool ok = write.prepare(QStringLiteral(
        "UPDATE sync.sync_table SET feed_cursor = ? WHERE server_id = ? AND table_to_sync = ?"));
    if (ok) {
        // A null string variant is stored as NULL, which feedCursor reads back as an empty string.
        write.addBindValue(cursor.isEmpty() ? QVariant(QVariant::String) : QVariant(cursor));
        write.addBindValue(serverId);
        write.addBindValue(table);
        ok = write.exec();
    }
    if (!ok)
        logQueryError("Error executing: ", write.lastQuery(), failure(write));
    return ok;
}

// Binds by position, so a statement passed here must name server_id before table_to_sync. If
// prepare or exec fails, the query stays inactive, which callers can test with isActive().
void SyncBookkeeping::selectSyncRow(
    QSqlQuery &query, const QString &statement, const QString &serverId, const QString &table)
{
    if (query.prepare(statement)) {
        query.addBindValue(serverId);
        query.addBindValue(table);
        query.exec();
    }
}
