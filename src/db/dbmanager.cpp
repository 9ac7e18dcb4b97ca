#include "db/dbmanager.h"

#include <QDebug>

#include "db/rowapplier.h"
#include "db/schemasetup.h"
#include "db/sqlnames.h"
#include "db/syncbookkeeping.h"
#include "db/tablecatalog.h"
#include "db/tableexport.h"


namespace {

// The text forms that exported and applied values depend on, pinned for the session so that a
// database's or role's own settings cannot change what travels. The driver itself switches
// bytea_output to escape when it connects; the hex form is what PostgreSQL's input reads back
// everywhere.
const QString SESSION_FORMATS
    = QStringLiteral("SET DATESTYLE=ISO,YMD;SET INTERVALSTYLE=postgres;SET EXTRA_FLOAT_DIGITS=3;"
                     "SET BYTEA_OUTPUT=hex");

} // namespace

DbManager::DbManager(
    const QString &name, bool client, const DatabaseSettingsSource &settings, bool openNow)
    : QSqlDatabase()
    , settings(settings)
{
    QString connection;
    if (client) {
        connection = QStringLiteral("client_sync");
    } else {
        const QString requested = QStringLiteral("server_sync_") + name;
        connection = requested;
        if (QSqlDatabase::contains(requested)) {
            connection = requested + QLatin1Char('_')
                + QString::number(QDateTime::currentMSecsSinceEpoch());
            qWarning() << "DB connection name:" << requested << "exists! using:" << connection;
        }
    }
    QSqlDatabase::operator=(QSqlDatabase::addDatabase(QStringLiteral("QPSQL7"), connection));

    setConnectOptions(QStringLiteral("connect_timeout=10"));
    const DatabaseSettings now = readSettings();
    createTriggers = now.createTriggers;
    lockTimeoutMs = now.lockTimeoutMs;

    if (openNow)
        openDB();
}

DbManager::DbManager(const DbManager &source, const QString &connection)
    : QSqlDatabase(QSqlDatabase::cloneDatabase(source.connectionName(), connection))
    , settings(source.settings)
    , schemaCacheMs(source.schemaCacheMs)
    , lockTimeoutMs(source.lockTimeoutMs)
    , createTriggers(source.createTriggers)
    , skewSeconds(source.skewSeconds)
{
    openDB();
}

DbManager::~DbManager()
{
    preparedQueries.clear(); // their statements end with the connection
    if (isOpen())
        close();
}

bool DbManager::isDBOpen()
{
    return isOpen();
}

DatabaseSettings DbManager::readSettings()
{
    const DatabaseSettings now = settings();
    setHostName(now.host);
    setDatabaseName(now.name);
    setUserName(now.user);
    setPassword(now.password);
    setPort(now.port);
    return now;
}

bool DbManager::openDB(bool logFailure)
{
    if (isOpen())
        return true;
    // A password or host corrected in the file since the last attempt is used for this one.
    readSettings();
    if (!open()) {
        if (logFailure)
            qWarning() << "LastError :" << lastError().text();
        return false;
    }
    QSqlQuery(SESSION_FORMATS, *this);
    return true;
}

bool DbManager::checkCreateSyncTable()
{
    return SchemaSetup(*this).checkCreateSyncTable();
}

bool DbManager::checkCreateDeletedTable()
{
    return SchemaSetup(*this).checkCreateDeletedTable();
}

bool DbManager::checkCreateDeletedTrigger(const QString &table)
{
    return SchemaSetup(*this).checkCreateDeletedTrigger(table);
}

bool DbManager::checkCreateUpdateTrigger(const QString &table)
{
    return SchemaSetup(*this).checkCreateUpdateTrigger(table);
}

bool DbManager::carriesSyncTriggers(const QString &table)
{
    return SchemaSetup(*this).carriesSyncTriggers(table);
}

bool DbManager::rememberedObject(const QString &key) const
{
    const auto found = knownObjects.constFind(key);
    return found != knownObjects.constEnd() && !found->hasExpired();
}

void DbManager::rememberObject(const QString &key)
{
    if (schemaCacheMs > 0)
        knownObjects.insert(key, cacheDeadline());
}

QSqlQuery DbManager::preparedStatement(
    const QString &statement, QSql::NumericalPrecisionPolicy precision, bool &ok, bool &reused)
{
    for (int i = 0; i < preparedQueries.size(); ++i) {
        if (preparedQueries.at(i).first == statement) {
            preparedQueries.move(i, 0);
            ok = reused = true;
            return preparedQueries.first().second;
        }
    }
    reused = false;
    QSqlQuery query(*this);
    query.setNumericalPrecisionPolicy(precision);
    ok = query.prepare(statement);
    if (ok && schemaCacheMs > 0) {
        // A few tables, each with its two exports, fit.
        const int kept = 16;
        preparedQueries.prepend(qMakePair(statement, query));
        while (preparedQueries.size() > kept)
            preparedQueries.removeLast();
    }
    return query;
}

void DbManager::forgetPrepared(const QString &statement)
{
    for (int i = 0; i < preparedQueries.size(); ++i) {
        if (preparedQueries.at(i).first == statement) {
            preparedQueries.removeAt(i);
            return;
        }
    }
}

bool DbManager::rememberedFinding(const QString &table, const QString &key, QString &finding) const
{
    const auto found = findings.constFind(table + QLatin1Char('\n') + key);
    if (found == findings.constEnd() || found->deadline.hasExpired())
        return false;
    finding = found->text;
    return true;
}

void DbManager::rememberFinding(const QString &table, const QString &key, const QString &finding)
{
    if (schemaCacheMs > 0)
        findings.insert(table + QLatin1Char('\n') + key, {finding, cacheDeadline()});
}

