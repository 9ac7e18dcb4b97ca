/*
 * Builds the two answers of a bulk pull: a JSON list of key ranges, returned whole by build(), and
 * the rows of one range, streamed by stream(). Streamed rows pass from the export's callback
 * through put(), which gathers them in text, to send(), which deflates them if asked and hands
 * them to the writer. begin() has to run before the first put(), as it writes the head and sets up
 * the deflate state that send() relies on. A false from the writer travels back through these
 * calls and stops the export.
 */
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

// Both heads lack the empty line that ends a head, so that each answer can add header lines of its
// own first.
const QByteArray JsonHead
    = QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: application/json; charset=UTF-8\r\n");
const QByteArray CopyHead
    = QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: text/plain; charset=UTF-8\r\n");
// Deflate's fastest level: the text of a range is large and compresses well even so.
const int CompressionLevel = 1;
// Text gathered before it is deflated and written.
const int PieceBytes = 64 * 1024;
const QByteArray EndMarker = QByteArrayLiteral("\\.\n");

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

SyncServerBulkAnswer::~SyncServerBulkAnswer()
{
    // Set only once deflateInit has succeeded, so deflateEnd never gets a state that was not set
    // up.
    if (deflating)
        deflateEnd(&zlib);
}

bool SyncServerBulkAnswer::namesTables() const
{
    return SqlNames::isTableName(request.table()) && SqlNames::isTableName(request.triggerTable());
}

QByteArray SyncServerBulkAnswer::build()
{
    if (!namesTables())
        return emptyAnswer(request);
    return ranges();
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
    // A missing or unreadable number of ranges counts as 1, the whole table in one range.
    const int wanted = request.feedItem(QI_RANGES).toInt(&wantedOk);
    if (!BulkExport(db, SqlNames::foldedName(request.table()))
             .ranges(filter, wantedOk ? wanted : 1, bounds, rows))
        return emptyAnswer(request);
    const QByteArray head = JsonHead + HEADER_CURSOR + ": " + cursors.upto.toLatin1() + "\r\n"
        + HEADER_SITE + ": " + siteName.toUtf8() + "\r\n";
    // JSON numbers are doubles here, which hold a row count exactly up to 2^53.
    const QJsonObject body {
        {QStringLiteral("rows"), double(rows)}, {QStringLiteral("bounds"), bounds}};
    return head + "\r\n" + QJsonDocument(body).toJson(QJsonDocument::Compact);
}

SyncServerBulkAnswer::Streamed SyncServerBulkAnswer::stream(const Write &write)
{
    if (!namesTables())
        return Streamed::Nothing;
    writer = write;
    bool begun = false;
    QStringList columns;
    // The head waits for the first row: the column names are passed on from this call, and an
    // export that fails earlier has written nothing, so the caller can still send another answer.
    const bool copied = BulkExport(db, SqlNames::foldedName(request.table()))
                            .rows(filter, request.feedItem(QI_FROM), request.feedItem(QI_TO),
                                columns, [&](const char *line, int length) {
                                    if (!begun) {
                                        begun = true;
                                        if (!begin(columns))
                                            return false;
                                    }
                                    return put(line, length);
                                });
    if (!copied)
        return begun ? Streamed::Cut : Streamed::Nothing;
    // A range without rows still gets its head, followed by the end marker alone.
    if (!begun && !begin(columns))
        return Streamed::Cut;
    // The marker goes out only after all rows were copied, so a reader can tell a whole answer
    // from a cut one.
    return put(EndMarker.constData(), EndMarker.size()) && send(true) ? Streamed::Whole
                                                                      : Streamed::Cut;
}

// The head goes at once, so that the puller readies its side while the rows are read.
bool SyncServerBulkAnswer::begin(const QStringList &columns)
{
    const QByteArray names
        = QJsonDocument(QJsonArray::fromStringList(columns)).toJson(QJsonDocument::Compact);
    QByteArray head = CopyHead + HEADER_COLUMNS + ": " + names + "\r\n\r\n";
    if (request.compress()) {
        deflating = deflateInit(&zlib, CompressionLevel) == Z_OK;
        if (!deflating)
            return false;
        // The place of qCompress's four-byte length prefix, written plain ahead of the zlib
        // stream.
        head += QByteArray(4, '\0');
    }
    return writer(head);
}

bool SyncServerBulkAnswer::put(const char *line, int length)
{
    text.append(line, length);
    // 65535 gathered bytes stay in text, while 65536 are sent at once.
    return text.size() < PieceBytes || send(false);
}

// The text so far, deflated when asked; deflate holds back what it has not compressed yet.
bool SyncServerBulkAnswer::send(bool last)
{
    if (!deflating) {
        const QByteArray piece = text;
        text.clear();
        // Nothing is left for the last call when the end marker itself filled the piece and put()
        // has already sent it.
        return piece.isEmpty() || writer(piece);
    }
    QByteArray out;
    char buffer[64 * 1024];
    // deflate reads straight from text, which therefore must stay unchanged until the loop has
    // ended.
    zlib.next_in = reinterpret_cast<Bytef *>(text.data());
    zlib.avail_in = uInt(text.size());
    int result = Z_OK;
    // A full buffer may mean that more output is due, so the loop goes round again; the last call
    // also goes on until the stream's trailer is out.
    do {
        zlib.next_out = reinterpret_cast<Bytef *>(buffer);
        zlib.avail_out = sizeof buffer;
        result = deflate(&zlib, last ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR is no failure: it comes when the output before it filled the buffer exactly
        // and nothing more is due.
        if (result == Z_STREAM_ERROR)
            return false;
        out.append(buffer, int(sizeof buffer - zlib.avail_out));
    } while (zlib.avail_out == 0 || (last && result != Z_STREAM_END));
    text.clear();
    // Small input may stay inside deflate and yield no output yet, which counts as success.
    return out.isEmpty() || writer(out);
}
