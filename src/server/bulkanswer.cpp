#include "server/bulkanswer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "db/bulkexport.h"
#include "db/feedexport.h"
#include "db/sqlnames.h"
#include "protocol/names.h"
#include "server/request.h"

using namespace Protocol_NS;

namespace {

const QByteArray JsonHead
    = QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: application/json; charset=UTF-8\r\n");
const QByteArray CopyHead
    = QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: text/plain; charset=UTF-8\r\n");
// Deflate's fastest level: the text of a range is large and compresses well even so.
const int CompressionLevel = 1;

} // namespace

bool SyncServerBulkAnswer::isBulkPath(const QString &path)
{
    return path == PATH_RANGES || path == PATH_COPY;
}

SyncServerBulkAnswer::SyncServerBulkAnswer(
    DbManager &db, const SyncServerRequest &request, const QString &filter, const QString &siteName)
    : db(db)
    , request(request)
    , filter(filter)
    , siteName(siteName)
{ }

QByteArray SyncServerBulkAnswer::emptyAnswer(const SyncServerRequest &request)
{
    return (request.path() == PATH_RANGES ? JsonHead : CopyHead) + "\r\n";
}

QByteArray SyncServerBulkAnswer::build()
{
    if (!SqlNames::isTableName(request.table()) || !SqlNames::isTableName(request.triggerTable()))
        return emptyAnswer(request);
    return request.path() == PATH_RANGES ? ranges() : rows();
}

// The snapshot is taken before the bounds are looked for: every range read afterwards holds at
// least what it saw, and the next pass asks for the changes it did not see.
QByteArray SyncServerBulkAnswer::ranges()
{
    FeedExport feed(
        db, SqlNames::foldedName(request.table()), SqlNames::foldedName(request.triggerTable()));
    FeedExport::Cursors cursors {QString(), QString(), QString(), request.feedItem(QI_SKIP_ORIGIN)};
    if (feed.prepare(cursors) != FeedExport::Outcome::Ready)
        return emptyAnswer(request);
    QJsonArray bounds;
    qint64 rows = 0;
    bool wantedOk = false;
    const int wanted = request.feedItem(QI_RANGES).toInt(&wantedOk);
    if (!BulkExport(db, SqlNames::foldedName(request.table()))
             .ranges(filter, wantedOk ? wanted : 1, bounds, rows))
        return emptyAnswer(request);
    const QByteArray head = JsonHead + HEADER_CURSOR + ": " + cursors.upto.toLatin1() + "\r\n"
        + HEADER_SITE + ": " + siteName.toUtf8() + "\r\n";
    const QJsonObject body {
        {QStringLiteral("rows"), double(rows)}, {QStringLiteral("bounds"), bounds}};
    return head + "\r\n" + QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray SyncServerBulkAnswer::rows()
{
    QByteArray text;
    QStringList columns;
    if (!BulkExport(db, SqlNames::foldedName(request.table()))
             .rows(filter, request.feedItem(QI_FROM), request.feedItem(QI_TO), text, columns))
        return emptyAnswer(request);
    const QByteArray names
        = QJsonDocument(QJsonArray::fromStringList(columns)).toJson(QJsonDocument::Compact);
    QByteArray answer = CopyHead + HEADER_COLUMNS + ": " + names + "\r\n\r\n";
    if (request.compress()) {
        answer += qCompress(text, CompressionLevel);
    } else {
        answer += text;
    }
    return answer;
}
