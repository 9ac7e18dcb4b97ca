#include "db/schemasetup.h"

#include <QHash>
#include <QSqlQuery>

#include <mutex>

#include "db/dbmanager.h"
#include "db/dbsupport.h"
#include "db/tablecatalog.h"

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

} // namespace

SchemaSetup::SchemaSetup(DbManager &db)
    : db(db)
{ }

bool SchemaSetup::checkCreateSyncTable()
{
    // The feed's cursor came with the change feed: a table created before has no column for it.
    const QString cursorColumn = QStringLiteral(
        "SELECT to_regclass('sync.sync_table') IS NULL OR EXISTS (SELECT 1 FROM pg_attribute "
        "WHERE attrelid = to_regclass('sync.sync_table') AND attname = 'feed_cursor' AND NOT "
        "attisdropped)");
    return createSyncTable()
        && checkCreateTable(cursorColumn,
            QStringLiteral(
                "ALTER TABLE sync.sync_table ADD COLUMN IF NOT EXISTS feed_cursor text"));
}

bool SchemaSetup::createSyncTable()
{
    return checkCreateTable(
        QStringLiteral(
            "SELECT EXISTS (SELECT relname FROM pg_class  WHERE relname = 'sync_table')"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS sync.sync_table(id          serial PRIMARY "
                       "KEY,server_id   varchar(40) NOT NULL,\"schema\"  varchar(40) NOT "
                       "NULL,table_to_sync   varchar(40) NOT NULL,sync_time   timestamp without "
                       "time zone NOT NULL DEFAULT now(),feed_cursor text);"));
}

// The delete trigger is ensured along: a row deleted while a puller is still paging through its
// first pass must already be recorded.
bool SchemaSetup::checkCreateChangeTriggers(const QString &table)
{
    return checkCreateUpdateTrigger(table) && checkCreateDeletedTable()
        && checkCreateDeletedTrigger(table);
}

bool SchemaSetup::checkCreateDeletedTable()
{
    return checkCreateTable(QStringLiteral("SELECT EXISTS (SELECT relname FROM pg_class  WHERE "
                                           "relname = 'synch_deleted_keys')"),
        QStringLiteral("CREATE TABLE sync.synch_deleted_keys (id          serial PRIMARY "
                       "KEY,\"schema\"  varchar(40) NOT NULL,\"table\"   varchar(40) NOT "
                       "NULL,keys        json NOT NULL,deleted     timestamp without time zone "
                       "NOT NULL DEFAULT now());"));
}

// Any trigger of the delete function counts, whatever its name: the capture's installation names
// its own after the table's schema and name.
bool SchemaSetup::checkCreateDeletedTrigger(const QString &table)
{
    return checkCreateTrigger(
        QStringLiteral(
            "SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE '%1' <> '' AND tgrelid = "
            "to_regclass('%2') AND tgfoid = to_regprocedure('sync.delete_sync_func()'))"),
        QStringLiteral("CREATE TRIGGER tg_del_%1 BEFORE DELETE ON %2 FOR EACH ROW EXECUTE "
                       "PROCEDURE sync.delete_sync_func();"),
        table);
}

// Where the database has the capture (install_sync.sql of this version), a table gets it: one
// trigger that stamps, records key changes and logs every written row for the change feed.
// Otherwise the stamping and key-change triggers of earlier versions, and no feed.
bool SchemaSetup::checkCreateUpdateTrigger(const QString &table)
{
    if (captureInstallable())
        return checkCreateCapture(table);
    return checkCreateTrigger(
               QStringLiteral(
                   "SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'tg_upd_%1' AND "
                   "tgrelid = to_regclass('%2'))"),
               QStringLiteral("CREATE TRIGGER tg_upd_%1 BEFORE UPDATE ON %2 FOR EACH ROW EXECUTE "
                              "PROCEDURE sync.update_trig_func();"),
               table)
        && checkCreateKeyTrigger(table);
}

bool SchemaSetup::captureInstallable()
{
    return existsRemembered(
        QStringLiteral("SELECT to_regprocedure('sync.install_capture(regclass)') IS NOT NULL"));
}

QString SchemaSetup::captureQuery(const QString &table)
{
    return QStringLiteral(
        "SELECT EXISTS (SELECT 1 FROM pg_trigger g JOIN pg_proc p ON p.oid = g.tgfoid"
        " JOIN pg_namespace n ON n.oid = p.pronamespace WHERE g.tgrelid = to_regclass('%1')"
        " AND g.tgname = 'tg_sync' AND n.nspname = 'sync' AND p.proname LIKE 'capture\\_%')")
        .arg(table);
}

bool SchemaSetup::hasCapture(const QString &table)
{
    return existsRemembered(captureQuery(table));
}

// What exists is kept in the schema cache; what does not is looked up again next time.
bool SchemaSetup::existsRemembered(const QString &existsQuery)
{
    if (db.rememberedObject(existsQuery))
        return true;
    if (exists(existsQuery) != 1)
        return false;
    db.rememberObject(existsQuery);
    return true;
}

bool SchemaSetup::checkCreateCapture(const QString &table)
{
    const QString query = captureQuery(table);
    return ensureCreated(query, query, [&] {
        return createOnServableTable(
            table, QStringLiteral("SELECT sync.install_capture(%1)").arg(quotedLiteral(table)));
    });
}

// Records the old key of a row whose UPDATE changes its primary key. The condition is tested by
// PostgreSQL itself before any function runs, so UPDATEs that keep the key cost nothing extra.
bool SchemaSetup::checkCreateKeyTrigger(const QString &table)
{
    QList<DbManager::KeyColumn> keys;
    if (!TableCatalog(db).primaryKeyColumns(table, keys))
        return false;
    QStringList changed;
    for (const DbManager::KeyColumn &key : qAsConst(keys)) {
        const QString column = quotedIdentifier(key.name);
        changed << QStringLiteral("OLD.%1 IS DISTINCT FROM NEW.%1").arg(column);
    }
    return checkCreateTrigger(
        QStringLiteral("SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'tg_key_%1' AND "
                       "tgrelid = to_regclass('%2'))"),
        QStringLiteral("CREATE TRIGGER tg_key_%1 AFTER UPDATE ON %2 FOR EACH ROW WHEN (%3) "
                       "EXECUTE PROCEDURE sync.key_change_func();"),
        table, changed.join(QLatin1String(" OR ")));
}

bool SchemaSetup::carriesSyncTriggers(const QString &table)
{
    const QString statement = QStringLiteral(
        "SELECT coalesce(bool_or(g.tgfoid = 'sync.delete_sync_func()'::regprocedure)"
        " AND bool_or(g.tgfoid = 'sync.update_trig_func()'::regprocedure"
        " OR (g.tgname = 'tg_sync' AND p.proname LIKE 'capture\\_%' AND n.nspname = 'sync')),"
        " false) FROM pg_trigger g JOIN pg_proc p ON p.oid = g.tgfoid"
        " JOIN pg_namespace n ON n.oid = p.pronamespace WHERE g.tgrelid = to_regclass(:table)");
    QSqlQuery query(db);
    if (!selectForTable(query, statement, table)) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return false;
    }
    return query.value(0).toBool();
}

