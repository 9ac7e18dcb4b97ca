/*
 * Decides whether a request's tables may be served and which row filter limits the answer. The
 * list maps folded names to filters; without one, the decision rests on the triggers found in the
 * database. admits checks the tables first, then has combineFilters join the site's filter with
 * the peer's.
 */
#include "server/servedtables.h"
#include "db/schemasetup.h"
#include "db/sqlnames.h"

#include <QDebug>

#include "db/dbmanager.h"
#include "db/filterparser.h"
#include "server/request.h"

SyncServerTables SyncServerTables::fromSettings(const ServerSettings &settings)
{
    SyncServerTables tables;
    // Copied on its own so that a list without tables still counts as a list.
    tables.listed = settings.servedListed;
    for (const ServedTableSettings &table : settings.served)
        tables.add(table.name, table.filter);
    return tables;
}

void SyncServerTables::add(const QString &table, const QString &filter)
{
    listed = true;
    // "Orders" and "orders" share one entry; adding a table again replaces its filter.
    filters.insert(SqlNames::foldedName(table), filter);
}

bool SyncServerTables::isServed(const QString &table) const
{
    return filters.contains(SqlNames::foldedName(table));
}

QString SyncServerTables::filter(const QString &table) const
{
    return filters.value(SqlNames::foldedName(table));
}

bool SyncServerTables::admits(const SyncServerRequest &request, bool changedRows,
    const QString &peerAddress, const std::function<DbManager *()> &openDb, QString &filter,
    QString *reason) const
{
    const SyncServerTables &served = *this;
    QString refused;
    for (const QString &table : {request.table(), request.triggerTable()}) {
        if (!refused.isEmpty())
            break;
        // Without a list, text that fails the name test is never looked up in the database.
        if (served.hasList()) {
            if (!served.isServed(table))
                refused = table;
        } else if (!SqlNames::isTableName(table)
            || !SchemaSetup(*openDb()).carriesSyncTriggers(table)) {
            refused = table;
        }
    }
    if (!refused.isEmpty()) {
        qWarning() << "Table not served, refused: peer" << peerAddress << "table"
                   << refused.left(128);
        if (reason)
            *reason = QStringLiteral("table not served");
        return false;
    }
    if (!served.hasList())
        openDb()->forbidTriggerCreation();
    QString error;
    // The site's filter goes by the request's table, not its trigger table. Unless changed rows
    // are asked for, filter keeps the caller's value.
    if (changedRows
        && !combineFilters(served.filter(request.table()), request.filter(), filter, error)) {
        qWarning() << "Filter rejected:" << error;
        if (reason)
            *reason = QStringLiteral("filter rejected: ") + error;
        return false;
    }
    return true;
}

bool SyncServerTables::combineFilters(
    const QString &served, const QString &peer, QString &combined, QString &error)
{
    const QString servedFilter = served.trimmed();
    const QString peerFilter = peer.trimmed();
    for (const QString &filter : {servedFilter, peerFilter}) {
        if (filter.isEmpty())
            continue;
        // Each filter must parse alone: "a = 1) OR (b = 2" would otherwise put its OR outside the
        // site's condition.
        const FilterParser::Result result = FilterParser::parse(filter);
        if (!result.ok) {
            error = result.error;
            return false;
        }
    }
    // "site = 3" alone stays as it is; with "id > 5" it becomes "(site = 3) AND (id > 5)". Two
    // empty filters give an empty condition.
    if (servedFilter.isEmpty() || peerFilter.isEmpty())
        combined = servedFilter.isEmpty() ? peerFilter : servedFilter;
    else
        combined = QStringLiteral("(%1) AND (%2)").arg(servedFilter, peerFilter);
    return true;
}
