#ifndef DB_SYNCBOOKKEEPING_H
#define DB_SYNCBOOKKEEPING_H

#include <QDateTime>
#include <QString>

class DbManager;
class QSqlQuery;

// The puller's record of when it last synchronised each table from each peer (sync.sync_table),
// and the latest change a local table holds. Works on the connection of db, on db's thread.
class SyncBookkeeping
{
public:
    explicit SyncBookkeeping(DbManager &db);

    // True when no sync time of table from serverId lies within the last minutes; false also when
    // the sync table is missing and cannot be created.
    bool isTableForSync(const QString &serverId, const QString &table, int minutes);
    QDateTime getSyncTimestamp(const QString &serverId, const QString &table);
    QDateTime getSyncTimestampFromModified(const QString &table, const QString &groupBy);
    bool updateSyncTable(const QString &serverId, const QString &table, const QDateTime &time);
    // The change feed's cursor that the last pass of table from serverId reached; empty when
    // there is none (no pass yet, the server does not feed, or no column for it).
    QString feedCursor(const QString &serverId, const QString &table);
    // After updateSyncTable; an empty cursor is stored as none.
    bool updateFeedCursor(const QString &serverId, const QString &table, const QString &cursor);

private:
    Q_DISABLE_COPY(SyncBookkeeping)

    // Runs statement, a select from sync.sync_table with server_id and table_to_sync to bind.
    void selectSyncRow(
        QSqlQuery &query, const QString &statement, const QString &serverId, const QString &table);

    DbManager &db;
};

#endif // DB_SYNCBOOKKEEPING_H
