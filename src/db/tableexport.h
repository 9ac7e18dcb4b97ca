#ifndef TABLEEXPORT_H
#define TABLEEXPORT_H

#include <QDateTime>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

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

    // "SELECT *" and the text of every column whose typed value would alter it, then " FROM ";
    // empty when the table's columns cannot be looked up.
    QString selectList(const QString &table);
    bool readPage(QSqlQuery &query, const QString &statement, bool changedRows, QJsonDocument &doc);

    DbManager &db;
    QStringList textColumns; // the columns selectList added the text of, in that order
};

#endif // TABLEEXPORT_H
