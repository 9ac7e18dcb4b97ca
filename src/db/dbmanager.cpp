#include "db/dbmanager.h"

#include <QDebug>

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