bool DbManager::rememberedColumns(const QString &table, QList<TableColumn> &columns) const
{
    const auto found = knownColumns.constFind(table);
    if (found == knownColumns.constEnd() || found->deadline.hasExpired())
        return false;
    columns = found->columns;
    return true;
}

void DbManager::rememberColumns(const QString &table, const QList<TableColumn> &columns)
{
    if (schemaCacheMs > 0)
        knownColumns.insert(table, {columns, cacheDeadline()});
}

bool DbManager::rememberedKeys(const QString &table, QStringList &names) const
{
    const auto found = knownKeys.constFind(table);
    if (found == knownKeys.constEnd() || found->deadline.hasExpired())
        return false;
    names = found->names;
    return true;
}

void DbManager::rememberKeys(const QString &table, const QStringList &names)
{
    if (schemaCacheMs > 0)
        knownKeys.insert(table, {names, cacheDeadline()});
}

void DbManager::forgetTable(const QString &table)
{
    preparedQueries.clear();
    knownColumns.remove(table);
    knownKeys.remove(table);
    const QString prefix = table + QLatin1Char('\n');
    for (auto it = findings.begin(); it != findings.end();) {
        if (it.key().startsWith(prefix))
            it = findings.erase(it);
        else
            ++it;
    }
    for (auto it = knownObjects.begin(); it != knownObjects.end();) {
        if (it.key().startsWith(prefix) || !it.key().contains(QLatin1Char('\n')))
            it = knownObjects.erase(it);
        else
            ++it;
    }
}

bool DbManager::isTableForSync(const QString &serverId, const QString &table, int minutes)
{
    return SyncBookkeeping(*this).isTableForSync(serverId, table, minutes);
}

QDateTime DbManager::getSyncTimestamp(const QString &serverId, const QString &table)
{
    return SyncBookkeeping(*this).getSyncTimestamp(serverId, table);
}

QDateTime DbManager::getSyncTimestampFromModified(const QString &table, const QString &groupBy)
{
    return SyncBookkeeping(*this).getSyncTimestampFromModified(table, groupBy);
}

bool DbManager::updateSyncTable(
    const QString &serverId, const QString &table, const QDateTime &time)
{
    return SyncBookkeeping(*this).updateSyncTable(serverId, table, time);
}

bool DbManager::getTableContentJson(QByteArray &json, const QString &table,
    const QString &triggerTable, const QDateTime &since, const QString &filter, long offset,
    const QString &after, const QStringList &lastRowMembers,
    const std::function<void(const QJsonObject &)> &lastRowSeen)
{
    TableExport exporter(*this);
    if (lastRowSeen)
        exporter.watchLastRow(lastRowMembers, lastRowSeen);
    if (exporter.changedRows(json, table, triggerTable, since, filter, offset, after))
        return true;
    // Perhaps changed under the service: look again next time.
    forgetTable(foldedName(table));
    forgetTable(foldedName(triggerTable));
    return false;
}

bool DbManager::getTableContent(QJsonDocument &doc, const QString &table,
    const QString &triggerTable, QDateTime since, QString filter, long offset, const QString &after)
{
    QByteArray json;
    if (!getTableContentJson(json, table, triggerTable, since, filter, offset, after))
        return false;
    doc = QJsonDocument::fromJson(json);
    return true;
}

bool DbManager::getDeletedTableContent(QJsonDocument &doc, const QString &table,
    const QString &triggerTable, QDateTime since, long offset, const QString &after)
{
    if (TableExport(*this).deletedKeys(doc, table, triggerTable, since, offset, after))
        return true;
    forgetTable(foldedName(table));
    forgetTable(foldedName(triggerTable));
    return false;
}

bool DbManager::updateTable(QJsonArray array, const QString &table)
{
    return RowApplier(*this).apply(array, table);
}

QStringList DbManager::primaryKeys(const QString &table)
{
    return TableCatalog(*this).primaryKeys(table);
}

bool DbManager::primaryKeyColumns(const QString &table, QList<KeyColumn> &columns)
{
    return TableCatalog(*this).primaryKeyColumns(table, columns);
}

bool DbManager::tableColumns(const QString &table, QList<TableColumn> &columns)
{
    return TableCatalog(*this).tableColumns(table, columns);
}

// Rows applied by a page commit without waiting for their WAL flush, which otherwise costs most
// of the time of a large first pass. Nothing is lost by it: a crash loses only the latest commits,
// in order, and with them the pass's sync time, which updateSyncTable records later with a
// synchronous commit that flushes every commit before it. The next pass pulls the rows again.
DbManager::AsynchronousCommits::AsynchronousCommits(DbManager &db)
    : db(db)
{
    if (db.applyDepth++ == 0 && db.isOpen())
        QSqlQuery(QStringLiteral("SET synchronous_commit TO off"), db);
}

DbManager::AsynchronousCommits::~AsynchronousCommits()
{
    if (--db.applyDepth == 0 && db.isOpen())
        QSqlQuery(QStringLiteral("RESET synchronous_commit"), db);
}

bool DbManager::isIdentifier(const QString &name)
{
    return SqlNames::isIdentifier(name);
}

QString DbManager::foldedName(const QString &name)
{
    return SqlNames::foldedName(name);
}

bool DbManager::checkConnection()
{
    if (!isOpen())
        return false;
    QSqlQuery probe(*this);
    if (probe.exec(QStringLiteral("SELECT 1")))
        return true;
    // Closed, so that openDB() really opens it again.
    close();
    return false;
}

bool DbManager::isTableName(const QString &name)
{
    return SqlNames::isTableName(name);
}
