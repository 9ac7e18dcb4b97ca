#include "dbmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlRecord>
#include <QVector>

#include "appconfig.h"
#include "filterparser.h"

using namespace AppConfigUris_NS;

namespace {

const int PAGE_SIZE = 500;

// Connection threads that export tables for the first time at the same moment would otherwise
// both find a sync table or trigger missing, and the later creation would fail its export.
QMutex schemaCreation;

// PostgreSQL type codes as the driver reports them (QSqlField::typeID).
const int TYPE_INT8 = 20;
const int TYPE_JSON = 114;
const int TYPE_NUMERIC = 1700;

// Integers up to this magnitude, and decimals of up to 15 significant digits, survive the
// double precision that JSON numbers get on the way; anything else travels as exact text.
const quint64 MAX_EXACT_INTEGER = quint64(1) << 53;
const int MAX_EXACT_DIGITS = 15;

// How a column's values become JSON: Raw as the variant converts (deleted keys), Value the same
// with SQL NULL as null (changed rows), the others as their names say.
enum class ColumnKind { Raw, Value, DateTime, BigInt, Numeric, Json };

QJsonValue bigIntValue(const QVariant &value)
{
    const QString text = value.toString();
    const bool exact = text.startsWith(QLatin1Char('-'))
        ? value.toLongLong() >= -qint64(MAX_EXACT_INTEGER)
        : value.toULongLong() <= MAX_EXACT_INTEGER;
    if (exact)
        return QJsonValue(value.toDouble());
    return QJsonValue(text);
}

// The driver hands numerics over as their text ([-]digits[.digits], NaN or Infinity) when the
// query reads at high precision.
QJsonValue numericValue(const QString &text)
{
    QString digits;
    digits.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
        else if (!(c == QLatin1Char('.') || (i == 0 && c == QLatin1Char('-'))))
            return QJsonValue(text);
    }
    int first = 0;
    int last = digits.size();
    while (first < last && digits.at(first) == QLatin1Char('0'))
        ++first;
    while (last > first && digits.at(last - 1) == QLatin1Char('0'))
        --last;
    if (last - first <= MAX_EXACT_DIGITS) {
        bool ok = false;
        const double number = text.toDouble(&ok);
        if (ok && qIsFinite(number))
            return QJsonValue(number);
    }
    return QJsonValue(text);
}

QJsonValue columnValue(const QVariant &value, ColumnKind kind)
{
    if (kind == ColumnKind::Raw)
        return QJsonValue::fromVariant(value);
    if (kind == ColumnKind::Json)
        return QJsonValue(QJsonDocument::fromJson(value.toString().toUtf8()).object());
    if (value.isNull())
        return QJsonValue(QJsonValue::Null);
    switch (kind) {
    case ColumnKind::DateTime:
        return QJsonValue(value.toDateTime().toString(DbManager_NS::TIMESTAMP_FMT));
    case ColumnKind::BigInt:
        return bigIntValue(value);
    case ColumnKind::Numeric:
        return numericValue(value.toString());
    default:
        return QJsonValue::fromVariant(value);
    }
}

// The error of a query that failed. A query on a connection that the driver found lost fails
// without an error of its own.
QSqlError failure(const QSqlQuery &query)
{
    if (query.lastError().type() != QSqlError::NoError)
        return query.lastError();
    return QSqlError(QStringLiteral("database not open"), QString(), QSqlError::ConnectionError);
}

void logQueryError(const char *what, const QString &statement, const QSqlError &error)
{
    qCritical() << what << statement;
    qCritical() << "Error: " << error;
}

