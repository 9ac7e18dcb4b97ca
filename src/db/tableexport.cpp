#include "db/tableexport.h"
#include "db/schemasetup.h"
#include "db/sqlnames.h"
#include "db/tablecatalog.h"

#include <QDebug>
#include <QHash>
#include <QSqlQuery>
#include <QSqlRecord>

#include "db/dbmanager.h"
#include "db/dbsupport.h"
#include "db/exportvalues.h"
#include "db/filterparser.h"
#include "db/pagecolumns.h"
#include "db/pagecontinuation.h"

using namespace DbSupport;

TableExport::TableExport(DbManager &db, Serialisation serialisation)
    : db(db)
    , serialisation(serialisation)
{ }

bool TableExport::changedRows(QByteArray &json, const QString &requestedTable,
    const QString &requestedTriggerTable, const QDateTime &since, const QString &filter,
    long offset, const QString &after)
{
    if (!SqlNames::isTableName(requestedTable)
        || (db.mayCreateTriggers() && !SqlNames::isTableName(requestedTriggerTable)))
        return false;
    const QString table = SqlNames::foldedName(requestedTable);
    const QString triggerTable = SqlNames::foldedName(requestedTriggerTable);
    FilterParser::Result condition;
    if (!parsedFilter(filter, condition))
        return false;
    // A continuation is checked against the table before anything is created or selected.
    const PageContinuation continuation(after);
    QStringList keys;
    Continuation next;
    if (!continuation.isEmpty()) {
        keys = TableCatalog(db).primaryKeys(table);
        if (!rowsContinuation(continuation, table, keys, since.isValid(), next))
            return false;
    }
    // The delete trigger is ensured here as well: a row deleted while a puller is still paging
    // through its first pass of changed rows must already be recorded.
    if (db.mayCreateTriggers() && !SchemaSetup(db).checkCreateChangeTriggers(triggerTable))
        return false;
    if (continuation.isEmpty())
        keys = TableCatalog(db).primaryKeys(table);

    // shown is the statement as the peer asked for it, for the log; statement carries the
    // filter with its literals as placeholders.
    QString texts;
    if (!textList(table, texts))
        return false;
    QString shown;
    const QString statement
        = rowsStatement(texts, table, keys, since, filter, condition.sql, next, offset, shown);
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    run(query, statement, condition.values + toVariants(next.values));
    return readRows(query, shown.trimmed(), json);
}

// Each key is looked up on its own (LATERAL ... LIMIT 1 is never turned into a join), so that a
// page costs its keys' index lookups whatever the size of the table and its statistics.
bool TableExport::keyedRows(QByteArray &json, const QString &table, const QString &filter,
    const QString &keySource, const QVariantList &keyValues)
{
    FilterParser::Result condition;
    if (!parsedFilter(filter, condition))
        return false;
    QString texts;
    if (!textList(table, texts))
        return false;
    const QStringList keys = TableCatalog(db).primaryKeys(table);
    QStringList match;
    for (int i = 0; i < keys.size(); ++i)
        match << QStringLiteral("%1 = k.\"#k%2\"").arg(keys.at(i)).arg(i + 1);
    QString row = QStringLiteral("SELECT * FROM %1 WHERE %2")
                      .arg(table, match.join(QLatin1String(" AND ")));
    if (!filter.isEmpty())
        row += QStringLiteral(" AND (") + condition.sql + QLatin1Char(')');
    const QString order = QStringLiteral(" ORDER BY modified, ") + keys.join(',');
    QString statement = QStringLiteral("SELECT t.* FROM (%1) k CROSS JOIN LATERAL (%2 LIMIT 1) t")
                            .arg(keySource, row)
        + order;
    if (!texts.isEmpty())
        statement = QStringLiteral("SELECT *") + texts + QStringLiteral(" FROM (") + statement
            + QStringLiteral(") page_rows") + order;
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    run(query, statement, keyValues + condition.values);
    return readRows(query, statement, json);
}

