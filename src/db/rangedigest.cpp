/*
 * Digests the rows of a table by ranges of its primary key, so that two copies can be compared
 * without sending the rows. Each row is printed as text and hashed with md5, and the hashes of a
 * part are xored together. open() must succeed first: it fills the key and column lists from which
 * all statements are built. split, digests and rowHashes each run in a read-only snapshot of their
 * own, between begin and finish. Values travel beside the SQL in a list that must keep the order
 * of the placeholders, and a failed statement leaves its message in why.
 */
#include "db/rangedigest.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>

#include "db/dbsupport.h"
#include "db/filterparser.h"
#include "db/pagecontinuation.h"
#include "db/tablecatalog.h"
#include "protocol/names.h"

using namespace DbSupport;

namespace {

// Compared with a column's typeOid in open(), where it marks a key column that takes a COLLATE
// clause.
const quint32 TYPE_BPCHAR = 1042;
// The digest of a part without rows: 32 hex digits for the 128 bits, and also the neutral value of
// xor.
const QString ZERO_DIGEST = QString(32, QLatin1Char('0'));

} // namespace

RangeDigest::RangeDigest(DbManager &db, const QString &table, const QString &filter)
    : db(db)
    , table(table)
    , filter(filter)
{ }

bool RangeDigest::open()
{
    // The filter is parsed once; whereOf later appends its SQL and its values to each condition it
    // builds.
    if (!filter.isEmpty()) {
        const FilterParser::Result condition = FilterParser::parse(filter);
        if (!condition.ok) {
            why = QStringLiteral("filter rejected: ") + condition.error;
            return false;
        }
        filterSql = condition.sql;
        filterValues = condition.values;
    }
    QList<DbManager::TableColumn> found;
    if (!TableCatalog(db).tableColumns(table, found)) {
        why = QStringLiteral("the columns of %1 could not be looked up").arg(table);
        return false;
    }
    if (found.isEmpty()) {
        why = QStringLiteral("table %1 does not exist").arg(table);
        return false;
    }
    // Key columns must come in the order of the key, since row comparison goes by the first
    // column, then the second. Columns outside the key have position 0 and come first; the loop
    // skips them for the key lists.
    std::sort(found.begin(), found.end(),
        [](const DbManager::TableColumn &a, const DbManager::TableColumn &b) {
            return a.keyPosition < b.keyPosition;
        });
    for (const DbManager::TableColumn &column : qAsConst(found)) {
        columnNames << column.name;
        if (column.keyPosition == 0)
            continue;
        keyNames << column.name;
        keyTypes << column.type;
        // Only these types get a COLLATE clause in keyOf; PostgreSQL rejects one on a type without
        // collation, such as integer.
        keyCollatable << (column.typeOid == TYPE_TEXT || column.typeOid == TYPE_VARCHAR
            || column.typeOid == TYPE_BPCHAR);
    }
    // Sorted by name, so that tables whose columns were created in a different order still print
    // equal rows as equal text.
    columnNames.sort();
    if (keyNames.isEmpty()) {
        why = QStringLiteral("table %1 has no primary key").arg(table);
        return false;
    }
    return true;
}

bool RangeDigest::readBound(const QString &text, QStringList &values, QString &reason) const
{
    // An empty text is an open end: it succeeds with no values, and rangeCondition then leaves
    // that side out.
    values.clear();
    if (text.isEmpty())
        return true;
    const PageContinuation bound(text);
    if (!bound.isValid()) {
        reason = bound.error();
        return false;
    }
    // valuesFor goes first because valuesRead takes one value per key column by index.
    return bound.valuesFor(keyNames, values, reason) && valuesRead(values, reason);
}

// A value that its key column's type does not read is refused here, naming the member, rather
// than failing the statements of the answer.
bool RangeDigest::valuesRead(const QStringList &values, QString &reason) const
{
    for (int i = 0; i < keyNames.size(); ++i) {
        // The server itself tries the cast: "abc" for an integer key fails with 22P02. In
        // PostgreSQL a failed statement aborts the transaction it runs in, so bounds belong read
        // before begin().
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT CAST(? AS %1)").arg(keyTypes.at(i)));
        query.addBindValue(values.at(i));
        if (query.exec())
            continue;
        // SQLSTATE class 22: the value is not one of the type; anything else is no fault of it.
        if (query.lastError().nativeErrorCode().startsWith(QLatin1String("22")))
            reason = QStringLiteral("member \"%1\" is not a value of type %2")
                         .arg(keyNames.at(i), keyTypes.at(i));
        else
            reason = query.lastError().text();
        return false;
    }
    return true;
}

