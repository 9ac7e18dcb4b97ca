#include "db/dbmanager.h"

#include <QDebug>

#include <mutex>

#include "config/appconfig.h"
#include "db/dbsupport.h"
#include "db/rowapplier.h"
#include "db/sqlnames.h"
#include "db/tablecatalog.h"
#include "db/tableexport.h"

using namespace AppConfigUris_NS;
using namespace DbSupport;

namespace {

// Connections that export a table for the first time at the same moment would otherwise both
// find its sync table or trigger missing, and the later creation would fail its export. Only
// the creators of one object wait for one another: a creation waiting for a table's lock holds
// up no other table. Entries live while someone holds or waits for them.
class CreationLock
{
public:
    explicit CreationLock(const QString &name)
        : name(name)
    {
        {
            const std::lock_guard<std::mutex> locker(guard);
            Entry *&entry = entries[name];
            if (!entry)
                entry = new Entry;
            ++entry->users;
            held = entry;
        }
        held->mutex.lock();
    }
    ~CreationLock()
    {
        held->mutex.unlock();
        const std::lock_guard<std::mutex> locker(guard);
        if (--held->users == 0) {
            entries.remove(name);
            delete held;
        }
    }

private:
    Q_DISABLE_COPY(CreationLock)
    struct Entry
    {
        std::mutex mutex;
        int users = 0;
    };
    static std::mutex guard;
    static QHash<QString, Entry *> entries;

    const QString name;
    Entry *held = nullptr;
};

std::mutex CreationLock::guard;
QHash<QString, CreationLock::Entry *> CreationLock::entries;

// The text forms that exported and applied values depend on, pinned for the session so that a
// database's or role's own settings cannot change what travels. The driver itself switches
// bytea_output to escape when it connects; the hex form is what PostgreSQL's input reads back
// everywhere.
const QString SESSION_FORMATS
    = QStringLiteral("SET DATESTYLE=ISO,YMD;SET INTERVALSTYLE=postgres;SET EXTRA_FLOAT_DIGITS=3;"
                     "SET BYTEA_OUTPUT=hex");

} // namespace

DbManager::DbManager(const QString &name, bool client, bool openNow)
    : QSqlDatabase()
{
    AppConfig *config = AppConfig::getInstance();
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
    clientKeys = client;
    readSettings();

    if (openNow)
        openDB();

    // Absent, empty or anything but "false" in any case: on.
    createTriggers
        = config->getParam(CreateTriggers).compare(QLatin1String("false"), Qt::CaseInsensitive)
        != 0;
    int seconds = 0;
    if (config->getParam(DBLockTimeout, seconds) && seconds > 0 && seconds <= 3600)
        lockTimeoutMs = seconds * 1000;
}

DbManager::DbManager(const DbManager &source, const QString &connection)
    : QSqlDatabase(QSqlDatabase::cloneDatabase(source.connectionName(), connection))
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