bool TableExport::deletedKeys(QJsonDocument &doc, const QString &requestedTable,
    const QString &requestedTriggerTable, const QDateTime &since, long offset, const QString &after)
{
    if (!SqlNames::isTableName(requestedTable)
        || (db.mayCreateTriggers() && !SqlNames::isTableName(requestedTriggerTable)))
        return false;
    const QString table = SqlNames::foldedName(requestedTable);
    const QString triggerTable = SqlNames::foldedName(requestedTriggerTable);
    const PageContinuation continuation(after);
    Continuation next;
    // The record columns as sync.synch_deleted_keys is created with them.
    const SortKey recordOrder {QStringLiteral("sync.synch_deleted_keys"),
        {QStringLiteral("deleted"), QStringLiteral("id")},
        {QStringLiteral("timestamp without time zone"), QStringLiteral("integer")}};
    if (!continuation.isEmpty() && !continuationCondition(continuation, recordOrder, next))
        return false;
    if (db.mayCreateTriggers()
        && !(SchemaSetup(db).checkCreateDeletedTable()
            && SchemaSetup(db).checkCreateDeletedTrigger(triggerTable)))
        return false;

    QList<DbManager::KeyColumn> keys;
    if (!TableCatalog(db).primaryKeyColumns(table, keys))
        return false;
    const QString statement = deletedStatement(table, keys, since, next, offset);
    QSqlQuery query(db);
    run(query, statement, toVariants(next.values));
    return readRecords(query, statement.trimmed(), doc);
}

// The delete trigger records a table's schema and its bare name apart: a schema-qualified
// request matches both, a bare one the name in any schema, as before.
QString TableExport::recordsOf(const QString &table)
{
    const int dot = table.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("\"table\" = '%1'").arg(table);
    return QStringLiteral("\"schema\" = '%1' AND \"table\" = '%2'")
        .arg(table.left(dot), table.mid(dot + 1));
}

QString TableExport::deletedStatement(const QString &table, const QList<DbManager::KeyColumn> &keys,
    const QDateTime &since, const Continuation &next, long offset)
{
    QString statement
        = QStringLiteral("SELECT * FROM sync.synch_deleted_keys WHERE ") + recordsOf(table);
    if (since.isValid())
        statement += QStringLiteral(" AND deleted >= '%1'")
                         .arg(since.toString(DbManager_NS::TIMESTAMP_FMT));
    // A key that exists again was deleted and inserted anew; the puller has that row from the
    // changed rows and must not delete it afterwards.
    if (!keys.isEmpty()) {
        QStringList match;
        for (const DbManager::KeyColumn &key : qAsConst(keys))
            match << QStringLiteral("live.%1 = (sync.synch_deleted_keys.keys->>%2)::%3")
                         .arg(quotedIdentifier(key.name), quotedLiteral(key.name), key.type);
        statement += QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM %1 live WHERE %2)")
                         .arg(table, match.join(QLatin1String(" AND ")));
    }
    if (!next.condition.isEmpty()) {
        statement += QStringLiteral(" AND ") + next.condition;
        offset = 0;
    }
    // Records deleted at the same moment (one transaction) follow their id, so that no page
    // boundary repeats or skips one of them.
    statement += QStringLiteral(" ORDER BY deleted, id ");
    statement += QStringLiteral(" LIMIT %1 OFFSET %2 ").arg(PAGE_SIZE).arg(offset);
    return statement;
}

// The filter keeps its own parentheses, so that an OR in it cannot undo the time bound.
//
// PostgreSQL computes a select list for every row it reads, the rows an OFFSET skips included:
// the texts are selected over the page's own rows only, around the query that finds them.
QString TableExport::rowsStatement(const QString &texts, const QString &table,
    const QStringList &keys, const QDateTime &since, const QString &filter,
    const QString &filterSql, const Continuation &next, long offset, QString &shown)
{
    QStringList conditions, shownConditions;
    if (since.isValid()) {
        conditions
            << QStringLiteral("modified >= '%1'").arg(since.toString(DbManager_NS::TIMESTAMP_FMT));
        shownConditions << conditions.last();
    }
    if (!filter.isEmpty()) {
        conditions << QLatin1Char('(') + filterSql + QLatin1Char(')');
        shownConditions << QLatin1Char('(') + filter + QLatin1Char(')');
    }
    if (!next.condition.isEmpty()) {
        conditions << next.condition;
        shownConditions << next.condition;
        offset = 0;
    }
    const QString from = QStringLiteral("SELECT * FROM ") + table;
    const QString order = QStringLiteral(" ORDER BY modified, ") + keys.join(',');
    const QString limit = QStringLiteral(" LIMIT %1 OFFSET %2 ").arg(PAGE_SIZE).arg(offset);
    shown = from + whereClause(shownConditions) + order + limit;
    QString statement = from + whereClause(conditions) + order + limit;
    if (!texts.isEmpty()) {
        const QString outer = QStringLiteral("SELECT *") + texts + QStringLiteral(" FROM (");
        const QString pageOrder = QStringLiteral(") page_rows") + order;
        shown = outer + shown + pageOrder;
        statement = outer + statement + pageOrder;
    }
    return statement;
}

