/*
 * Tells whether a database is ready for the sync and turns each answer into a Finding: passed or
 * not, the subject, and a text with the reason. The check of the sync schema stands by itself,
 * while the checks of served and pulled tables share one path: tableState() gathers facts from the
 * system catalogs, then tableProblem() words the first shortfall among them. A check stops at its
 * first failure, so a finding names one problem even where several exist. The queries here only
 * read.
 */
#include "db/sitecheck.h"

#include <QSqlQuery>
#include <QVariant>

#include "db/dbmanager.h"
#include "db/dbsupport.h"
#include "db/sqlnames.h"

using namespace DbSupport;

namespace {

// What the service creates and uses in schema sync, and the privileges its role needs on them.
// Looked up only once the role may use the schema: without, names in it do not even resolve.
const char SchemaUsageQuery[] = "SELECT has_schema_privilege(current_user, oid, 'USAGE') FROM "
                                "pg_namespace WHERE nspname = 'sync'";
// One row of three booleans: the table of sync state, the table of deleted keys, and the functions
// together. Each to_regclass test stands before its privilege test because has_table_privilege
// raises an error for a table name that does not exist.
const char SyncSchemaQuery[]
    = "SELECT to_regclass('sync.sync_table') IS NOT NULL"
      " AND has_table_privilege(current_user, 'sync.sync_table', 'SELECT, INSERT, UPDATE'),"
      " to_regclass('sync.synch_deleted_keys') IS NOT NULL"
      " AND has_table_privilege(current_user, 'sync.synch_deleted_keys', 'SELECT, DELETE'),"
      " to_regprocedure('sync.delete_sync_func()') IS NOT NULL"
      " AND to_regprocedure('sync.update_trig_func()') IS NOT NULL"
      " AND to_regprocedure('sync.key_change_func()') IS NOT NULL"
      " AND to_regprocedure('sync.key_object(oid, anyelement)') IS NOT NULL";

// One row: has a primary key, has a live "modified" column, carries the sync triggers. The last
// needs the delete trigger and one of two others, so a table with delete_sync_func alone gives
// true AND false, hence false. Without matching triggers bool_or yields null, which coalesce turns
// into false. The escaped underscore matches literally: capture_x counts, capturex does not.
const char TableQuery[]
    = "SELECT EXISTS (SELECT 1 FROM pg_index WHERE indrelid = to_regclass(:table) AND "
      "indisprimary),"
      " EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(:table)"
      " AND attname = 'modified' AND attnum > 0 AND NOT attisdropped),"
      " (SELECT coalesce(bool_or(p.proname = 'delete_sync_func')"
      " AND bool_or(p.proname = 'update_trig_func'"
      " OR (g.tgname = 'tg_sync' AND p.proname LIKE 'capture\\_%')), false)"
      " FROM pg_trigger g JOIN pg_proc p ON p.oid = g.tgfoid"
      " JOIN pg_namespace n ON n.oid = p.pronamespace"
      " WHERE g.tgrelid = to_regclass(:table) AND n.nspname = 'sync' AND p.pronargs = 0)";

SiteCheck::Finding finding(bool ok, const QString &subject, const QString &text)
{
    return SiteCheck::Finding {ok, subject, text};
}

} // namespace

SiteCheck::SiteCheck(DbManager &db)
    : db(db)
{ }

SiteCheck::Finding SiteCheck::syncSchema()
{
    const QString subject = QStringLiteral("sync schema");
    QSqlQuery usage(db);
    if (!usage.exec(QString::fromLatin1(SchemaUsageQuery)))
        return finding(false, subject, failure(usage).text());
    // No row means that the schema does not exist; a row holding false means that it exists but
    // the role may not use it. The two need different remedies, hence the separate texts.
    if (!usage.next())
        return finding(
            false, subject, QStringLiteral("not installed: run install_sync.sql on this database"));
    if (!usage.value(0).toBool())
        return finding(false, subject, QStringLiteral("permission denied for schema sync"));
    QSqlQuery query(db);
    if (!query.exec(QString::fromLatin1(SyncSchemaQuery)) || !query.next())
        return finding(false, subject, failure(query).text());
    if (!query.value(0).toBool() || !query.value(1).toBool())
        return finding(false, subject,
            QStringLiteral("sync.sync_table or sync.synch_deleted_keys missing or not granted to "
                           "the service's role"));
    if (!query.value(2).toBool())
        return finding(false, subject,
            QStringLiteral("trigger functions missing: run install_sync.sql on this database"));
    return finding(true, subject, QStringLiteral("installed"));
}

