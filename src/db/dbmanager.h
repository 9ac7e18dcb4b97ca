#ifndef DB_DBMANAGER_H
#define DB_DBMANAGER_H

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>

#include "config/settings.h"

namespace DbManager_NS {
inline const QString TIMESTAMP_FMT = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
}

// One named PostgreSQL connection, its session settings and the caches of what was looked up on
// it. The service reaches the database through its other members, which hand the work to
// SchemaSetup, TableCatalog, SyncBookkeeping, TableExport and RowApplier on this connection. Use
// an object only on the thread that created it.
class DbManager : public QSqlDatabase
{
public:
    // settings: the connection's settings as they stand, asked for again at every opening.
    // client: the connection is named "client_sync", else "server_sync_" and name. openNow
    // false: no connection attempt until openDB().
    DbManager(const QString &name, bool client, const DatabaseSettingsSource &settings,
        bool openNow = true);
    // A further connection named connection with the settings of source, for the calling
    // thread (which may differ from source's).
    DbManager(const DbManager &source, const QString &connection);
    ~DbManager();

    bool isDBOpen();
    // Opens a closed connection with the settings as they stand now.
    bool openDB(bool logFailure = true);
    // True when the open connection still answers; a connection found lost is closed, so that
    // openDB() opens it again.
    bool checkConnection();

    // The sync tables and triggers, created where missing (SchemaSetup).
    bool checkCreateSyncTable();
    bool checkCreateDeletedTable();
    bool checkCreateDeletedTrigger(const QString &table);
    bool checkCreateUpdateTrigger(const QString &table);

    // With a time above 0, the sync tables and triggers found to exist and the columns and keys
    // of tables are remembered for that long, so that a connection serving many requests does
    // not look them up for each; a failed export forgets what it used.
    void setSchemaCacheTime(int milliseconds) { schemaCacheMs = milliseconds; }
    void forgetTable(const QString &table);
    // statement prepared on this connection. While the schema cache is on, the last few are kept
    // and handed out again for the same text: the page queries of an export repeat page after
    // page, and PostgreSQL then plans them once. reused: the query was prepared before.
    QSqlQuery preparedStatement(
        const QString &statement, QSql::NumericalPrecisionPolicy precision, bool &ok, bool &reused);
    void forgetPrepared(const QString &statement);
    // A finding about table (what key names), remembered while the schema cache is on and until
    // forgetTable(table).
    bool rememberedFinding(const QString &table, const QString &key, QString &finding) const;
    void rememberFinding(const QString &table, const QString &key, const QString &finding);
    // The same for a sync table or trigger found to exist (SchemaSetup). key: the existence
    // query, after the table's name and a line feed when the object belongs to one table.
    bool rememberedObject(const QString &key) const;
    void rememberObject(const QString &key);

    // Sync bookkeeping, client side (SyncBookkeeping).
    bool isTableForSync(const QString &serverId, const QString &table, int minutes);
    QDateTime getSyncTimestamp(const QString &serverId, const QString &table);
    QDateTime getSyncTimestampFromModified(const QString &table, const QString &groupBy);
    bool updateSyncTable(const QString &serverId, const QString &table, const QDateTime &time);

    // True when operations may create missing sync tables and triggers.
    bool mayCreateTriggers() const { return createTriggers; }
    // Switches creation off for this object whatever the configuration says.
    void forbidTriggerCreation() { createTriggers = false; }
    // True when table carries both a trigger on sync.update_trig_func() and one on
    // sync.delete_sync_func(); false when it does not or the lookup fails.
    bool carriesSyncTriggers(const QString &table);
    // How long creating a sync table or trigger waits for a lock, in milliseconds.
    int lockTimeout() const { return lockTimeoutMs; }

