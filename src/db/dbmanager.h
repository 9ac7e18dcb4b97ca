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
// it. The work on it is done by the classes that take it: SchemaSetup, TableCatalog,
// SyncBookkeeping, PageExport and TableExport, RowApplier. Use an object only on the thread that
// created it.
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

    // True when operations may create missing sync tables and triggers.
    bool mayCreateTriggers() const { return createTriggers; }
    // Switches creation off for this object whatever the configuration says.
    void forbidTriggerCreation() { createTriggers = false; }
    // How long creating a sync table or trigger waits for a lock, in milliseconds.
    int lockTimeout() const { return lockTimeoutMs; }

    // A table's columns as the catalog shows them (TableCatalog).
    struct KeyColumn
    {
        QString name;
        QString type; // format_type with the modifier: character(5), numeric(10,2)
    };

    struct TableColumn
    {
        QString name;
        QString type; // format_type with the modifier
        quint32 typeOid = 0;
        int keyPosition = 0; // 1-based position in the primary key, 0 for other columns
        bool notNull = false;
        bool hasDefault = false;
    };
    // The columns and the key names of table in the schema cache, kept while it is on and until
    // forgetTable(table) (TableCatalog).
    bool rememberedColumns(const QString &table, QList<TableColumn> &columns) const;
    void rememberColumns(const QString &table, const QList<TableColumn> &columns);
    bool rememberedKeys(const QString &table, QStringList &names) const;
    void rememberKeys(const QString &table, const QStringList &names);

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
    int applyDepth = 0; // nested AsynchronousCommits, as of applies run from an outer one's events
};

#endif // DB_DBMANAGER_H
