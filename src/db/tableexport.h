#ifndef TABLEEXPORT_H
#define TABLEEXPORT_H

#include <QDateTime>
#include <QJsonDocument>
#include <QString>

class DbManager;
class QSqlQuery;

// The server side's two exports of one table, a page of at most 500 rows each: the rows changed
// at or after a time, and the keys deleted at or after it. Works on the connection of db, on
// db's thread.
class TableExport
{
public:
    explicit TableExport(DbManager &db);

    // On failure doc is left unchanged.
    bool changedRows(QJsonDocument &doc, const QString &table, const QString &triggerTable,
        const QDateTime &since, const QString &filter, long offset);
    bool deletedKeys(QJsonDocument &doc, const QString &table, const QString &triggerTable,
        const QDateTime &since, long offset);

private:
    Q_DISABLE_COPY(TableExport)

    bool readPage(QSqlQuery &query, const QString &statement, bool changedRows, QJsonDocument &doc);

    DbManager &db;
};

#endif // TABLEEXPORT_H
