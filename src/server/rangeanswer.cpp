/*
 * Turns one range request for a table into JSON, or into a refusal with its reason. build checks
 * the table name, opens a RangeDigest and reads both bounds before it chooses one of three
 * answers. digestAnswer and hashesAnswer put their lists under the same head, while rowsAnswer
 * leaves the writing to TableExport. Each failure ends in refuse, which logs it, keeps the reason
 * and returns false.
 */
#include "server/rangeanswer.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "db/dbmanager.h"
#include "db/sqlnames.h"
#include "db/tableexport.h"
#include "protocol/names.h"
#include "protocol/printabletext.h"
#include "server/request.h"

using namespace Protocol_NS;

namespace {

// Long enough for a database's message, short of a peer's bound.
const int LoggedReasonLength = 300;

} // namespace

// db and request are kept as references and must outlive this object; the strings are copied.
SyncServerRangeAnswer::SyncServerRangeAnswer(DbManager &db, const SyncServerRequest &request,
    const QString &filter, const QString &servedFilter, const QString &siteName)
    : db(db)
    , request(request)
    , filter(filter)
    , servedFilter(servedFilter)
    , siteName(siteName)
{ }

bool SyncServerRangeAnswer::build(QByteArray &json)
{
    json.clear();
    // The check comes before the name reaches the database classes, which get it folded.
    if (!SqlNames::isTableName(request.table()))
        return refuse(QStringLiteral("not a table name"));
    RangeDigest digest(db, SqlNames::foldedName(request.table()), filter);
    if (!digest.open())
        return refuse(digest.error());
    RangeDigest::Range range;
    QString reason;
    if (!digest.readBound(request.item(QI_FROM), range.from, reason))
        return refuse(QStringLiteral("from: ") + reason);
    if (!digest.readBound(request.item(QI_TO), range.to, reason))
        return refuse(QStringLiteral("to: ") + reason);
    // The path decides first, so for PATH_RANGE_ROWS the hashes and parts items are not looked at.
    // On another path only the exact text "true" asks for hashes; "1" or "TRUE" gets digests.
    if (request.path() == PATH_RANGE_ROWS)
        return rowsAnswer(digest, range, json);
    if (request.item(QI_HASHES) == QLatin1String("true"))
        return hashesAnswer(digest, range, json);
    return digestAnswer(digest, range, json);
}

// The table name and the reason may hold the peer's text (a bound's member or value): both are
// logged printable and bounded, so that a peer can neither forge log lines nor flood the log.
bool SyncServerRangeAnswer::refuse(const QString &reason)
{
    // refusal() gives the reason uncut; only the log line is shortened. The false returned below
    // lets callers end with "return refuse(...)".
    why = reason;
    qWarning().noquote() << QStringLiteral("Range request for table \"%1\" rejected: %2")
                                .arg(QString::fromLatin1(
                                         PrintableText::ascii(request.table().toUtf8(), 128)),
                                    QString::fromLatin1(
                                        PrintableText::ascii(reason.toUtf8(), LoggedReasonLength)));
    return false;
}

// Empty text gives DefaultRangeParts. "abc" fails in toInt and "0" fails the lower bound; parts
// must not be used then, and digestAnswer refuses before it would be.
bool SyncServerRangeAnswer::readParts(int &parts)
{
    const QString text = request.item(QI_PARTS);
    parts = DefaultRangeParts;
    if (text.isEmpty())
        return true;
    bool ok = false;
    parts = text.toInt(&ok);
    return ok && parts >= 1 && parts <= MaxRangeParts;
}

// The filter told here is the served one, not the combined condition that the digest was opened
// with.
QJsonObject SyncServerRangeAnswer::head(const RangeDigest &digest) const
{
    return QJsonObject {{QStringLiteral("site"), siteName},
        {QStringLiteral("columns"), QJsonArray::fromStringList(digest.columns())},
        {QStringLiteral("key"), QJsonArray::fromStringList(digest.keyColumns())},
        {QStringLiteral("filter"), servedFilter}};
}

bool SyncServerRangeAnswer::digestAnswer(
    RangeDigest &digest, const RangeDigest::Range &range, QByteArray &json)
{
    int count = 0;
    if (!readParts(count))
        return refuse(
            QStringLiteral("parts must be a whole number from 1 to %1").arg(MaxRangeParts));
    QVector<RangeDigest::Part> parts;
    if (!digest.split(range, count, parts))
        return refuse(digest.error());
    QJsonArray list;
    qint64 rows = 0;
    // A part without an upper key gets a null "to", the others their upper key as an object. The
    // total adds up the parts: 400, 400 and 150 rows give 950.
    for (const RangeDigest::Part &part : qAsConst(parts)) {
        list.append(
            QJsonObject {{QStringLiteral("to"),
                             part.upto.isEmpty() ? QJsonValue() : digest.boundObject(part.upto)},
                {QStringLiteral("rows"), part.rows}, {QStringLiteral("digest"), part.digest}});
        rows += part.rows;
    }
    QJsonObject answer = head(digest);
    answer.insert(QStringLiteral("rows"), rows);
    answer.insert(QStringLiteral("parts"), list);
    json = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    return true;
}

// One more than a leaf holds tells the peer that the range is larger.
bool SyncServerRangeAnswer::hashesAnswer(
    RangeDigest &digest, const RangeDigest::Range &range, QByteArray &json)
{
    QVector<RangeDigest::RowHash> rows;
    if (!digest.rowHashes(range, RangeLeafRows + 1, rows))
        return refuse(digest.error());
    // With a leaf of 100 rows, 101 are asked for: if all come, 100 are listed and more is true;
    // exactly 100 leave it false.
    const bool more = rows.size() > RangeLeafRows;
    QJsonArray list;
    for (int i = 0; i < rows.size() && i < RangeLeafRows; ++i) {
        // Each row is one flat array, the key's values and then the hash, so a key of two columns
        // gives three elements.
        QJsonArray entry = QJsonArray::fromStringList(rows.at(i).key);
        entry.append(rows.at(i).hash);
        list.append(entry);
    }
    QJsonObject answer = head(digest);
    answer.insert(QStringLiteral("hashes"), list);
    answer.insert(QStringLiteral("more"), more);
    json = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    return true;
}

// The rows as a page of changed rows holds them, so that the peer applies them as it applies
// pages.
bool SyncServerRangeAnswer::rowsAnswer(
    RangeDigest &digest, const RangeDigest::Range &range, QByteArray &json)
{
    // keySource fills values to go with the text it returns, so both must be handed on together.
    QVariantList values;
    const QString keys = digest.keySource(range, RangeLeafRows, values);
    if (!TableExport(db).keyedRows(
            json, SqlNames::foldedName(request.table()), filter, keys, values)) {
        // Whatever was written before the failure is discarded, since build promises an empty json
        // with false.
        json.clear();
        return refuse(QStringLiteral("the rows could not be read"));
    }
    return true;
}