void DbManager::readSettings()
{
    AppConfig *config = AppConfig::getInstance();
    setHostName(config->getParam(clientKeys ? ClientDBHost : DBHost));
    setDatabaseName(config->getParam(clientKeys ? ClientDBName : DBName));
    setUserName(config->getParam(clientKeys ? ClientDBUser : DBUser));
    setPassword(config->getParam(clientKeys ? ClientDBPassword : DBPassword));
    setPort(config->getParam(clientKeys ? ClientDBPort : DBPort).toInt());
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
    return checkCreateTable(
        QStringLiteral(
            "SELECT EXISTS (SELECT relname FROM pg_class  WHERE relname = 'sync_table')"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS sync.sync_table(id          serial PRIMARY "
                       "KEY,server_id   varchar(40) NOT NULL,\"schema\"  varchar(40) NOT "
                       "NULL,table_to_sync   varchar(40) NOT NULL,sync_time   timestamp without "
                       "time zone NOT NULL DEFAULT now());"));
}

bool DbManager::checkCreateDeletedTable()
{
    return checkCreateTable(QStringLiteral("SELECT EXISTS (SELECT relname FROM pg_class  WHERE "
                                           "relname = 'synch_deleted_keys')"),
        QStringLiteral("CREATE TABLE sync.synch_deleted_keys (id          serial PRIMARY "
                       "KEY,\"schema\"  varchar(40) NOT NULL,\"table\"   varchar(40) NOT "
                       "NULL,keys        json NOT NULL,deleted     timestamp without time zone "
                       "NOT NULL DEFAULT now());"));
}

bool DbManager::checkCreateDeletedTrigger(const QString &table)
{
    return checkCreateTrigger(
        QStringLiteral("SELECT EXISTS (SELECT 1 from pg_trigger  WHERE tgname='tg_del_%1')"),
        QStringLiteral("CREATE TRIGGER tg_del_%1 BEFORE DELETE ON %2 FOR EACH ROW EXECUTE "
                       "PROCEDURE sync.delete_sync_func();"),
        table);
}

bool DbManager::checkCreateUpdateTrigger(const QString &table)
{
    return checkCreateTrigger(
               QStringLiteral("SELECT EXISTS (SELECT 1 from pg_trigger  WHERE tgname='tg_upd_%1')"),
               QStringLiteral("CREATE TRIGGER tg_upd_%1 BEFORE UPDATE ON %2 FOR EACH ROW EXECUTE "
                              "PROCEDURE sync.update_trig_func();"),
               table)
        && checkCreateKeyTrigger(table);
}

// Records the old key of a row whose UPDATE changes its primary key. The condition is tested by
// PostgreSQL itself before any function runs, so UPDATEs that keep the key cost nothing extra.
bool DbManager::checkCreateKeyTrigger(const QString &table)
{
    QList<KeyColumn> keys;
    if (!primaryKeyColumns(table, keys))
        return false;
    QStringList changed;
    for (const KeyColumn &key : qAsConst(keys)) {
        const QString column = quotedIdentifier(key.name);
        changed << QStringLiteral("OLD.%1 IS DISTINCT FROM NEW.%1").arg(column);
    }
    return checkCreateTrigger(
        QStringLiteral("SELECT EXISTS (SELECT 1 from pg_trigger  WHERE tgname='tg_key_%1')"),
        QStringLiteral("CREATE TRIGGER tg_key_%1 AFTER UPDATE ON %2 FOR EACH ROW WHEN (%3) "
                       "EXECUTE PROCEDURE sync.key_change_func();"),
        table, changed.join(QLatin1String(" OR ")));
}

bool DbManager::carriesSyncTriggers(const QString &table)
{
    QSqlQuery query(*this);
    bool ok = query.prepare(QStringLiteral(
        "SELECT count(DISTINCT tgfoid) = 2 FROM pg_trigger WHERE tgrelid = to_regclass(:table)"
        " AND tgfoid IN ('sync.update_trig_func()'::regprocedure,"
        " 'sync.delete_sync_func()'::regprocedure)"));
    if (ok) {
        query.bindValue(QStringLiteral(":table"), table);
        ok = query.exec() && query.next();
    }
    if (!ok) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return false;
    }
    return query.value(0).toBool();
}

bool DbManager::checkCreateTable(const QString &existsQuery, const QString &createStatement)
{
    return ensureCreated(existsQuery, existsQuery, [&] {
        QSqlQuery query(*this);
        if (execUnderLockTimeout(query, createStatement))
            return true;
        logQueryError("Error creating table: ", query.executedQuery(), failure(query));
        return false;
    });
}

bool DbManager::checkCreateTrigger(const QString &existsQuery, const QString &createStatement,
    const QString &table, const QString &condition)
{
    const QString query = existsQuery.arg(table);
    return ensureCreated(query, table + QLatin1Char('\n') + query, [&] {
        const QString statement = condition.isNull() ? createStatement.arg(table, table)
                                                     : createStatement.arg(table, table, condition);
        // A peer names the table: never put a trigger on a table that the sync cannot serve,
        // where the update trigger would break every UPDATE.
        const QString problem = triggerTableProblem(table);
        if (!problem.isEmpty()) {
            logQueryError("Error creating trigger: ", statement,
                QSqlError(problem, QString(), QSqlError::StatementError));
            return false;
        }
        QSqlQuery create(*this);
        if (execUnderLockTimeout(create, statement))
            return true;
        logQueryError("Error creating trigger: ", create.lastQuery(), failure(create));
        return false;
    });
}

// Checked once without the creation lock, so that existing objects cost no lock, and again under
// it, so that two connections never both create the object.
bool DbManager::ensureCreated(
    const QString &existsQuery, const QString &cacheKey, const std::function<bool()> &create)
{
    if (isKnown(cacheKey))
        return true;
    int found = exists(existsQuery);
    if (found < 0)
        return false;
    if (found == 0) {
        const CreationLock lock(existsQuery);
        found = exists(existsQuery);
        if (found < 0 || (found == 0 && !create()))
            return false;
    }
    remember(cacheKey);
    return true;
}

int DbManager::exists(const QString &existsQuery)
{
    QSqlQuery query(existsQuery, *this);
    if (!query.next()) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return -1;
    }
    return query.value(0).toBool() ? 1 : 0;
}

// Creation takes a lock on the table that an open write transaction holds against it: wait a
// few seconds, then fail (the next request tries again), rather than queue every later writer of
// the table behind the wait.
bool DbManager::execUnderLockTimeout(QSqlQuery &query, const QString &statement)
{
    QSqlQuery(QStringLiteral("SET lock_timeout = %1").arg(lockTimeoutMs), *this);
    const bool ok = query.exec(statement);
    QSqlQuery(QStringLiteral("RESET lock_timeout"), *this);
    return ok;
}

