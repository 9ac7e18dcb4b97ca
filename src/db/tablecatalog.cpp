/*
 * Answers questions about a table's columns and primary key, asking db's cache before the
 * database. The key names come from the driver's index lookup, while the typed key columns are
 * filtered out of the full column list that tableColumns reads from the catalog. Empty answers are
 * not remembered, so a table created later is still found.
 */
#include "db/tablecatalog.h"

#include <QMap>
#include <QSqlIndex>

#include "db/dbsupport.h"

using namespace DbSupport;

TableCatalog::TableCatalog(DbManager &db)
    : db(db)
{ }

QStringList TableCatalog::primaryKeys(const QString &table)
{
    QStringList names;
    if (db.rememberedKeys(table, names))
        return names;
    const QSqlIndex index = db.primaryIndex(table);
    names.reserve(index.count());
    for (int i = 0; i < index.count(); ++i)
        names << index.fieldName(i);
    if (!names.isEmpty())
        db.rememberKeys(table, names);
    return names;
}

bool TableCatalog::primaryKeyColumns(const QString &table, QList<DbManager::KeyColumn> &columns)
{
    QList<DbManager::TableColumn> all;
    if (!tableColumns(table, all))
        return false;
    // The map sorts by position in the key, not in the table: for columns a, b and a key on (b,
    // a), b has position 1 and a position 2, so b comes out first.
    QMap<int, DbManager::KeyColumn> keys;
    for (const DbManager::TableColumn &column : qAsConst(all)) {
        if (column.keyPosition > 0)
            keys.insert(column.keyPosition, {column.name, column.type});
    }
    columns.append(keys.values());
    return true;
}

bool TableCatalog::tableColumns(const QString &table, QList<DbManager::TableColumn> &columns)
{
    // Collected apart from columns, which is appended to, so that entries the caller already had
    // never reach the cache.
    QList<DbManager::TableColumn> found;
    if (db.rememberedColumns(table, found)) {
        columns.append(found);
        return true;
    }
    // to_regclass yields NULL for an unknown name, giving no rows instead of an error. The left
    // join keeps the columns of a table without a primary key, and coalesce gives columns outside
    // the key position 0.
    const QString statement = QStringLiteral(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.atttypid,"
        " coalesce((SELECT k.n FROM unnest(i.indkey) WITH ORDINALITY k(attnum, n)"
        " WHERE k.attnum = a.attnum), 0), a.attnotnull, a.atthasdef"
        " FROM pg_attribute a LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary"
        " WHERE a.attrelid = to_regclass(:table) AND a.attnum > 0 AND NOT a.attisdropped"
        " ORDER BY a.attnum");
    QSqlQuery query(db);
    bool ok = query.prepare(statement);
    if (ok) {
        query.bindValue(QStringLiteral(":table"), table);
        ok = query.exec();
    }
    if (!ok) {
        // A query on a closed connection reports no statement of its own.
        logQueryError("Error executing query: ", statement, failure(query));
        return false;
    }
    while (query.next()) {
        DbManager::TableColumn column;
        column.name = query.value(0).toString();
        column.type = query.value(1).toString();
        column.typeOid = query.value(2).toUInt();
        column.keyPosition = query.value(3).toInt();
        column.notNull = query.value(4).toBool();
        column.hasDefault = query.value(5).toBool();
        found.append(column);
    }
    if (!found.isEmpty())
        db.rememberColumns(table, found);
    columns.append(found);
    return true;
}