// The reverse of readBound, with each value as a JSON string. No values give an empty object,
// which PageContinuation refuses; an open end is passed as an empty text instead.
QJsonObject RangeDigest::boundObject(const QStringList &values) const
{
    QJsonObject object;
    for (int i = 0; i < keyNames.size() && i < values.size(); ++i)
        object.insert(keyNames.at(i), values.at(i));
    return object;
}

bool RangeDigest::split(const Range &range, int parts, QVector<Part> &out)
{
    out.clear();
    if (!begin())
        return false;
    // The count, the boundaries and the digests must see the same rows, hence one snapshot around
    // all three. A range without rows succeeds with out left empty.
    qint64 rows = 0;
    QList<QStringList> uptos;
    bool ok = count(range, rows);
    if (ok && rows > 0)
        ok = boundaries(range, rows, qBound(1, parts, Protocol_NS::MaxRangeParts), uptos)
            && partDigests(range, uptos, out);
    return finish(ok);
}

bool RangeDigest::digests(const Range &range, const QList<QStringList> &uptos, QVector<Part> &out)
{
    // A failed begin() has already rolled back, so finish() is skipped then.
    return begin() && finish(partDigests(range, uptos, out));
}

bool RangeDigest::partDigests(
    const Range &range, const QList<QStringList> &uptos, QVector<Part> &out)
{
    out.clear();
    QVariantList values;
    // The first WHEN that holds decides, so uptos must ascend. With the ends 10 and 20, key 10
    // falls in part 0, key 11 in part 1 and key 25 in part 2, the ELSE. The bounds are added to
    // values before those of the WHERE, as their placeholders come first in the statement.
    QString bucket = QStringLiteral("0");
    if (!uptos.isEmpty()) {
        bucket = QStringLiteral("CASE");
        for (int i = 0; i < uptos.size(); ++i)
            bucket += QStringLiteral(" WHEN %1 <= %2 THEN %3")
                          .arg(keyOf(), boundOf(uptos.at(i), values))
                          .arg(i);
        bucket += QStringLiteral(" ELSE %1 END").arg(uptos.size());
    }
    // Grouped by a join with the parts' numbers, which the planner knows the count of: so the
    // rows are hashed by parallel workers, as for a whole table, rather than by one process.
    const QString rows = QStringLiteral("SELECT %1 AS b, %2 AS h FROM %3 WHERE %4")
                             .arg(bucket, rowHash(), table, whereOf(range, values));
    const QString statement = uptos.isEmpty()
        ? QStringLiteral("SELECT 0, count(*), bit_xor(x.h)::text FROM (%1) x").arg(rows)
        : QStringLiteral("SELECT g.b, count(*), bit_xor(x.h)::text FROM (%1) x"
                         " JOIN generate_series(0, %2) g(b) ON g.b = x.b GROUP BY g.b")
              .arg(rows, QString::number(uptos.size()));
    // The join returns no row for a part without rows, so every part gets its end and the zero
    // digest beforehand. The last part ends where the range does.
    out.resize(uptos.size() + 1);
    for (int i = 0; i < out.size(); ++i) {
        out[i].upto = i < uptos.size() ? uptos.at(i) : range.to;
        out[i].digest = ZERO_DIGEST;
    }
    QSqlQuery query(db);
    if (!run(query, statement, values))
        return false;
    while (query.next()) {
        const int b = query.value(0).toInt();
        if (b < 0 || b >= out.size())
            continue;
        out[b].rows = query.value(1).toLongLong();
        out[b].digest = hexOf(query.value(2).toString());
    }
    return true;
}

bool RangeDigest::rowHashes(const Range &range, int limit, QVector<RowHash> &out)
{
    // Lists single rows where a digest is too coarse. As a range excludes its from, the last key
    // returned can serve as the from of the next call.
    out.clear();
    QVariantList values;
    // Output names of their own: a cast keeps its column's name, and ORDER BY takes an output
    // column of the name first, so the rows would come in the order of the keys' texts (10
    // before 9); a key column named "md5" would make the order ambiguous.
    QStringList texts;
    for (int i = 0; i < keyNames.size(); ++i)
        texts << QStringLiteral("CAST(%1 AS text) AS \"#k%2\"")
                     .arg(quotedIdentifier(keyNames.at(i)))
                     .arg(i + 1);
    const QString statement
        = QStringLiteral("SELECT %1, md5(%2) AS \"#hash\" FROM %3 WHERE %4 ORDER BY %5 LIMIT %6")
              .arg(texts.join(QLatin1Char(',')), rowText(), table, whereOf(range, values),
                  keyOrder())
              .arg(qMax(0, limit));
    if (!begin())
        return false;
    QSqlQuery query(db);
    bool ok = run(query, statement, values);
    while (ok && query.next()) {
        RowHash row;
        for (int i = 0; i < keyNames.size(); ++i)
            row.key << query.value(i).toString();
        // The hash is selected after the key columns, so its index is their number.
        row.hash = query.value(keyNames.size()).toString();
        out.append(row);
    }
    return finish(ok);
}