bool SchemaSetup::checkCreateTable(const QString &existsQuery, const QString &createStatement)
{
    return ensureCreated(existsQuery, existsQuery, [&] {
        QSqlQuery query(db);
        if (execUnderLockTimeout(query, createStatement))
            return true;
        logQueryError("Error creating table: ", query.executedQuery(), failure(query));
        return false;
    });
}

bool SchemaSetup::checkCreateTrigger(const QString &existsQuery, const QString &createStatement,
    const QString &table, const QString &condition)
{
    // A trigger's name holds the table's, with a schema's dot as an underscore; the name is
    // looked for on that table only.
    const QString suffix = QString(table).replace(QLatin1Char('.'), QLatin1Char('_'));
    // %1 and %2 stand for the suffix and the table, each where a query names it.
    const QString query = QString(existsQuery)
                              .replace(QLatin1String("%1"), suffix)
                              .replace(QLatin1String("%2"), table);
    return ensureCreated(query, table + QLatin1Char('\n') + query, [&] {
        const QString statement = condition.isNull()
            ? createStatement.arg(suffix, table)
            : createStatement.arg(suffix, table, condition);
        return createOnServableTable(table, statement);
    });
}

// A peer names the table: never put a trigger on a table that the sync cannot serve, where the
// update trigger would break every UPDATE.
bool SchemaSetup::createOnServableTable(const QString &table, const QString &statement)
{
    const QString problem = triggerTableProblem(table);
    if (!problem.isEmpty()) {
        logQueryError("Error creating trigger: ", statement,
            QSqlError(problem, QString(), QSqlError::StatementError));
        return false;
    }
    QSqlQuery create(db);
    if (execUnderLockTimeout(create, statement))
        return true;
    logQueryError("Error creating trigger: ", create.lastQuery(), failure(create));
    return false;
}

// Checked once without the creation lock, so that existing objects cost no lock, and again under
// it, so that two connections never both create the object.
bool SchemaSetup::ensureCreated(
    const QString &existsQuery, const QString &cacheKey, const std::function<bool()> &create)
{
    if (db.rememberedObject(cacheKey))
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
    db.rememberObject(cacheKey);
    return true;
}

int SchemaSetup::exists(const QString &existsQuery)
{
    QSqlQuery query(existsQuery, db);
    if (!query.next()) {
        logQueryError("Error executing query: ", query.lastQuery(), failure(query));
        return -1;
    }
    return query.value(0).toBool() ? 1 : 0;
}

// Creation takes a lock on the table that an open write transaction holds against it: wait a
// few seconds, then fail (the next request tries again), rather than queue every later writer of
// the table behind the wait.
bool SchemaSetup::execUnderLockTimeout(QSqlQuery &query, const QString &statement)
{
    QSqlQuery(QStringLiteral("SET lock_timeout = %1").arg(db.lockTimeout()), db);
    const bool ok = query.exec(statement);
    QSqlQuery(QStringLiteral("RESET lock_timeout"), db);
    return ok;
}

// Empty when table exists with a primary key and a modified column, else what is wrong.
QString SchemaSetup::triggerTableProblem(const QString &table)
{
    const QString statement = QStringLiteral(
        "SELECT to_regclass(:table) IS NOT NULL,"
        " EXISTS (SELECT 1 FROM pg_index WHERE indrelid = to_regclass(:table) AND indisprimary),"
        " EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(:table)"
        " AND attname = 'modified' AND attnum > 0 AND NOT attisdropped)");
    QSqlQuery query(db);
    if (!selectForTable(query, statement, table))
        return QStringLiteral("cannot inspect table %1: %2").arg(table, failure(query).text());
    if (!query.value(0).toBool())
        return QStringLiteral("table %1 does not exist").arg(table);
    if (!query.value(1).toBool())
        return QStringLiteral("table %1 has no primary key").arg(table);
    if (!query.value(2).toBool())
        return QStringLiteral("table %1 has no modified column").arg(table);
    return QString();
}

bool SchemaSetup::selectForTable(QSqlQuery &query, const QString &statement, const QString &table)
{
    if (!query.prepare(statement))
        return false;
    query.bindValue(QStringLiteral(":table"), table);
    return query.exec() && query.next();
}