QString quotedIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString quotedLiteral(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

DbManager::DbManager(const QString &name, bool client)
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
    setHostName(config->getParam(client ? ClientDBHost : DBHost));
    setDatabaseName(config->getParam(client ? ClientDBName : DBName));
    setUserName(config->getParam(client ? ClientDBUser : DBUser));
    setPassword(config->getParam(client ? ClientDBPassword : DBPassword));
    setPort(config->getParam(client ? ClientDBPort : DBPort).toInt());

    if (open())
        QSqlQuery(QStringLiteral("SET DATESTYLE=ISO,YMD"), *this);
    else
        qWarning() << "LastError :" << lastError().text();

    // Absent, empty or anything but "false" in any case: on.
    createTriggers
        = config->getParam(CreateTriggers).compare(QLatin1String("false"), Qt::CaseInsensitive)
        != 0;
}

DbManager::~DbManager()
{
    if (isOpen())
        close();
}

bool DbManager::isDBOpen()
{
    return isOpen();
}

bool DbManager::openDB()
{
    if (isOpen())
        return true;
    if (!open()) {
        qWarning() << "LastError :" << lastError().text();
        return false;
    }
    QSqlQuery(QStringLiteral("SET DATESTYLE=ISO,YMD"), *this);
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
        table);
}

bool DbManager::checkCreateTable(const QString &existsQuery, const QString &createStatement)
{
    const QMutexLocker locker(&schemaCreation);
    QSqlQuery query(existsQuery, *this);
    if (!query.next()) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return false;
    }
    if (query.value(0).toBool())
        return true;
    if (query.exec(createStatement))
        return true;
    logQueryError("Error creating table: ", query.executedQuery(), failure(query));
    return false;
}