// Only builds the statement; the caller runs it and binds values in order. Unlike in rowHashes,
// the keys keep their own types, under the names #k1, #k2 and so on.
QString RangeDigest::keySource(const Range &range, int limit, QVariantList &values) const
{
    QStringList named;
    for (int i = 0; i < keyNames.size(); ++i)
        named << QStringLiteral("%1 AS \"#k%2\"").arg(quotedIdentifier(keyNames.at(i))).arg(i + 1);
    return QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY %4 LIMIT %5")
        .arg(named.join(QLatin1Char(',')), table, whereOf(range, values), keyOrder())
        .arg(qMax(0, limit));
}

// The range excludes from and includes to, so neighbouring ranges that share a bound count no row
// twice: from 10 to 20 holds 11 to 20 for an integer key. With both ends open it gives TRUE, to
// which whereOf can still append the filter.
QString RangeDigest::rangeCondition(const Range &range, QVariantList &values) const
{
    QStringList conditions;
    if (!range.from.isEmpty())
        conditions << QStringLiteral("%1 > %2").arg(keyOf(), boundOf(range.from, values));
    if (!range.to.isEmpty())
        conditions << QStringLiteral("%1 <= %2").arg(keyOf(), boundOf(range.to, values));
    return conditions.isEmpty() ? QStringLiteral("TRUE") : conditions.join(QLatin1String(" AND "));
}

bool RangeDigest::countOutside(const Range &range, const QJsonArray &rows, qint64 &outside)
{
    // Reads the JSON rows as a record set with the key columns in their own types, so that the
    // range is tested as it is for the table. A missing key member becomes null, the comparison is
    // then not true, and IS NOT TRUE counts the row as outside. The filter plays no part here.
    QStringList declared;
    for (int i = 0; i < keyNames.size(); ++i)
        declared << quotedIdentifier(keyNames.at(i)) + QLatin1Char(' ') + keyTypes.at(i);
    // The JSON goes in first because its placeholder precedes those of the range.
    QVariantList values {QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact))};
    const QString statement
        = QStringLiteral("SELECT count(*) FROM json_to_recordset(CAST(? AS json)) AS r(%1)"
                         " WHERE (%2) IS NOT TRUE")
              .arg(declared.join(QLatin1Char(',')), rangeCondition(range, values));
    QSqlQuery query(db);
    if (!run(query, statement, values) || !query.next())
        return false;
    outside = query.value(0).toLongLong();
    return true;
}

// The key as one row value, its text columns compared bytewise.
QString RangeDigest::keyOf(const QString &alias) const
{
    QStringList parts;
    for (int i = 0; i < keyNames.size(); ++i) {
        // Bytewise comparison keeps the order independent of the database's collation; otherwise
        // two sites could put the same text key into different parts.
        QString column = alias + quotedIdentifier(keyNames.at(i));
        if (keyCollatable.at(i))
            column += QStringLiteral(" COLLATE \"C\"");
        parts << column;
    }
    return QStringLiteral("ROW(%1)").arg(parts.join(QLatin1Char(',')));
}

QString RangeDigest::keyOrder() const
{
    // Relies on the exact form keyOf() returns: four characters of "ROW(" in front and one
    // parenthesis behind. ROW("id") has 9 characters, and mid(4, 4) leaves "id" with its quotes.
    QString key = keyOf();
    // ROW(a, b) -> a, b: the order by the same columns.
    return key.mid(4, key.size() - 5);
}

QString RangeDigest::boundOf(const QStringList &bound, QVariantList &values) const
{
    // The casts make the comparison go by the key's type, where 9 comes before 10, rather than by
    // text. Each call appends to values, so calls must follow the order in which their texts stand
    // in the statement.
    QStringList casts;
    for (int i = 0; i < keyNames.size(); ++i) {
        casts << QStringLiteral("CAST(? AS %1)").arg(keyTypes.at(i));
        values << bound.value(i);
    }
    return QStringLiteral("ROW(%1)").arg(casts.join(QLatin1Char(',')));
}

QString RangeDigest::whereOf(const Range &range, QVariantList &values) const
{
    QString where = rangeCondition(range, values);
    if (!filterSql.isEmpty()) {
        where += QStringLiteral(" AND (%1)").arg(filterSql);
        // The parentheses around the filter keep an OR in it from reaching past the range. Its
        // values follow the range's, as its placeholders do.
        values += filterValues;
    }
    return where;
}

