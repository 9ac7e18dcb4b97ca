#ifndef DB_RANGEDIGEST_H
#define DB_RANGEDIGEST_H

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include "db/dbmanager.h"

// Digests of a table's rows by ranges of its primary key, computed in PostgreSQL, so that two
// sites can find the rows in which their copies of a table differ without sending the rows.
// A row's hash is md5 of the text of all its columns, in name order, as PostgreSQL prints the
// record; a range's digest is the exclusive or of its rows' hashes, so that the digests of
// adjacent ranges combine. Keys compare bytewise (collation "C"), so that both sites order and
// bound the keys alike whatever their collations. Works on the connection of db, on db's thread.
class RangeDigest
{
public:
    // A range of keys: after from (exclusive) up to to (inclusive), each the texts of the key
    // columns in key order; an empty bound leaves that side open.
    struct Range
    {
        QStringList from;
        QStringList to;
    };
    // A part of a range: up to upto (empty: up to the end of the range), its rows and digest
    // (32 hex digits, all zero for no rows).
    struct Part
    {
        QStringList upto;
        qint64 rows = 0;
        QString digest;
    };
    struct RowHash
    {
        QStringList key;
        QString hash;
    };
    // table: a checked, folded table name. filter: a row condition in the filter language, empty
    // for all rows.
    RangeDigest(DbManager &db, const QString &table, const QString &filter);

    // Looks the table up and checks the filter; false with error() when the table does not exist,
    // has no primary key or the filter is refused.
    bool open();
    const QString &error() const { return why; }
    // The hashed columns in name order, and the key columns in key order.
    const QStringList &columns() const { return columnNames; }
    const QStringList &keyColumns() const { return keyNames; }

    // A bound as it travels: a JSON object of the key columns' texts; an empty text is an open
    // bound. False with why when it is not such an object or a value is not of its column's
    // type.
    bool readBound(const QString &text, QStringList &values, QString &reason) const;
    QJsonObject boundObject(const QStringList &values) const;

    // The range cut into at most parts parts (1 to Protocol_NS::MaxRangeParts) of about equal row
    // count, with their digests, all read under one snapshot. No parts for a range without rows.
    bool split(const Range &range, int parts, QVector<Part> &out);
    // The digests of the parts of range that end at uptos (in key order), and of the part after
    // the last of them: uptos.size() + 1 parts. Without uptos, the whole range.
    bool digests(const Range &range, const QList<QStringList> &uptos, QVector<Part> &out);
    // The hash of each row of range in key order, at most limit of them.
    bool rowHashes(const Range &range, int limit, QVector<RowHash> &out);
    // A query of the keys of range in key order, at most limit, named "#k1", "#k2", ... as
    // TableExport::keyedRows takes it; values receives its bound values.
    QString keySource(const Range &range, int limit, QVariantList &values) const;
    // The condition that selects the rows of range, and its values; "TRUE" for a whole table.
    QString rangeCondition(const Range &range, QVariantList &values) const;
    // How many of rows (JSON objects that hold the key columns, as a page's rows do) have a key
    // outside range, or none.
    bool countOutside(const Range &range, const QJsonArray &rows, qint64 &outside);

private:
    Q_DISABLE_COPY(RangeDigest)

    bool valuesRead(const QStringList &values, QString &reason) const;
    QString keyOf(const QString &alias = QString()) const;
    QString boundOf(const QStringList &values, QVariantList &bound) const;
    QString keyOrder() const;
    QString whereOf(const Range &range, QVariantList &values) const;
    QString rowText() const;
    QString rowHash() const;
    bool partDigests(const Range &range, const QList<QStringList> &uptos, QVector<Part> &out);
    bool begin();
    bool finish(bool ok);
    bool count(const Range &range, qint64 &rows);
    bool boundaries(const Range &range, qint64 rows, int parts, QList<QStringList> &uptos);
    bool run(QSqlQuery &query, const QString &statement, const QVariantList &values);
    static QString hexOf(const QString &bits);

    DbManager &db;
    const QString table;
    const QString filter;
    QString filterSql;
    QVariantList filterValues;
    QStringList columnNames;
    QStringList keyNames;
    QStringList keyTypes;
    QList<bool> keyCollatable;
    QString why;
};

#endif // DB_RANGEDIGEST_H