bool DbManager::checkCreateTrigger(
    const QString &existsQuery, const QString &createStatement, const QString &table)
{
    const QMutexLocker locker(&schemaCreation);
    QSqlQuery query(existsQuery.arg(table), *this);
    if (!query.next()) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return false;
    }
    if (query.value(0).toBool())
        return true;
    const QString statement = createStatement.arg(table, table);
    // A peer names the table: never put a trigger on a table that the sync cannot serve, where
    // the update trigger would break every UPDATE.
    const QString problem = triggerTableProblem(table);
    if (!problem.isEmpty()) {
        logQueryError("Error creating trigger: ", statement,
            QSqlError(problem, QString(), QSqlError::StatementError));
        return false;
    }
    if (query.exec(statement))
        return true;
    logQueryError("Error creating trigger: ", query.lastQuery(), failure(query));
    return false;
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
    QSqlQuery query(QStringLiteral("SELECT sync_time FROM sync.sync_table WHERE server_id='")
            + serverId + QStringLiteral("' AND table_to_sync='") + table + QLatin1Char('\''),
        *this);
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
    QSqlQuery query(QStringLiteral("SELECT sync_time FROM sync.sync_table WHERE server_id ='%1' "
                                   "AND table_to_sync='%2'")
                        .arg(serverId)
                        .arg(table),
        *this);
    if (query.next())
        result = query.value(QStringLiteral("sync_time")).toDateTime();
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
    const QSqlQuery lookup(QStringLiteral("SELECT * FROM sync.sync_table WHERE server_id ='%1' AND "
                                          "table_to_sync='%2'")
                               .arg(serverId)
                               .arg(table),
        *this);
    const QString statement = (lookup.size() == 1
            ? QStringLiteral("UPDATE sync.sync_table SET sync_time=:timestamp WHERE "
                             "server_id='%1' AND table_to_sync='%2'")
            : QStringLiteral("INSERT INTO sync.sync_table (server_id, schema, table_to_sync, "
                             "sync_time) VALUES ('%1', 'public', '%2', :timestamp)"))
                                  .arg(serverId)
                                  .arg(table);
    QSqlQuery write(*this);
    bool ok = write.prepare(statement);
    if (ok) {
        // sync_time has no zone: bind the local wall-clock time as text. A bound QDateTime goes
        // out as UTC, which the column would store unconverted.
        write.bindValue(QStringLiteral(":timestamp"),
            time.isValid() ? QVariant(time.toLocalTime().toString(DbManager_NS::TIMESTAMP_FMT))
                           : QVariant(),
            QSql::In);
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

bool DbManager::getTableContent(QJsonDocument &doc, const QString &requestedTable,
    const QString &requestedTriggerTable, QDateTime since, QString filter, long offset)
{
    if (!isTableName(requestedTable) || (createTriggers && !isTableName(requestedTriggerTable)))
        return false;
    const QString table = foldedName(requestedTable);
    const QString triggerTable = foldedName(requestedTriggerTable);
    FilterParser::Result condition;
    if (!filter.isEmpty()) {
        condition = FilterParser::parse(filter);
        if (!condition.ok) {
            qWarning() << "Filter rejected:" << condition.error;
            return false;
        }
    }
    // The delete trigger is ensured here as well: a row deleted while a puller is still paging
    // through its first pass of changed rows must already be recorded.
    if (createTriggers
        && !(checkCreateUpdateTrigger(triggerTable) && checkCreateDeletedTable()
            && checkCreateDeletedTrigger(triggerTable)))
        return false;

    // shown is the statement as the peer asked for it, for the log; statement carries the
    // filter with its literals as placeholders.
    QString statement = QStringLiteral("SELECT * FROM ") + table;
    QString shown = statement;
    if (since.isValid()) {
        const QString bound = QStringLiteral(" WHERE modified >= '%1'")
                                  .arg(since.toString(DbManager_NS::TIMESTAMP_FMT));
        statement += bound;
        shown += bound;
        if (!filter.isEmpty()) {
            statement += QStringLiteral(" AND ") + condition.sql;
            shown += QStringLiteral(" AND ") + filter;
        }
    } else if (!filter.isEmpty()) {
        statement += QStringLiteral(" WHERE ") + condition.sql;
        shown += QStringLiteral(" WHERE ") + filter;
    }
    const QString order = QStringLiteral(" ORDER BY modified, ") + primaryKeys(table).join(',')
        + QStringLiteral(" LIMIT %1 OFFSET %2 ").arg(PAGE_SIZE).arg(offset);
    statement += order;
    shown += order;

    QSqlQuery query(*this);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (condition.values.isEmpty()) {
        query.exec(statement);
    } else if (query.prepare(statement)) {
        for (const QVariant &value : qAsConst(condition.values))
            query.addBindValue(value);
        query.exec();
    }
    return readPage(query, shown.trimmed(), true, doc);
}

bool DbManager::getDeletedTableContent(QJsonDocument &doc, const QString &requestedTable,
    const QString &requestedTriggerTable, QDateTime since, long offset)
{
    if (!isTableName(requestedTable) || (createTriggers && !isTableName(requestedTriggerTable)))
        return false;
    const QString table = foldedName(requestedTable);
    const QString triggerTable = foldedName(requestedTriggerTable);
    if (createTriggers && !(checkCreateDeletedTable() && checkCreateDeletedTrigger(triggerTable)))
        return false;

    QList<KeyColumn> keys;
    if (!primaryKeyColumns(table, keys))
        return false;

    QString statement
        = QStringLiteral("SELECT * FROM sync.synch_deleted_keys WHERE \"table\" = '%1'").arg(table);
    if (since.isValid())
        statement += QStringLiteral(" AND deleted >= '%1'")
                         .arg(since.toString(DbManager_NS::TIMESTAMP_FMT));
    // A key that exists again was deleted and inserted anew; the puller has that row from the
    // changed rows and must not delete it afterwards.
    if (!keys.isEmpty()) {
        QStringList match;
        for (const KeyColumn &key : qAsConst(keys))
            match << QStringLiteral("live.%1 = (sync.synch_deleted_keys.keys->>%2)::%3")
                         .arg(quotedIdentifier(key.name), quotedLiteral(key.name), key.type);
        statement += QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM %1 live WHERE %2)")
                         .arg(table, match.join(QLatin1String(" AND ")));
    }
    statement += QStringLiteral(" ORDER BY deleted ");
    statement += QStringLiteral(" LIMIT %1 OFFSET %2 ").arg(PAGE_SIZE).arg(offset);

    QSqlQuery query(*this);
    query.exec(statement);
    return readPage(query, query.lastQuery(), false, doc);
}