// mayCreateTriggers shifts two demands. When true, the role must hold TRIGGER, even on a table
// that already has its triggers, and missing triggers still pass. When false, SELECT is enough but
// the triggers must already be there.
SiteCheck::Finding SiteCheck::servedTable(const QString &table, bool mayCreateTriggers)
{
    const QString subject = QStringLiteral("served table \"%1\"").arg(table);
    TableState state;
    QString error;
    const QStringList privileges = mayCreateTriggers
        ? QStringList {QStringLiteral("SELECT"), QStringLiteral("TRIGGER")}
        : QStringList {QStringLiteral("SELECT")};
    if (!tableState(table, privileges, state, error))
        return finding(false, subject, error);
    const QString problem = tableProblem(table, state);
    if (!problem.isEmpty())
        return finding(false, subject, problem);
    if (!state.syncTriggers && !mayCreateTriggers)
        return finding(false, subject,
            QStringLiteral("the sync triggers are missing and createtablesandtriggers is false"));
    return finding(true, subject,
        state.syncTriggers ? QStringLiteral("ready, sync triggers in place")
                           : QStringLiteral("ready, sync triggers created at the first request"));
}

// Pulling writes rows here, so all four data privileges are required. Whether the sync triggers
// are present does not affect the result.
SiteCheck::Finding SiteCheck::pulledTable(const QString &table, const QString &serverId)
{
    const QString subject = QStringLiteral("pulled table \"%1\" from \"%2\"").arg(table, serverId);
    TableState state;
    QString error;
    if (!tableState(table,
            {QStringLiteral("SELECT"), QStringLiteral("INSERT"), QStringLiteral("UPDATE"),
                QStringLiteral("DELETE")},
            state, error))
        return finding(false, subject, error);
    const QString problem = tableProblem(table, state);
    if (!problem.isEmpty())
        return finding(false, subject, problem);
    return finding(true, subject, QStringLiteral("ready"));
}

// False means that the state could not be determined, with the reason in error. A missing table is
// an answer, not a failure: it returns true with state.exists false. Pass a fresh state, since
// missingPrivileges is only appended to.
bool SiteCheck::tableState(
    const QString &table, const QStringList &privileges, TableState &state, QString &error)
{
    if (!SqlNames::isTableName(table)) {
        error = QStringLiteral("not a table name");
        return false;
    }
    // Every lookup below binds this folded name, whereas the callers' messages show the name as it
    // was given.
    const QString name = SqlNames::foldedName(table);
    QSqlQuery exists(db);
    exists.prepare(QStringLiteral("SELECT to_regclass(:table) IS NOT NULL"));
    exists.bindValue(QStringLiteral(":table"), name);
    if (!exists.exec() || !exists.next()) {
        error = failure(exists).text();
        return false;
    }
    state.exists = exists.value(0).toBool();
    // Stops before the privilege queries, which would raise an error for an absent table and hide
    // the plainer message of tableProblem().
    if (!state.exists)
        return true;
    QSqlQuery query(db);
    query.prepare(QString::fromLatin1(TableQuery));
    // One binding serves all three places where :table occurs in the query.
    query.bindValue(QStringLiteral(":table"), name);
    if (!query.exec() || !query.next()) {
        error = failure(query).text();
        return false;
    }
    state.primaryKey = query.value(0).toBool();
    state.modified = query.value(1).toBool();
    state.syncTriggers = query.value(2).toBool();
    // Asked one at a time so that the message can list exactly what is lacking: with SELECT
    // granted and TRIGGER not, only TRIGGER is named.
    for (const QString &privilege : privileges) {
        QSqlQuery granted(db);
        granted.prepare(QStringLiteral("SELECT has_table_privilege(current_user, :table, :what)"));
        granted.bindValue(QStringLiteral(":table"), name);
        granted.bindValue(QStringLiteral(":what"), privilege);
        if (!granted.exec() || !granted.next()) {
            error = failure(granted).text();
            return false;
        }
        if (!granted.value(0).toBool())
            state.missingPrivileges << privilege;
    }
    return true;
}

// Empty when the table is fit for the sync.
QString SiteCheck::tableProblem(const QString &table, const TableState &state)
{
    // Must come first: for an absent table tableState() returns before it fills the other fields,
    // so they say nothing about it.
    if (!state.exists)
        return QStringLiteral("table %1 does not exist at this site").arg(table);
    if (!state.primaryKey)
        return QStringLiteral("table %1 has no primary key").arg(table);
    if (!state.modified)
        return QStringLiteral("table %1 has no modified column").arg(table);
    if (!state.missingPrivileges.isEmpty())
        return QStringLiteral("permission denied for table %1 (%2 not granted)")
            .arg(table, state.missingPrivileges.join(QLatin1String(", ")));
    return QString();
}
