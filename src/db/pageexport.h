#ifndef DB_PAGEEXPORT_H
#define DB_PAGEEXPORT_H

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

class DbManager;

// The pages a sync server answers with, each exported by TableExport on the connection of db; a
// failed export makes the connection forget what it knew of the tables, which may have changed
// under the service. On failure json and doc are left unchanged.
class PageExport
{
public:
    // json: the page's bytes as the server sends them. after: a page continuation, see
    // TableExport. lastRowSeen: see TableExport::watchLastRow.
    static bool changedRowsJson(DbManager &db, QByteArray &json, const QString &table,
        const QString &triggerTable, const QDateTime &since, const QString &filter, long offset,
        const QString &after = QString(), const QStringList &lastRowMembers = QStringList(),
        const std::function<void(const QJsonObject &)> &lastRowSeen = {});
    // The same bytes, parsed.
    static bool changedRows(DbManager &db, QJsonDocument &doc, const QString &table,
        const QString &triggerTable, const QDateTime &since, const QString &filter, long offset,
        const QString &after = QString());
    static bool deletedKeys(DbManager &db, QJsonDocument &doc, const QString &table,
        const QString &triggerTable, const QDateTime &since, long offset,
        const QString &after = QString());

private:
    static void forgetTables(DbManager &db, const QString &table, const QString &triggerTable);
};

#endif // DB_PAGEEXPORT_H
