/*
 * Runs one export per call through a fresh TableExport and, when it fails, makes the connection
 * drop what it remembers of both tables, so that the next call looks them up again.
 * changedRowsJson produces the bytes of a page; changedRows parses those same bytes, and
 * deletedKeys fills its document directly.
 */
#include "db/pageexport.h"

#include "db/dbmanager.h"
#include "db/sqlnames.h"
#include "db/tableexport.h"

bool PageExport::changedRowsJson(DbManager &db, QByteArray &json, const QString &table,
    const QString &triggerTable, const QDateTime &since, const QString &filter, long offset,
    const QString &after, const QStringList &lastRowMembers,
    const std::function<void(const QJsonObject &)> &lastRowSeen)
{
    TableExport exporter(db);
    // The watcher has to be set before the export runs. A default-constructed function tests
    // false, so callers that pass none have no last row collected.
    if (lastRowSeen)
        exporter.watchLastRow(lastRowMembers, lastRowSeen);
    if (exporter.changedRows(json, table, triggerTable, since, filter, offset, after))
        return true;
    forgetTables(db, table, triggerTable);
    return false;
}

bool PageExport::changedRows(DbManager &db, QJsonDocument &doc, const QString &table,
    const QString &triggerTable, const QDateTime &since, const QString &filter, long offset,
    const QString &after)
{
    QByteArray json;
    // On failure changedRowsJson has already forgotten the tables, so nothing is left to do here
    // but leave doc as it was.
    if (!changedRowsJson(db, json, table, triggerTable, since, filter, offset, after))
        return false;
    doc = QJsonDocument::fromJson(json);
    return true;
}

bool PageExport::deletedKeys(DbManager &db, QJsonDocument &doc, const QString &table,
    const QString &triggerTable, const QDateTime &since, long offset, const QString &after)
{
    if (TableExport(db).deletedKeys(doc, table, triggerTable, since, offset, after))
        return true;
    forgetTables(db, table, triggerTable);
    return false;
}

// Perhaps changed under the service: look again next time.
void PageExport::forgetTables(DbManager &db, const QString &table, const QString &triggerTable)
{
    db.forgetTable(SqlNames::foldedName(table));
    db.forgetTable(SqlNames::foldedName(triggerTable));
}
