#include "db/bulkexport.h"

#include <QDebug>
#include <QJsonObject>
#include <QSqlQuery>

#include "db/copystream.h"
#include "db/dbsupport.h"
#include "db/pagecontinuation.h"
#include "db/tablecatalog.h"

using namespace DbSupport;

namespace {

// The bounds come from a sample of the keys: up to RowSampleTables rows one of about RowSample
// single rows (BERNOULLI), beyond one of whole pages holding about PageSample rows (SYSTEM),
// which reads only those pages. 5,000 single keys put a bound within about 0.7% of the table's
// rows of where exact row numbers would, small beside a range's eighth or more; numbering every
// row in key order took six times as long.
const qint64 RowSampleTables = 200000;
const qint64 RowSample = 5000;
const qint64 PageSample = 20000;

bool run(QSqlQuery &query, const QString &statement, const QVariantList &values)
{
    if (!query.prepare(statement)) {
        logQueryError("Error executing query: ", statement, failure(query));
        return false;
    }
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        logQueryError("Error executing query: ", statement, failure(query));
        return false;
    }
    return true;
}

} // namespace

BulkExport::BulkExport(DbManager &db, const QString &table)
    : db(db)
    , table(table)
{ }

bool BulkExport::readKeys()
{
    keys.clear();
    if (TableCatalog(db).primaryKeyColumns(table, keys) && !keys.isEmpty())
        return true;
    qWarning().noquote()
        << QStringLiteral("Bulk export of %1: the table has no primary key").arg(table);
    return false;
}

// "k1,k2" quoted, each after prefix.
QString BulkExport::keyList(const QString &prefix) const
{
    QStringList names;
    for (const DbManager::KeyColumn &key : keys)
        names << prefix + quotedIdentifier(key.name);
    return names.join(QLatin1Char(','));
}

bool BulkExport::ranges(const QString &filter, int wanted, QJsonArray &bounds, qint64 &rows)
{
    const FilterParser::Result condition = FilterParser::parse(filter);
    if (!filter.trimmed().isEmpty() && !condition.ok) {
        qWarning() << "Filter rejected:" << condition.error;
        return false;
    }
    if (!readKeys())
        return false;
    const QString where
        = filter.trimmed().isEmpty() ? QString() : QStringLiteral(" WHERE (%1)").arg(condition.sql);
    if (!rowCount(where, condition.values, rows))
        return false;
    qint64 count = qBound(1, wanted, MaxRanges);
    count = qMax(count, (rows + MaxRangeRows - 1) / MaxRangeRows);
    count = qMin<qint64>(count, MaxRanges);
    // Ranges far smaller than a few pages cost more in requests and transactions than they win.
    count = qMin<qint64>(count, qMax<qint64>(1, rows / MinRangeRows));
    bounds = QJsonArray();
    if (rows < MinSplitRows || count <= 1)
        return true;
    return sampledBounds(where, condition.values, rows, int(count), bounds);
}

bool BulkExport::rowCount(const QString &condition, const QVariantList &values, qint64 &rows)
{
    QSqlQuery query(db);
    if (!run(query, QStringLiteral("SELECT count(*) FROM %1%2").arg(table, condition), values)
        || !query.next())
        return false;
    rows = query.value(0).toLongLong();
    return true;
}

