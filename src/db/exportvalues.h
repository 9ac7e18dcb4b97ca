#ifndef DB_EXPORTVALUES_H
#define DB_EXPORTVALUES_H

#include <QJsonValue>
#include <QVariant>

class QSqlQuery;

// How the values of exported rows become JSON, exactly: a value that a JSON number or the
// usual date-time form would alter travels as text.
class ExportValues
{
public:
    // How a column's values become JSON: Raw as the variant converts (deleted keys), Value the same
    // with SQL NULL as null (changed rows), the others as their names say. The kinds from Text on
    // are decided on PostgreSQL's own text of the value, selected beside the column: Text is sent
    // as it is, the others keep their usual JSON form where it holds the value exactly.
    enum class ColumnKind {
        Raw,
        Value,
        DateTime,
        BigInt,
        Numeric,
        Json,
        Text,
        Float,
        Timestamp,
        TimestampTz,
        Time
    };

    // The kind of a column whose text the export selects, by its type; Value for the others. The
    // driver's typed values of these types cannot hold every value: bytea comes back unescaped,
    // dates and times lose infinity, BC, five-digit years, microseconds, 24:00 and the zone.
    static ColumnKind textKind(quint32 typeOid);
    // A changed row's value, of a column whose text was not selected.
    static QVariant columnValue(const QVariant &value, ColumnKind kind);
    // A column whose text was selected beside it, at textColumn: the text decides the form.
    static QVariant textColumnValue(
        const QSqlQuery &query, int column, int textColumn, ColumnKind kind);
    // A column of a deleted-key record.
    static QJsonValue recordValue(const QVariant &value, ColumnKind kind);
};

#endif // DB_EXPORTVALUES_H