bool DbManager::readPage(
    QSqlQuery &query, const QString &statement, bool changedRows, QJsonDocument &doc)
{
    const QSqlRecord record = query.record();
    const int count = record.count();
    QVector<QString> names(count);
    QVector<ColumnKind> kinds(count, changedRows ? ColumnKind::Value : ColumnKind::Raw);
    for (int i = 0; i < count; ++i) {
        const QSqlField field = record.field(i);
        names[i] = field.name();
        if (!changedRows) {
            if (field.typeID() == TYPE_JSON)
                kinds[i] = ColumnKind::Json;
        } else if (field.type() == QVariant::DateTime) {
            kinds[i] = ColumnKind::DateTime;
        } else if (field.typeID() == TYPE_INT8) {
            kinds[i] = ColumnKind::BigInt;
        } else if (field.typeID() == TYPE_NUMERIC) {
            kinds[i] = ColumnKind::Numeric;
        }
    }

    QJsonArray rows;
    while (query.next()) {
        QJsonObject row;
        for (int i = 0; i < count; ++i)
            row.insert(names[i], columnValue(query.value(i), kinds[i]));
        rows.append(row);
    }
    if (!query.isActive() || query.lastError().type() != QSqlError::NoError) {
        logQueryError("Error executing query: ", statement, failure(query));
        return false;
    }
    doc.setArray(rows);
    return true;
}

QStringList DbManager::primaryKeys(const QString &table)
{
    const QSqlIndex index = primaryIndex(table);
    QStringList names;
    names.reserve(index.count());
    for (int i = 0; i < index.count(); ++i)
        names << index.fieldName(i);
    return names;
}

// The primary-key columns of table with their types, in index order; empty for a table without
// a primary key or one that does not exist.
bool DbManager::primaryKeyColumns(const QString &table, QList<KeyColumn> &columns)
{
    QSqlQuery query(*this);
    bool ok = query.prepare(QStringLiteral(
        "SELECT a.attname, format_type(a.atttypid, NULL) FROM pg_index i"
        " JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)"
        " WHERE i.indrelid = to_regclass(:table) AND i.indisprimary"
        " ORDER BY array_position(i.indkey::int2[], a.attnum)"));
    if (ok) {
        query.bindValue(QStringLiteral(":table"), table);
        ok = query.exec();
    }
    if (!ok) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return false;
    }
    while (query.next())
        columns.append({query.value(0).toString(), query.value(1).toString()});
    return true;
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

