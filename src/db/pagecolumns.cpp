/*
 * Turns the rows of a query into JSON. The constructor works out once, from the result's record,
 * how each column is to be converted, and the other methods apply that to every row. Those that
 * produce rows read on from the query's current position to its end, so a query serves one of
 * them; lastRow rewinds and can go before.
 */
#include "db/pagecolumns.h"

#include <QJsonDocument>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

#include "db/dbsupport.h"
#include "db/pagejsonwriter.h"

using namespace DbSupport;

using ColumnKind = ExportValues::ColumnKind;

PageColumns::PageColumns(const QSqlRecord &record, const QStringList &textColumns, bool changedRows)
{
    const int count = record.count();
    // For changed rows the text forms of textColumns follow the ordinary columns in the same order
    // and are not members themselves. With 5 fields and 2 text columns there are 3 members, and
    // the second text column is read from field 4.
    const int columns = changedRows ? qMax(0, count - textColumns.size()) : count;
    names = QVector<QString>(columns);
    kinds = QVector<ColumnKind>(columns, changedRows ? ColumnKind::Value : ColumnKind::Raw);
    texts = QVector<int>(columns, -1);
    for (int i = 0; i < columns; ++i) {
        const QSqlField field = record.field(i);
        names[i] = field.name();
        const int text = changedRows ? textColumns.indexOf(names[i]) : -1;
        if (text >= 0) {
            texts[i] = columns + text;
            kinds[i] = ExportValues::textKind(field.typeID());
        } else if (!changedRows) {
            if (quint32(field.typeID()) == TYPE_JSON)
                kinds[i] = ColumnKind::Json;
        } else if (field.type() == QVariant::DateTime) {
            kinds[i] = ColumnKind::DateTime;
        } else if (quint32(field.typeID()) == TYPE_INT8) {
            kinds[i] = ColumnKind::BigInt;
        } else if (quint32(field.typeID()) == TYPE_NUMERIC) {
            kinds[i] = ColumnKind::Numeric;
        }
    }
}

QVariant PageColumns::rowValue(const QSqlQuery &query, int column) const
{
    const int text = texts.at(column);
    return text < 0 ? ExportValues::columnValue(query.value(column), kinds.at(column))
                    : ExportValues::textColumnValue(query, column, text, kinds.at(column));
}

// The buffer a page of rows is written into: enough for short values, and never so much that a
// wide table reserves memory its page does not need; the buffer grows when the page is longer.
int PageColumns::expectedPageBytes(const QSqlQuery &query) const
{
    const int perMember = 32;
    const int most = 1 << 20;
    // A driver that cannot tell its size reports -1, which counts as no rows. 500 rows of 9
    // columns give 500 * 10 * 32 = 160000 bytes; the 64-bit product cannot overflow int before the
    // cap applies.
    return int(qMin(qint64(qMax(query.size(), 0)) * (names.size() + 1) * perMember, qint64(most)));
}

QByteArray PageColumns::documentRows(QSqlQuery &query) const
{
    QJsonArray rows;
    while (query.next()) {
        QJsonObject row;
        for (int i = 0; i < names.size(); ++i)
            row.insert(names.at(i), QJsonValue::fromVariant(rowValue(query, i)));
        rows.append(row);
    }
    return QJsonDocument(rows).toJson(QJsonDocument::Indented);
}

bool PageColumns::writeRows(QSqlQuery &query, QByteArray &json) const
{
    PageJsonWriter writer(names, expectedPageBytes(query));
    while (!writer.failed() && query.next()) {
        writer.beginRow();
        for (int column : writer.memberOrder())
            writer.addVariant(column, rowValue(query, column));
        writer.endRow();
    }
    // json is replaced even when the writer failed, so it may be used only after true is returned.
    json = writer.take();
    return !writer.failed();
}

QJsonArray PageColumns::records(QSqlQuery &query) const
{
    QJsonArray records;
    while (query.next()) {
        QJsonObject record;
        // Reads the column's own field, even where rowValue would take its text form.
        for (int i = 0; i < names.size(); ++i)
            record.insert(names.at(i), ExportValues::recordValue(query.value(i), kinds.at(i)));
        records.append(record);
    }
    return records;
}

// All or nothing: a member that is no column, or is null in the last row, empties the whole
// result, as does a query without rows. A caller never gets only some of the members.
QJsonObject PageColumns::lastRow(QSqlQuery &query, const QStringList &members) const
{
    QJsonObject last;
    if (query.last()) {
        for (const QString &member : members) {
            const int column = names.indexOf(member);
            const QJsonValue value = column < 0 ? QJsonValue(QJsonValue::Undefined)
                                                : QJsonValue::fromVariant(rowValue(query, column));
            if (value.isNull() || value.isUndefined()) {
                last = QJsonObject();
                break;
            }
            last.insert(member, value);
        }
    }
    // Puts the query back so that a following loop over next() still reads every row. This needs a
    // query that can move backwards, not a forward-only one.
    query.seek(QSql::BeforeFirstRow);
    return last;
}
