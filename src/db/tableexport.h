#ifndef DB_TABLEEXPORT_H
#define DB_TABLEEXPORT_H

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

#include "db/dbmanager.h"
#include "db/filterparser.h"

class PageContinuation;
class QSqlQuery;

// The server side's two exports of one table, a page of at most 500 rows each: the rows changed
// at or after a time, and the keys deleted at or after it. Works on the connection of db, on
// db's thread.
class TableExport
{
public:
    // How a page of changed rows becomes its bytes: written by PageJsonWriter, or built as a
    // QJsonDocument, as a page goes that holds a value the writer does not take. Both give the
    // same bytes; Document is there to compare them.
    enum class Serialisation { Writer, Document };

    explicit TableExport(DbManager &db, Serialisation serialisation = Serialisation::Writer);

    // json: the page as QJsonDocument::toJson(QJsonDocument::Indented) writes it. On failure
    // json and doc are left unchanged. after: a page continuation (PageContinuation) as the
    // request carries it; when given, the page starts after it and offset is ignored.
    bool changedRows(QByteArray &json, const QString &table, const QString &triggerTable,
        const QDateTime &since, const QString &filter, long offset,
        const QString &after = QString());
    bool deletedKeys(QJsonDocument &doc, const QString &table, const QString &triggerTable,
        const QDateTime &since, long offset, const QString &after = QString());

    // The rows of table whose keys keySource selects (a query of the key values in key order,
    // named "#k1", "#k2", ...; its values bound in order) and that filter admits, in the order and
    // form of changedRows.
    bool keyedRows(QByteArray &json, const QString &table, const QString &filter,
        const QString &keySource, const QVariantList &keyValues);

    using LastRowSeen = std::function<void(const QJsonObject &lastRow)>;
    // seen is called by changedRows once the rows of a full page are selected and before they
    // are written, with the named members of the page's last row (what a puller's next
    // continuation holds); not at all when one of them is missing or null.
    void watchLastRow(const QStringList &members, const LastRowSeen &seen);

private:
    Q_DISABLE_COPY(TableExport)

    // The order of a page: a time column and the key columns after it, with their types.
    struct SortKey
    {
        QString table;
        QStringList columns;
        QStringList types;
    };
    // The condition that selects the rows sorting after a continuation, and its values.
    struct Continuation
    {
        QString condition;
        QStringList values;
    };
    bool rowsContinuation(const PageContinuation &continuation, const QString &table,
        const QStringList &keys, bool bounded, Continuation &next);
    bool continuationCondition(
        const PageContinuation &continuation, const SortKey &sortKey, Continuation &next);
    static QVariantList toVariants(const QStringList &values);
    static QString rowsStatement(const QString &texts, const QString &table,
        const QStringList &keys, const QDateTime &since, const QString &filter,
        const QString &filterSql, const Continuation &next, long offset, QString &shown);
    // The condition on sync.synch_deleted_keys that selects the records of table (a checked,
    // folded table name).
    static QString recordsOf(const QString &table);
    static QString deletedStatement(const QString &table, const QList<DbManager::KeyColumn> &keys,
        const QDateTime &since, const Continuation &next, long offset);
    // False, with a warning, when filter is refused.
    static bool parsedFilter(const QString &filter, FilterParser::Result &condition);
    static bool refuseContinuation(const QString &why);
    static QString whereClause(const QStringList &conditions);
    bool run(QSqlQuery &query, const QString &statement, const QVariantList &values);
    // ", column::text AS 'column::text'" for every column whose typed value would alter it;
    // false when the table's columns cannot be looked up.
    bool textList(const QString &table, QString &texts);
    bool readRows(QSqlQuery &query, const QString &statement, QByteArray &json);
    bool readRecords(QSqlQuery &query, const QString &statement, QJsonDocument &doc);
    static bool pageRead(const QSqlQuery &query, const QString &statement);

    DbManager &db;
    const Serialisation serialisation;
    QStringList textColumns; // the columns textList added the text of, in that order
    QStringList lastRowMembers;
    LastRowSeen lastRowSeen;
};

#endif // DB_TABLEEXPORT_H