// The sort key of changed rows is modified followed by the primary-key columns, each compared
// in its column's own type. Rows whose modified is NULL sort last and compare with nothing: they
// belong to every continuation of an export without time bound.
bool TableExport::rowsContinuation(const PageContinuation &continuation, const QString &table,
    const QStringList &keys, bool bounded, Continuation &next)
{
    if (!continuation.isValid())
        return refuseContinuation(continuation.error());
    QList<DbManager::TableColumn> columns;
    if (!TableCatalog(db).tableColumns(table, columns))
        return false;
    QHash<QString, QString> types;
    bool modifiedMayBeNull = false;
    for (const DbManager::TableColumn &column : qAsConst(columns)) {
        types.insert(column.name, column.type);
        if (column.name == QLatin1String("modified"))
            modifiedMayBeNull = !column.notNull;
    }
    if (keys.isEmpty())
        return refuseContinuation(QStringLiteral("table %1 has no primary key").arg(table));
    const QStringList sortKey = QStringList(QStringLiteral("modified")) + keys;
    QStringList sortTypes;
    for (const QString &name : sortKey) {
        if (!types.contains(name))
            return refuseContinuation(QStringLiteral("table %1 has no column %2").arg(table, name));
        sortTypes << types.value(name);
    }
    if (!continuationCondition(continuation, {table, sortKey, sortTypes}, next))
        return false;
    if (!bounded && modifiedMayBeNull)
        next.condition = QStringLiteral("(%1 OR modified IS NULL)").arg(next.condition);
    return true;
}

// "(time, k1, ...) > (exact time, CAST(? AS type of k1), ...)" over the sort key, with the values
// to bind. A value that its column's type does not read is refused here, before the export runs.
//
// The time of a page's last row travels coarser than it is stored (milliseconds, rounded, against
// microseconds), and many rows share one time when one transaction wrote them: comparing with the
// travelled time would skip or repeat them for ever. So the stored time of the row that the key
// names is taken, when that row is still there with a time within a millisecond of the one sent;
// otherwise the time sent less a millisecond, which repeats a few rows rather than skip one.
bool TableExport::continuationCondition(
    const PageContinuation &continuation, const SortKey &sortKey, Continuation &next)
{
    if (!continuation.isValid())
        return refuseContinuation(continuation.error());
    QString why;
    QStringList values;
    if (!continuation.valuesFor(sortKey.columns, values, why))
        return refuseContinuation(why);
    QStringList casts;
    for (const QString &type : sortKey.types)
        casts << QStringLiteral("CAST(? AS %1)").arg(type);
    QSqlQuery probe(db);
    if (!run(
            probe, QStringLiteral("SELECT ") + casts.join(QLatin1String(", ")), toVariants(values)))
        return refuseContinuation(
            QStringLiteral("a value does not fit its column: ") + failure(probe).databaseText());

    const QString time = quotedIdentifier(sortKey.columns.first());
    const QString timeCast = casts.first();
    const QStringList keyValues = values.mid(1);
    QStringList names {time}, keyMatch, bounds;
    for (int i = 1; i < sortKey.columns.size(); ++i) {
        const QString name = quotedIdentifier(sortKey.columns.at(i));
        names << name;
        keyMatch << QStringLiteral("exact.%1 = %2").arg(name, casts.at(i));
        bounds << casts.at(i);
    }
    const QString exactTime
        = QStringLiteral("SELECT exact.%1 FROM %2 exact WHERE %3 AND exact.%1 >= %4 - interval '1 "
                         "millisecond' AND exact.%1 <= %4 + interval '1 millisecond'")
              .arg(time, sortKey.table, keyMatch.join(QLatin1String(" AND ")), timeCast);
    next.condition = QStringLiteral("(%1) > (COALESCE((%2), %3 - interval '1 millisecond'), %4)")
                         .arg(names.join(QLatin1String(", ")), exactTime, timeCast,
                             bounds.join(QLatin1String(", ")));
    next.values
        = keyValues + QStringList {values.first(), values.first(), values.first()} + keyValues;
    return true;
}