bool DbManager::updateTable(QJsonArray array, const QString &localTable)
{
    const QString table = foldedName(localTable);
    const QStringList keys = primaryKeys(table);
    if (keys.isEmpty()) {
        // Without a key condition an update or delete would reach every row.
        qCritical() << "No primary key found, rows not applied to table" << table;
        return false;
    }
    QString keyCondition;
    for (const QString &key : keys)
        keyCondition
            += (keyCondition.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND "))
            + QStringLiteral("%1=:%2").arg(key, key);
    const AsynchronousCommits asynchronous(*this);
    const QString modified = QStringLiteral("modified");

    // Prepared once per call and reused: a page holds rows of the same shape, and binding
    // resets every placeholder that a row might lack.
    QSqlQuery existence(*this);
    bool existencePrepared = false;
    struct Write
    {
        QSqlQuery query;
        QString executed; // the text a freshly prepared query reports, for the log
    };
    QHash<QString, Write> writes;
    auto resetKeys = [&](QSqlQuery &query) {
        for (const QString &key : keys)
            query.bindValue(QLatin1Char(':') + key, QVariant());
    };

    for (int i = 0; i < array.size(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const QJsonValue element = array.at(i);
        const ElementKind kind = classifyElement(element);
        if (kind == ElementKind::NotObject)
            continue;
        if (kind == ElementKind::InvalidRow)
            return false;
        const bool deletedKeys = kind == ElementKind::DeletedKeys;
        const QJsonObject object = element.toObject();
        const QJsonObject source
            = deletedKeys ? object.value(QLatin1String("keys")).toObject() : object;

        if (!existencePrepared) {
            if (!existence.prepare(QStringLiteral("SELECT * FROM ") + table + keyCondition)) {
                logQueryError("Error executing query: ", existence.lastQuery(), failure(existence));
                return false;
            }
            existencePrepared = true;
        }
        resetKeys(existence);
        bindJsonToQuery(source, existence);
        if (!existence.exec()) {
            logQueryError("Error executing query: ", existence.lastQuery(), failure(existence));
            return false;
        }
        const int count = existence.size();
        existence.finish();

        QString statement;
        if (count < 1) {
            if (deletedKeys)
                continue;
            const QStringList names = object.keys();
            statement = QStringLiteral("INSERT INTO %1 (%2) VALUES (:%3)")
                            .arg(table, names.join(','), names.join(QLatin1String(",:")));
        } else if (deletedKeys) {
            statement = QStringLiteral("DELETE FROM ") + table + keyCondition;
        } else {
            QStringList names;
            for (const QString &name : object.keys()) {
                if (!keys.contains(name))
                    names << name;
            }
            if (names.size() == 1)
                statement = QStringLiteral("UPDATE %1 SET %2=:%2").arg(table, names.first());
            else
                statement = QStringLiteral("UPDATE %1 SET (%2) = (:%3)")
                                .arg(table, names.join(','), names.join(QLatin1String(",:")));
            statement += keyCondition + QStringLiteral(" AND modified<:modified");
        }

        auto it = writes.find(statement);
        if (it == writes.end()) {
            QSqlQuery query(*this);
            const bool prepared = query.prepare(statement);
            const QString executed = query.executedQuery();
            if (!prepared) {
                logQueryError("Error executing query: ", executed.isEmpty() ? statement : executed,
                    failure(query));
                return false;
            }
            it = writes.insert(statement, {query, executed});
        }
        QSqlQuery &write = it->query;
        resetKeys(write);
        write.bindValue(QLatin1Char(':') + modified, QVariant());
        bindJsonToQuery(deletedKeys ? source : object, write);
        if (!write.exec()) {
            logQueryError("Error executing query: ", it->executed, failure(write));
            return false;
        }
    }
    return true;
}

void DbManager::bindJsonToQuery(QJsonObject json, QSqlQuery query)
{
    for (auto it = json.constBegin(); it != json.constEnd(); ++it)
        query.bindValue(QLatin1Char(':') + it.key(), it.value().toVariant(), QSql::In);
}

DbManager::ElementKind DbManager::classifyElement(const QJsonValue &element)
{
    if (!element.isObject())
        return ElementKind::NotObject;
    const QJsonObject object = element.toObject();
    if (object.contains(QLatin1String("deleted")) && object.contains(QLatin1String("table")))
        return ElementKind::DeletedKeys;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!isIdentifier(it.key()))
            return ElementKind::InvalidRow;
    }
    return ElementKind::ChangedRow;
}

bool DbManager::isIdentifier(const QString &name)
{
    if (name.isEmpty())
        return false;
    const QChar first = name.at(0);
    if (!(first.isLetter() || first == QLatin1Char('_')))
        return false;
    for (const QChar c : name) {
        if (!(c.isLetter() || c.isDigit() || c == QLatin1Char('_')))
            return false;
    }
    return true;
}

// PostgreSQL folds unquoted names to lower case. The trigger names, the primary-key lookup and
// the deleted keys' table column are compared as text, so a name such as Items must be folded the
// same way before it reaches them.
QString DbManager::foldedName(const QString &name)
{
    QString folded = name;
    for (QChar &c : folded) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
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
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return isIdentifier(name);
    return isIdentifier(name.left(dot)) && isIdentifier(name.mid(dot + 1));
}
