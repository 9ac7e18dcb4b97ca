#ifndef DB_BULKEXPORT_H
#define DB_BULKEXPORT_H

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "db/copystream.h"
#include "db/dbmanager.h"
#include "db/filterparser.h"

// The bulk form of a table's first pull on the server side: the table's rows split into ranges
// of the primary key of about equal row count, and the rows of one range in PostgreSQL's COPY
// text form, in key order. Ranges are half open, after "from" and up to "to" inclusive, each
// bound a JSON object of the key columns' values (as a page continuation holds them); a missing
// bound leaves that side open. Works on the connection of db, on db's thread.
class BulkExport
{
public:
    // table: a checked, folded table name (SqlNames).
    BulkExport(DbManager &db, const QString &table);

    // A range holds at most about this many rows, and the ranges asked for are at most
    // MaxRanges; a table of fewer than MinSplitRows rows is one range.
    static constexpr int MaxRangeRows = 20000;
    static constexpr int MaxRanges = 256;
    static constexpr int MinSplitRows = 5000;
    static constexpr int MinRangeRows = 2500;

    // The inner bounds of about wanted ranges (more where a range would pass MaxRangeRows) of
    // the rows filter admits, ascending, each a JSON object of key-column texts; rows: the
    // count they were planned for. False, logged, when the table has no key or a query fails.
    bool ranges(const QString &filter, int wanted, QJsonArray &bounds, qint64 &rows);
    // Hands the COPY text of the rows of one range that filter admits to sink, a line at a
    // time; sink stops the copy by returning false. columns: the table's columns, as the lines
    // hold them, set before the first line. False, logged, when a bound is refused or the copy
    // fails or is stopped.
    bool rows(const QString &filter, const QString &from, const QString &to, QStringList &columns,
        const CopyStream::Sink &sink);

private:
    Q_DISABLE_COPY(BulkExport)

    bool readKeys();
    QString keyList(const QString &prefix = QString()) const;
    bool boundCondition(
        const QString &bound, const QString &comparison, QString &condition, QString &why) const;
    bool rowCount(const QString &condition, const QVariantList &values, qint64 &rows);
    bool sampledBounds(const QString &condition, const QVariantList &values, qint64 rows, int count,
        QJsonArray &bounds);
    QString inlined(const FilterParser::Result &filter) const;

    DbManager &db;
    const QString table;
    QList<DbManager::KeyColumn> keys;
};

#endif // DB_BULKEXPORT_H