bool DbManager::isKnown(const QString &key) const
{
    const auto found = knownObjects.constFind(key);
    return found != knownObjects.constEnd() && !found->hasExpired();
}

void DbManager::remember(const QString &key)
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

// Empty when table exists with a primary key and a modified column, else what is wrong.
QString DbManager::triggerTableProblem(const QString &table)
{
    QSqlQuery query(*this);
    bool ok = query.prepare(QStringLiteral(
        "SELECT to_regclass(:table) IS NOT NULL,"
        " EXISTS (SELECT 1 FROM pg_index WHERE indrelid = to_regclass(:table) AND indisprimary),"
        " EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(:table)"
        " AND attname = 'modified' AND attnum > 0 AND NOT attisdropped)"));
    if (ok) {
        query.bindValue(QStringLiteral(":table"), table);
        ok = query.exec() && query.next();
    }
    if (!ok)
        return QStringLiteral("cannot inspect table %1: %2").arg(table, failure(query).text());
    if (!query.value(0).toBool())
        return QStringLiteral("table %1 does not exist").arg(table);
    if (!query.value(1).toBool())
        return QStringLiteral("table %1 has no primary key").arg(table);
    if (!query.value(2).toBool())
        return QStringLiteral("table %1 has no modified column").arg(table);
    return QString();
}

bool DbManager::isTableForSync(const QString &serverId, const QString &table, int minutes)
{
    if (createTriggers && !checkCreateSyncTable())
        return false;
    QSqlQuery query(*this);
    if (query.prepare(QStringLiteral(
            "SELECT sync_time FROM sync.sync_table WHERE server_id = ? AND table_to_sync = ?"))) {
        query.addBindValue(serverId);
        query.addBindValue(table);
        query.exec();
    }
    bool due = true;
    while (query.next()) {
        const QDateTime next = query.value(0).toDateTime().addSecs(qint64(minutes) * 60);
        if (QDateTime::currentDateTime() < next)
            due = false;
    }
    return due;
}

QDateTime DbManager::getSyncTimestamp(const QString &serverId, const QString &table)
{
    QDateTime result;
    if (serverId.isEmpty() || table.isEmpty()) {
        qWarning() << "Server ID and Table name are not correct!";
        return result;
    }
    QSqlQuery query(*this);
    if (query.prepare(QStringLiteral(
            "SELECT sync_time FROM sync.sync_table WHERE server_id = ? AND table_to_sync = ?"))) {
        query.addBindValue(serverId);
        query.addBindValue(table);
        query.exec();
    }
    if (query.next())
        result = query.value(0).toDateTime();
    if (!query.isActive())
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
    return result;
}

QDateTime DbManager::getSyncTimestampFromModified(const QString &table, const QString &groupBy)
{
    QDateTime result;
    if (table.isEmpty()) {
        qWarning() << "Table name empty!";
        return result;
    }
    // A name cannot be bound: one of another form never reaches the statement text.
    if (!isTableName(table)) {
        qWarning() << "Table name not valid:" << table;
        return result;
    }
    QString statement = QStringLiteral("select max(modified) modified from %1").arg(table);
    if (!groupBy.isEmpty())
        statement = QStringLiteral("select min(modified) modified from (%1 group by %2) s")
                        .arg(statement, groupBy);
    QSqlQuery query(statement, *this);
    if (query.next())
        result = query.value(QStringLiteral("modified")).toDateTime();
    if (!query.isActive())
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
    return result;
}

bool DbManager::updateSyncTable(
    const QString &serverId, const QString &table, const QDateTime &time)
{
    if (serverId.isEmpty() || table.isEmpty()) {
        qWarning() << "Server ID and Table name are not correct!";
        return false;
    }
    QSqlQuery lookup(*this);
    if (lookup.prepare(QStringLiteral(
            "SELECT 1 FROM sync.sync_table WHERE server_id = ? AND table_to_sync = ?"))) {
        lookup.addBindValue(serverId);
        lookup.addBindValue(table);
        lookup.exec();
    }
    const QString statement = lookup.size() == 1
        ? QStringLiteral("UPDATE sync.sync_table SET sync_time = ? WHERE server_id = ? AND "
                         "table_to_sync = ?")
        : QStringLiteral("INSERT INTO sync.sync_table (sync_time, server_id, schema, "
                         "table_to_sync) VALUES (?, ?, 'public', ?)");
    lookup.finish();
    QSqlQuery write(*this);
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
    if (!ok) {
        const QString executed = write.executedQuery();
        logQueryError(
            "Error executing: ", executed.isEmpty() ? statement : executed, failure(write));
        return false;
    }
    return true;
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