QVariantList TableExport::toVariants(const QStringList &values)
{
    QVariantList variants;
    for (const QString &value : values)
        variants << value;
    return variants;
}

bool TableExport::parsedFilter(const QString &filter, FilterParser::Result &condition)
{
    if (filter.isEmpty())
        return true;
    condition = FilterParser::parse(filter);
    if (!condition.ok)
        qWarning() << "Filter rejected:" << condition.error;
    return condition.ok;
}

bool TableExport::refuseContinuation(const QString &why)
{
    qWarning() << "Continuation rejected:" << why;
    return false;
}

QString TableExport::whereClause(const QStringList &conditions)
{
    return conditions.isEmpty()
        ? QString()
        : QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "));
}

// Runs statement at once without values, prepared with them bound in order otherwise. A
// statement kept prepared from an earlier page may no longer fit the table (a column was added
// or dropped since): it is prepared anew once.
bool TableExport::run(QSqlQuery &query, const QString &statement, const QVariantList &values)
{
    if (values.isEmpty())
        return query.exec(statement);
    const QSql::NumericalPrecisionPolicy precision = query.numericalPrecisionPolicy();
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool ok = false;
        bool reused = false;
        query = db.preparedStatement(statement, precision, ok, reused);
        if (!ok)
            return false;
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values.at(i));
        if (query.exec())
            return true;
        db.forgetPrepared(statement);
        if (!reused)
            return false;
    }
    return false;
}

bool TableExport::textList(const QString &table, QString &texts)
{
    textColumns.clear();
    QList<DbManager::TableColumn> columns;
    if (!TableCatalog(db).tableColumns(table, columns))
        return false;
    // The texts get names of their own: a second column named like the first would make the
    // ORDER BY of the statement ambiguous.
    for (const DbManager::TableColumn &column : qAsConst(columns)) {
        if (ExportValues::textKind(column.typeOid) == ExportValues::ColumnKind::Value)
            continue;
        texts += QStringLiteral(", %1::text AS %2")
                     .arg(quotedIdentifier(column.name),
                         quotedIdentifier(column.name + QLatin1String("::text")));
        textColumns << column.name;
    }
    return true;
}

void TableExport::watchLastRow(const QStringList &members, const LastRowSeen &seen)
{
    lastRowMembers = members;
    lastRowSeen = seen;
}

bool TableExport::readRows(QSqlQuery &query, const QString &statement, QByteArray &json)
{
    const PageColumns columns(query.record(), textColumns, true);
    if (lastRowSeen && query.size() == PAGE_SIZE) {
        const QJsonObject last = columns.lastRow(query, lastRowMembers);
        if (!last.isEmpty())
            lastRowSeen(last);
    }
    QByteArray page;
    const bool written = serialisation == Serialisation::Writer && columns.writeRows(query, page);
    if (!pageRead(query, statement))
        return false;
    // A value the writer does not take is not guessed at: the page is read again and built as
    // a document, which writes every value as it is.
    if (!written) {
        query.seek(QSql::BeforeFirstRow);
        page = columns.documentRows(query);
        if (!pageRead(query, statement))
            return false;
    }
    json = page;
    return true;
}

bool TableExport::readRecords(QSqlQuery &query, const QString &statement, QJsonDocument &doc)
{
    const QJsonArray records = PageColumns(query.record(), textColumns, false).records(query);
    if (!pageRead(query, statement))
        return false;
    doc.setArray(records);
    return true;
}

bool TableExport::pageRead(const QSqlQuery &query, const QString &statement)
{
    if (query.isActive() && query.lastError().type() == QSqlError::NoError)
        return true;
    logQueryError("Error executing query: ", statement, failure(query));
    return false;
}
