/*
 * Turns the text of a page continuation into the sort-key values that a query binds, and a sort
 * key back into such text. The constructor parses the JSON object and has readMember store each
 * member as text; the first problem found is kept as the reason and ends the reading. valuesFor
 * then hands the texts out in the order of the key columns. It does not look at the reason, and
 * members read before a refusal stay stored, so isValid() has to be asked first.
 */
#include "db/pagecontinuation.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QUrl>
#include <cmath>

namespace {

// A number in the text the export wrote it in: integers up to 2^53 in plain decimal (larger ones
// travel as strings), others in the shortest form that gives the same double.
QString numberText(double number)
{
    // The 'g' form may choose an exponent, which a cast to an integer type would not read; 'f'
    // without decimals writes 42.0 as 42.
    if (std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0)
        return QString::number(number, 'f', 0);
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

QString quoted(const QString &name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

} // namespace

PageContinuation::PageContinuation(const QString &text)
{
    if (text.isEmpty())
        return;
    // Cleared before the checks, so that a refused text is neither empty nor valid and is not
    // mistaken for no continuation.
    empty = false;
    if (text.size() > MaxLength) {
        reason = QStringLiteral("longer than %1 characters").arg(MaxLength);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (doc.isNull()) {
        reason = QStringLiteral("not JSON: %1 at offset %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return;
    }
    if (!doc.isObject()) {
        reason = QStringLiteral("not a JSON object");
        return;
    }
    const QJsonObject object = doc.object();
    if (object.isEmpty()) {
        reason = QStringLiteral("an empty object");
        return;
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!readMember(it.key(), it.value()))
            return;
    }
}

bool PageContinuation::readMember(const QString &name, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        members.insert(name, value.toString());
        return true;
    case QJsonValue::Double:
        members.insert(name, numberText(value.toDouble()));
        return true;
    case QJsonValue::Bool:
        members.insert(name, value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        return true;
    case QJsonValue::Null:
        reason = QStringLiteral("member %1 is null").arg(quoted(name));
        break;
    default:
        reason = QStringLiteral("member %1 is not a string, number or boolean").arg(quoted(name));
        break;
    }
    return false;
}

bool PageContinuation::valuesFor(
    const QStringList &columns, QStringList &values, QString &why) const
{
    // Names that are no column are refused here and missing ones in the loop below; together the
    // two checks make the names match exactly. The order of the result is that of columns, not of
    // the map, which sorts by name.
    const QSet<QString> wanted(columns.begin(), columns.end());
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        if (!wanted.contains(it.key())) {
            why = QStringLiteral("member %1 is not a sort-key column").arg(quoted(it.key()));
            return false;
        }
    }
    values.clear();
    for (const QString &column : columns) {
        const auto it = members.constFind(column);
        if (it == members.constEnd()) {
            why = QStringLiteral("member %1 is missing").arg(quoted(column));
            return false;
        }
        values << it.value();
    }
    return true;
}

QString PageContinuation::queryValue(const QJsonObject &sortKey)
{
    // {"id":5} becomes %7B%22id%22%3A5%7D. Percent-encoding leaves only ASCII, so fromLatin1 loses
    // nothing.
    return QString::fromLatin1(
        QUrl::toPercentEncoding(QJsonDocument(sortKey).toJson(QJsonDocument::Compact)));
}