    // Table export, server side (TableExport). On failure json and doc are left unchanged.
    // after: a page continuation, see TableExport. json: the page's bytes as the server sends
    // them; getTableContent parses the same bytes.
    // lastRowSeen: see TableExport::watchLastRow.
    bool getTableContentJson(QByteArray &json, const QString &table, const QString &triggerTable,
        const QDateTime &since, const QString &filter, long offset,
        const QString &after = QString(), const QStringList &lastRowMembers = QStringList(),
        const std::function<void(const QJsonObject &)> &lastRowSeen = {});
    bool getTableContent(QJsonDocument &doc, const QString &table, const QString &triggerTable,
        QDateTime since, QString filter, long offset, const QString &after = QString());
    bool getDeletedTableContent(QJsonDocument &doc, const QString &table,
        const QString &triggerTable, QDateTime since, long offset,
        const QString &after = QString());
    // The catalog's view of a table (TableCatalog).
    QStringList primaryKeys(const QString &table);

    struct KeyColumn
    {
        QString name;
        QString type; // format_type with the modifier: character(5), numeric(10,2)
    };
    // The primary-key columns of table with their types, in index order; empty for a table
    // without a primary key or one that does not exist. False when the lookup fails.
    bool primaryKeyColumns(const QString &table, QList<KeyColumn> &columns);

    struct TableColumn
    {
        QString name;
        QString type; // format_type with the modifier
        quint32 typeOid = 0;
        int keyPosition = 0; // 1-based position in the primary key, 0 for other columns
        bool notNull = false;
        bool hasDefault = false;
    };
    // Every column of table in attribute order; empty for a table that does not exist. False
    // when the lookup fails.
    bool tableColumns(const QString &table, QList<TableColumn> &columns);
    // The columns and the key names of table in the schema cache, kept while it is on and until
    // forgetTable(table) (TableCatalog).
    bool rememberedColumns(const QString &table, QList<TableColumn> &columns) const;
    void rememberColumns(const QString &table, const QList<TableColumn> &columns);
    bool rememberedKeys(const QString &table, QStringList &names) const;
    void rememberKeys(const QString &table, const QStringList &names);

    // Applying a received page, client side (RowApplier).
    bool updateTable(QJsonArray array, const QString &table);
    // How far, in seconds, a received row's modified may lie ahead of the local clock.
    void setModifiedSkew(qint64 seconds) { skewSeconds = seconds; }
    qint64 modifiedSkew() const { return skewSeconds; }
    static constexpr qint64 DEFAULT_MODIFIED_SKEW = 24 * 3600;

    // Rows applied while an object lives commit without waiting for their WAL flush; nests.
    class AsynchronousCommits
    {
    public:
        explicit AsynchronousCommits(DbManager &db);
        ~AsynchronousCommits();

    private:
        Q_DISABLE_COPY(AsynchronousCommits)
        DbManager &db;
    };

    // The name rules (SqlNames). Letters, digits and underscores, not starting with a digit.
    static bool isIdentifier(const QString &name);
    // An identifier, or schema and table as two identifiers joined by one dot.
    static bool isTableName(const QString &name);
    // name with A to Z in lower case, as PostgreSQL reads an unquoted name.
    static QString foldedName(const QString &name);

private:
    // Puts the connection settings as they stand into this handle.
    DatabaseSettings readSettings();

    QDeadlineTimer cacheDeadline() const { return QDeadlineTimer(schemaCacheMs); }

    struct CachedColumns
    {
        QList<TableColumn> columns;
        QDeadlineTimer deadline;
    };
    struct CachedKeys
    {
        QStringList names;
        QDeadlineTimer deadline;
    };
    DatabaseSettingsSource settings;
    int schemaCacheMs = 0;
    QHash<QString, QDeadlineTimer> knownObjects; // key: table, a line feed, the existence query
    QHash<QString, CachedColumns> knownColumns;
    QHash<QString, CachedKeys> knownKeys;
    QList<QPair<QString, QSqlQuery>> preparedQueries; // the most recently used first
    struct Finding
    {
        QString text;
        QDeadlineTimer deadline;
    };
    QHash<QString, Finding> findings; // key: table, a line feed, the finding's key

    int lockTimeoutMs = 5000;
    bool createTriggers = true;
    qint64 skewSeconds = DEFAULT_MODIFIED_SKEW;
    int applyDepth = 0; // nested updateTable calls, run from the event processing of an outer one
};

#endif // DB_DBMANAGER_H
