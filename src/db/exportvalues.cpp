#include "db/exportvalues.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

#include "db/dbmanager.h"
#include "db/dbsupport.h"

using namespace DbSupport;

namespace {

// Integers up to this magnitude, and decimals of up to 15 significant digits, survive the
// double precision that JSON numbers get on the way; anything else travels as exact text.
const quint64 MAX_EXACT_INTEGER = quint64(1) << 53;
const int MAX_EXACT_DIGITS = 15;

// The values of changed rows are variants of the kinds QJsonValue::fromVariant makes plain JSON
// values of: a string, a double, a bool, or this for null. A page of them is written by
// PageJsonWriter without a QJsonValue per value.
QVariant jsonNull()
{
    return QVariant::fromValue(nullptr);
}

QVariant bigIntValue(const QVariant &value)
{
    const qint64 number = value.toLongLong();
    if (number >= -qint64(MAX_EXACT_INTEGER) && number <= qint64(MAX_EXACT_INTEGER))
        return QVariant(value.toDouble());
    return QVariant(value.toString());
}

// The driver hands numerics over as their text ([-]digits[.digits], NaN or Infinity) when the
// query reads at high precision. A number keeps neither trailing fraction zeros (the scale of
// 1.50) nor more digits than a double holds.
QVariant numericValue(const QString &text)
{
    // The significant digits run from the first digit that is not 0 to the last one.
    int digits = 0;
    int first = -1;
    int last = -1;
    bool fraction = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            if (c != QLatin1Char('0')) {
                first = first < 0 ? digits : first;
                last = digits;
            }
            ++digits;
        } else if (c == QLatin1Char('.')) {
            fraction = true;
        } else if (!(i == 0 && c == QLatin1Char('-'))) {
            return QVariant(text);
        }
    }
    if (fraction && text.endsWith(QLatin1Char('0')))
        return QVariant(text);
    const int significant = first < 0 ? 0 : last - first + 1;
    if (significant <= MAX_EXACT_DIGITS) {
        bool ok = false;
        const double number = text.toDouble(&ok);
        if (ok && qIsFinite(number))
            return QVariant(number);
    }
    return QVariant(text);
}

// PostgreSQL prints floats in their shortest exact form, which a double reads back exactly.
// NaN, Infinity, -Infinity and -0 have no JSON number that keeps them.
QVariant floatValue(const QString &text)
{
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (ok && qIsFinite(number) && !(number == 0 && text.startsWith(QLatin1Char('-'))))
        return QVariant(number);
    return QVariant(text);
}