QString RangeDigest::rowText() const
{
    // The text of a row tells null from an empty string: PostgreSQL prints nothing for the one and
    // "" for the other. It includes the primary key, so two rows of a table never print alike and
    // cannot cancel each other out in the xor.
    QStringList quoted;
    for (const QString &column : qAsConst(columnNames))
        quoted << quotedIdentifier(column);
    return QStringLiteral("CAST(ROW(%1) AS text)").arg(quoted.join(QLatin1Char(',')));
}

QString RangeDigest::rowHash() const
{
    // The leading x makes PostgreSQL read the 32 digits of md5 as hexadecimal, giving bits that
    // bit_xor can combine in whatever order the rows arrive.
    return QStringLiteral("CAST('x' || md5(%1) AS bit(128))").arg(rowText());
}

// One snapshot for the statements of a digest; timestamps with time zone print in UTC, so that
// sites in other zones print the same instant alike. Compiling these statements just in time
// costs seconds where running them costs one.
bool RangeDigest::begin()
{
    if (!db.transaction()) {
        why = db.lastError().text();
        return false;
    }
    // The isolation level can only be set before the first query of a transaction. The LOCAL
    // settings end with it, so the connection's own settings come back after finish().
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"))
        || !query.exec(QStringLiteral("SET LOCAL TimeZone = 'UTC'"))
        || !query.exec(QStringLiteral("SET LOCAL jit = off"))) {
        why = query.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

bool RangeDigest::finish(bool ok)
{
    // Nothing was written: ending it either way only releases the snapshot.
    db.rollback();
    // Passes ok through, so that callers can end the transaction and return in one step.
    return ok;
}

bool RangeDigest::count(const Range &range, qint64 &rows)
{
    QVariantList values;
    QSqlQuery query(db);
    // Uses the same condition as boundaries, whose row numbers must run exactly up to this count.
    if (!run(query,
            QStringLiteral("SELECT count(*) FROM %1 WHERE %2").arg(table, whereOf(range, values)),
            values)
        || !query.next())
        return false;
    rows = query.value(0).toLongLong();
    return true;
}

// The keys that end each part but the last: every rows / parts-th row, rounded up. The row
// number has a name that no key column is likely to have.
bool RangeDigest::boundaries(const Range &range, qint64 rows, int parts, QList<QStringList> &uptos)
{
    // 10 rows in 4 parts give a size of 3 and ends at rows 3, 6 and 9, so parts of 3, 3, 3 and 1.
    // Rounding up can give fewer parts than asked: 10 rows in 6 parts give a size of 2 and five
    // parts.
    const qint64 size = (rows + parts - 1) / parts;
    QVariantList values;
    QStringList texts;
    QStringList plain;
    for (const QString &key : qAsConst(keyNames)) {
        texts << QStringLiteral("CAST(x.%1 AS text)").arg(quotedIdentifier(key));
        plain << quotedIdentifier(key);
    }
    // Row number rows itself is excluded, since the last part ends with the range: 9 rows in 3
    // parts end at 3 and 6 only. The keys are numbered in their own types and turned into text
    // outside the subquery.
    const QString statement
        = QStringLiteral("SELECT %1 FROM (SELECT %2, row_number() OVER (ORDER BY %3) AS \"#n\""
                         " FROM %4 WHERE %5) x WHERE x.\"#n\" % %6 = 0 AND x.\"#n\" < %7"
                         " ORDER BY x.\"#n\"")
              .arg(texts.join(QLatin1Char(',')), plain.join(QLatin1Char(',')), keyOrder(), table,
                  whereOf(range, values))
              .arg(size)
              .arg(rows);
    QSqlQuery query(db);
    if (!run(query, statement, values))
        return false;
    while (query.next()) {
        QStringList upto;
        for (int i = 0; i < keyNames.size(); ++i)
            upto << query.value(i).toString();
        uptos.append(upto);
    }
    return true;
}

bool RangeDigest::run(QSqlQuery &query, const QString &statement, const QVariantList &values)
{
    // Results are read once from front to back, so the driver need not keep earlier rows; this has
    // to be set before the query runs.
    query.setForwardOnly(true);
    if (!query.prepare(statement)) {
        why = query.lastError().text();
        return false;
    }
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        // The server's own message is preferred; errors that carry none fall back to the driver's
        // full text.
        why = query.lastError().databaseText().trimmed();
        if (why.isEmpty())
            why = query.lastError().text();
        return false;
    }
    return true;
}

// bit(128) printed as 128 binary digits, as 32 hex digits; none for no rows.
QString RangeDigest::hexOf(const QString &bits)
{
    // bit_xor over no rows is null, which arrives here as an empty string.
    if (bits.size() != 128)
        return ZERO_DIGEST;
    QString hex;
    // Each group of four bits becomes one digit, 1010 giving a, so leading zeros are kept.
    for (int i = 0; i < 128; i += 4)
        hex += QString::number(bits.midRef(i, 4).toInt(nullptr, 2), 16);
    return hex;
}