// Bounds where a sample of the keys in order passes into its next count-th part, picked in the
// database so that only they travel. Equal neighbours (a sample thinner than the ranges) are
// dropped.
bool BulkExport::sampledBounds(const QString &condition, const QVariantList &values, qint64 rows,
    int count, QJsonArray &bounds)
{
    QStringList texts;
    for (const DbManager::KeyColumn &key : keys)
        texts << QStringLiteral("CAST(s.%1 AS text)").arg(quotedIdentifier(key.name));
    const bool single = rows <= RowSampleTables;
    const double percent
        = qMin(100.0, 100.0 * double(single ? RowSample : PageSample) / double(rows));
    const QString method = single ? QStringLiteral("BERNOULLI") : QStringLiteral("SYSTEM");
    const QString statement = QStringLiteral(
        "SELECT %1 FROM (SELECT %2, row_number() OVER (ORDER BY %2) AS \"#n\","
        " count(*) OVER () AS \"#c\" FROM %3 TABLESAMPLE %4 (%5)%6) s"
        " WHERE \"#n\" > 1 AND (\"#n\" - 1) * %7 / \"#c\" > (\"#n\" - 2) * %7 / \"#c\""
        " ORDER BY %8")
                                  .arg(texts.join(','), keyList(), table, method,
                                      QString::number(percent, 'f', 6), condition)
                                  .arg(count)
                                  .arg(keyList(QStringLiteral("s.")));
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!run(query, statement, values))
        return false;
    while (query.next()) {
        QJsonObject bound;
        for (int i = 0; i < keys.size(); ++i)
            bound.insert(keys.at(i).name, query.value(i).toString());
        if (bounds.isEmpty() || bounds.last().toObject() != bound)
            bounds.append(bound);
    }
    return true;
}

// The filter with its literals written in: COPY takes no parameters. Each placeholder stands for
// a string literal, as bound values are read.
QString BulkExport::inlined(const FilterParser::Result &filter) const
{
    CopyStream copy(db);
    QString sql;
    int next = 0;
    for (const QChar c : filter.sql) {
        if (c == QLatin1Char('?') && next < filter.values.size())
            sql += copy.literal(filter.values.at(next++).toString());
        else
            sql += c;
    }
    return sql;
}

bool BulkExport::boundCondition(
    const QString &bound, const QString &comparison, QString &condition, QString &why) const
{
    const PageContinuation key(bound);
    if (key.isEmpty())
        return true;
    QStringList names;
    for (const DbManager::KeyColumn &column : keys)
        names << column.name;
    QStringList values;
    if (!key.isValid()) {
        why = key.error();
        return false;
    }
    if (!key.valuesFor(names, values, why))
        return false;
    CopyStream copy(db);
    QStringList literals;
    for (int i = 0; i < keys.size(); ++i)
        literals
            << QStringLiteral("CAST(%1 AS %2)").arg(copy.literal(values.at(i)), keys.at(i).type);
    condition = QStringLiteral("(%1) %2 (%3)").arg(keyList(), comparison, literals.join(','));
    return true;
}

bool BulkExport::rows(const QString &filter, const QString &from, const QString &to,
    QStringList &columns, const CopyStream::Sink &sink)
{
    const FilterParser::Result condition = FilterParser::parse(filter);
    if (!filter.trimmed().isEmpty() && !condition.ok) {
        qWarning() << "Filter rejected:" << condition.error;
        return false;
    }
    QList<DbManager::TableColumn> all;
    if (!readKeys() || !TableCatalog(db).tableColumns(table, all))
        return false;
    QStringList conditions;
    QString lower, upper, why;
    if (!boundCondition(from, QStringLiteral(">"), lower, why)
        || !boundCondition(to, QStringLiteral("<="), upper, why)) {
        qWarning().noquote() << QStringLiteral("Range bound rejected: \"%1\"").arg(why);
        return false;
    }
    for (const QString &part : {lower, upper}) {
        if (!part.isEmpty())
            conditions << part;
    }
    if (!filter.trimmed().isEmpty())
        conditions << QStringLiteral("(%1)").arg(inlined(condition));
    QStringList quoted;
    columns.clear();
    for (const DbManager::TableColumn &column : qAsConst(all)) {
        columns << column.name;
        quoted << quotedIdentifier(column.name);
    }
    const QString where = conditions.isEmpty()
        ? QString()
        : QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "));
    const QString statement = QStringLiteral("COPY (SELECT %1 FROM %2%3 ORDER BY %4) TO STDOUT")
                                  .arg(quoted.join(','), table, where, keyList());
    CopyStream copy(db);
    if (copy.copyOut(statement, sink))
        return true;
    // The sink knows why it stopped.
    if (!copy.wasStopped())
        qWarning().noquote()
            << QStringLiteral("Bulk export of %1 failed: %2").arg(table, copy.error());
    return false;
}