bool isDigits(const QString &text, int from, int count)
{
    if (from + count > text.size())
        return false;
    for (int i = from; i < from + count; ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

// "yyyy-MM-dd " at the start, as PostgreSQL prints an AD date of a four-digit year in ISO style.
bool startsWithPlainDate(const QString &text)
{
    return text.size() > 10 && isDigits(text, 0, 4) && text.at(4) == QLatin1Char('-')
        && isDigits(text, 5, 2) && text.at(7) == QLatin1Char('-') && isDigits(text, 8, 2)
        && text.at(10) == QLatin1Char(' ');
}

// The length of a time of day "HH:MM:SS[.f]" at from in PostgreSQL's text, when its fraction has
// at most the three digits that milliseconds keep; 0 when it is finer or not there.
int millisecondTimeLength(const QString &text, int from)
{
    if (!(isDigits(text, from, 2) && text.size() >= from + 8
            && text.at(from + 2) == QLatin1Char(':') && isDigits(text, from + 3, 2)
            && text.at(from + 5) == QLatin1Char(':') && isDigits(text, from + 6, 2)))
        return 0;
    int end = from + 8;
    if (end < text.size() && text.at(end) == QLatin1Char('.')) {
        const int fractionStart = ++end;
        while (end < text.size() && isDigits(text, end, 1))
            ++end;
        if (end == fractionStart || end - fractionStart > 3)
            return 0;
    }
    return end - from;
}

// A time of day's text with at most three fraction digits, padded to the three of
// TIMESTAMP_FMT's milliseconds: "…:07" becomes "…:07.000", "…:07.25" "…:07.250".
QString withMilliseconds(const QString &text)
{
    const int dot = text.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return text + QLatin1String(".000");
    const int missing = 3 - (text.size() - dot - 1);
    return missing == 0 ? text : text + QString(missing, QLatin1Char('0'));
}

// A timestamp that TIMESTAMP_FMT holds exactly travels in it; BC, infinite, beyond year 9999 or
// finer than milliseconds it travels as the text.
QVariant timestampValue(const QString &text)
{
    const int length = startsWithPlainDate(text) ? millisecondTimeLength(text, 11) : 0;
    if (length == 0 || 11 + length != text.size())
        return QVariant(text);
    return QVariant(withMilliseconds(text));
}

// A timestamp with time zone that the driver's date-time holds: an AD date of a four-digit year,
// at most milliseconds, and a zone offset of whole minutes ("+01", "+05:30").
bool isMillisecondTimestampTz(const QString &text)
{
    const int length = startsWithPlainDate(text) ? millisecondTimeLength(text, 11) : 0;
    if (length == 0)
        return false;
    const int zone = 11 + length;
    const int rest = text.size() - zone;
    return (rest == 3 || (rest == 6 && text.at(zone + 3) == QLatin1Char(':')))
        && (text.at(zone) == QLatin1Char('+') || text.at(zone) == QLatin1Char('-'))
        && isDigits(text, zone + 1, 2) && (rest == 3 || isDigits(text, zone + 4, 2));
}

// A time of day travels as "HH:mm:ss.zzz" unless it is 24:00:00 or finer than milliseconds.
QVariant timeValue(const QString &text)
{
    if (millisecondTimeLength(text, 0) != text.size() || text.startsWith(QLatin1String("24")))
        return QVariant(text);
    return QVariant(withMilliseconds(text));
}

} // namespace

ExportValues::ColumnKind ExportValues::textKind(quint32 typeOid)
{
    switch (typeOid) {
    case TYPE_BYTEA:
    case TYPE_DATE:
    case TYPE_TIMETZ:
        return ColumnKind::Text;
    case TYPE_FLOAT4:
    case TYPE_FLOAT8:
        return ColumnKind::Float;
    case TYPE_TIMESTAMP:
        return ColumnKind::Timestamp;
    case TYPE_TIMESTAMPTZ:
        return ColumnKind::TimestampTz;
    case TYPE_TIME:
        return ColumnKind::Time;
    default:
        return ColumnKind::Value;
    }
}

QVariant ExportValues::columnValue(const QVariant &value, ColumnKind kind)
{
    if (value.isNull())
        return jsonNull();
    switch (kind) {
    case ColumnKind::DateTime:
        return QVariant(value.toDateTime().toString(DbManager_NS::TIMESTAMP_FMT));
    case ColumnKind::BigInt:
        return bigIntValue(value);
    case ColumnKind::Numeric:
        return numericValue(value.toString());
    default:
        return value;
    }
}

QVariant ExportValues::textColumnValue(
    const QSqlQuery &query, int column, int textColumn, ColumnKind kind)
{
    const QVariant value = query.value(textColumn);
    if (value.isNull())
        return jsonNull();
    const QString text = value.toString();
    switch (kind) {
    case ColumnKind::Float:
        return floatValue(text);
    case ColumnKind::Timestamp:
        return timestampValue(text);
    case ColumnKind::TimestampTz:
        // The usual form is the instant in this process's local time, as the driver reads it.
        if (isMillisecondTimestampTz(text))
            return columnValue(query.value(column), ColumnKind::DateTime);
        return QVariant(text);
    case ColumnKind::Time:
        return timeValue(text);
    default:
        return QVariant(text);
    }
}

QJsonValue ExportValues::recordValue(const QVariant &value, ColumnKind kind)
{
    if (kind == ColumnKind::Json)
        return QJsonValue(QJsonDocument::fromJson(value.toString().toUtf8()).object());
    return QJsonValue::fromVariant(value);
}
