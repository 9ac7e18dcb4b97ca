/*
 * Streams one HTTP answer into the apply worker behind a ticket, with the state member deciding
 * what each event may do. checkHead() judges status and headers and opens the range at the pool;
 * readMore() then passes pieces through inflate(), if compressed, to scan() and forward(). The
 * pool's rangeTaken signal lowers inFlight and resumes reading, which is the flow control.
 * Success, refusal and abort all go through release(), and the closing signal waits for the pool's
 * answer in rangeApplied().
 */
#include "client/bulkrange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include "client/applypool.h"
#include "protocol/names.h"

using namespace Protocol_NS;

namespace {

// Bytes a reply holds beyond what the range has read: the rest stays in the socket.
const int ReplyBufferBytes = 1024 * 1024;
// The longest line taken, far beyond any row of COPY text the page form would carry in one page.
const qint64 MaxLineBytes = 256 * 1024 * 1024;
// The longest header of column names.
const int MaxColumnsHeader = 64 * 1024;

} // namespace

ClientBulkRange::ClientBulkRange(QObject *parent, QNetworkAccessManager *manager,
    ClientApplyPool *pool, quint64 ticket, const QUrl &url, const QSet<QString> &localColumns,
    const QString &origin, const Limits &limits)
    : QObject(parent)
    , manager(manager)
    , pool(pool)
    , ticket(ticket)
    , url(url)
    , localColumns(localColumns)
    , origin(origin)
    , limits(limits)
{
    compressed = QUrlQuery(url).queryItemValue(QI_COMPRESS) == QLatin1String("true");
    // The pool's signals reach every live range, so both slots compare the ticket before acting.
    connect(pool, &ClientApplyPool::rangeTaken, this, &ClientBulkRange::taken);
    connect(pool, &ClientApplyPool::rangeApplied, this, &ClientBulkRange::rangeApplied);
}

ClientBulkRange::~ClientBulkRange()
{
    // If the range was not released yet, this still calls the pool, so the pool must outlive it.
    // After an earlier release it has no further effect there.
    abort();
    if (zlibOpen)
        inflateEnd(&zlib);
}

void ClientBulkRange::start()
{
    QNetworkRequest request(url);
    // Setting this header by hand also turns off Qt's own decompression, so the bytes read are the
    // bytes sent and only inflate() unpacks them.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(limits.transferTimeout);
    reply = manager->get(request);
    reply->setReadBufferSize(ReplyBufferBytes);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ClientBulkRange::checkHead);
    connect(reply, &QNetworkReply::readyRead, this, &ClientBulkRange::readMore);
    connect(reply, &QNetworkReply::finished, this, &ClientBulkRange::replyDone);
    deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, &ClientBulkRange::tooSlow);
    deadline->start(limits.requestDeadline);
}

void ClientBulkRange::abort()
{
    // With the state at Done, a later answer from the pool falls into the default case of
    // rangeApplied() and emits nothing.
    state = State::Done;
    if (deadline)
        deadline->stop();
    dropReply(reply, this);
    release(false);
}

void ClientBulkRange::dropReply(QNetworkReply *&reply, QObject *owner)
{
    if (!reply)
        return;
    QNetworkReply *stopped = reply;
    // The caller's pointer is cleared and its slots are disconnected before abort(), which emits
    // finished synchronously and would otherwise re-enter the owner.
    reply = nullptr;
    stopped->disconnect(owner);
    stopped->abort();
    stopped->deleteLater();
}

// The worker is told once how the range ends; until then it holds a transaction.
void ClientBulkRange::release(bool complete)
{
    // The first call decides the range's fate; abort() or the destructor may follow refuse() or
    // finishStream().
    if (released)
        return;
    released = true;
    pool->endRange(ticket, complete);
}

void ClientBulkRange::checkHead()
{
    if (!reply || state != State::Head)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No status line has arrived yet; a later metaDataChanged or replyDone() comes back here.
    if (status == 0)
        return;
    if (status != 200) {
        refuse(tr("Bulk range answered with status %1").arg(status));
        return;
    }
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        refuse(tr("Refused Content-Encoding %1").arg(QString::fromLatin1(encoding.left(64))));
        return;
    }
    QStringList columns;
    QString problem;
    // A 200 answer without the column header is declined, so its rows go by pages, while a wrong
    // status or encoding above fails the whole pull.
    if (!reply->hasRawHeader(HEADER_COLUMNS)) {
        decline(QStringLiteral("the server did not send the range in bulk"));
        return;
    }
    if (!takeColumns(columns, problem)) {
        decline(problem);
        return;
    }
    // scan() measures every line against this count, so it must be known before any text is read.
    fields = columns.size();
    state = State::Copying;
    if (compressed) {
        zlibOpen = inflateInit(&zlib) == Z_OK;
        if (!zlibOpen) {
            refuse(QStringLiteral("cannot inflate"));
            return;
        }
    }
    // The bounds are passed on without percent-encoding. An item absent from the URL yields an
    // empty string, the open side.
    const QUrlQuery query(url);
    pool->beginRange(ticket, columns, origin, query.queryItemValue(QI_FROM, QUrl::FullyDecoded),
        query.queryItemValue(QI_TO, QUrl::FullyDecoded));
}

bool ClientBulkRange::takeColumns(QStringList &columns, QString &problem) const
{
    const QByteArray header = reply->rawHeader(HEADER_COLUMNS);
    const QJsonDocument doc
        = header.size() <= MaxColumnsHeader ? QJsonDocument::fromJson(header) : QJsonDocument();
    if (!doc.isArray() || doc.array().isEmpty() || doc.array().size() > MaxColumns) {
        problem = QStringLiteral("the range's column list is not a JSON array of names");
        return false;
    }
    for (const QJsonValue &name : doc.array()) {
        const QString text = name.toString();
        // Each name must be a string, exist locally and appear once; the first one that does not
        // sends the range to pages.
        if (!name.isString() || !localColumns.contains(text) || columns.contains(text)) {
            problem = QStringLiteral("the range's column \"%1\" is no column of the local table, "
                                     "or repeated")
                          .arg(text.left(64));
            return false;
        }
        columns << text;
    }
    return true;
}

// Reads while the worker keeps up; the rest waits in the reply and the socket.
void ClientBulkRange::readMore()
{
    // Runs from readyRead, from taken() and from replyDone(). When MaxInFlight stops the loop, the
    // worker's next taken() resumes it, so unread bytes are not stranded even if no further
    // readyRead comes.
    while (reply && state == State::Copying && inFlight < MaxInFlight) {
        const QByteArray bytes = reply->read(ReadPiece);
        if (bytes.isEmpty())
            break;
        received += bytes.size();
        if (received > limits.maxAnswerBytes) {
            refuse(tr("Answer larger than the limit of %1 bytes").arg(limits.maxAnswerBytes));
            return;
        }
        if (compressed ? !inflate(bytes) : !scan(bytes.constData(), bytes.size()))
            return;
    }
    // The network may finish long before the worker catches up, so the stream ends only when the
    // reply's buffer is empty too.
    if (reply && state == State::Copying && replyFinished && reply->bytesAvailable() == 0)
        finishStream();
}

bool ClientBulkRange::inflate(const QByteArray &bytes)
{
    // The prefix may be split between pieces: a first piece of 3 bytes is skipped whole and leaves
    // prefixLeft at 1, then a piece of 10 skips 1 and hands 9 to zlib.
    int skip = qMin(prefixLeft, bytes.size());
    prefixLeft -= skip;
    if (skip == bytes.size())
        return true;
    if (zlibEnded) {
        refuse(QStringLiteral("bytes after the compressed stream"));
        return false;
    }
    char out[64 * 1024];
    zlib.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData() + skip));
    zlib.avail_in = uInt(bytes.size() - skip);
    while (zlib.avail_in > 0 && !zlibEnded) {
        zlib.next_out = reinterpret_cast<Bytef *>(out);
        zlib.avail_out = sizeof out;
        const int result = ::inflate(&zlib, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            refuse(QStringLiteral("corrupt compressed answer"));
            return false;
        }
        zlibEnded = result == Z_STREAM_END;
        const int produced = int(sizeof out - zlib.avail_out);
        inflated += produced;
        // Checked apart from the received bytes and before scanning, since a small compressed
        // answer can expand enormously.
        if (inflated > limits.maxAnswerBytes) {
            refuse(
                tr("Inflated answer larger than the limit of %1 bytes").arg(limits.maxAnswerBytes));
            return false;
        }
        if (!scan(out, produced))
            return false;
    }
    // Catches trailing bytes in the same piece as the stream's end; the zlibEnded test above
    // catches them in later pieces.
    if (zlibEnded && zlib.avail_in > 0) {
        refuse(QStringLiteral("bytes after the compressed stream"));
        return false;
    }
    return true;
}

// Counts the fields of every line, finds the end marker "\." (held back, when a piece ends
// within it, until the next piece shows whether it ends the line) and forwards all but the
// marker.
bool ClientBulkRange::scan(const char *data, int length)
{
    if (length == 0)
        return true;
    if (markerSeen) {
        refuse(QStringLiteral("bytes after the end marker"));
        return false;
    }
    QByteArray joined;
    if (!heldBack.isEmpty()) {
        // The held bytes are rescanned with the new piece. They are only a backslash and perhaps a
        // dot, so no separator is counted twice. joined must live until the return, because data
        // points into it.
        joined = heldBack + QByteArray::fromRawData(data, length);
        heldBack.clear();
        data = joined.constData();
        length = joined.size();
    }
    // -1 means the current line began in an earlier piece and so cannot be the end marker.
    int lineStart = atLineStart ? 0 : -1;
    for (int i = 0; i < length; ++i) {
        const char c = data[i];
        // COPY text escapes tabs and newlines inside values, so a raw tab separates fields and a
        // raw newline ends a row.
        if (c == '\t') {
            ++separators;
            continue;
        }
        if (c != '\n')
            continue;
        if (lineStart >= 0 && i - lineStart == 2 && data[lineStart] == '\\'
            && data[lineStart + 1] == '.') {
            forward(data, lineStart);
            markerSeen = true;
            atLineStart = true;
            separators = 0;
            if (i + 1 < length) {
                refuse(QStringLiteral("bytes after the end marker"));
                return false;
            }
            return true;
        }
        const int lineBytes = lineStart >= 0 ? i - lineStart : MaxLineBytes;
        // Three columns need exactly two tabs. With one column no tab is allowed, and an empty
        // line counts as a row with one empty field.
        if (separators != fields - 1 || (lineStart >= 0 && lineBytes > MaxLineBytes)) {
            refuse(QStringLiteral("malformed line %1: %2 fields, not %3")
                       .arg(rows + 1)
                       .arg(separators + 1)
                       .arg(fields));
            return false;
        }
        ++rows;
        separators = 0;
        lineStart = i + 1;
    }
    // The length of the unfinished last line: 0 if the piece ended on a newline, -1 if the line
    // began before this piece.
    const int rest = lineStart >= 0 ? length - lineStart : -1;
    const bool markerStart = rest > 0 && rest <= 2 && data[lineStart] == '\\'
        && (rest == 1 || data[lineStart + 1] == '.');
    // A piece "1\t2\n\." forwards the first 4 bytes and holds "\."; a following "\n" completes the
    // marker. If only "\" is held and "N\t5\n" follows, the joined line is an ordinary row whose
    // first field is null.
    if (markerStart) {
        forward(data, lineStart);
        heldBack = QByteArray(data + lineStart, rest);
        atLineStart = true;
    } else {
        forward(data, length);
        atLineStart = rest == 0;
    }
    return true;
}

void ClientBulkRange::forward(const char *data, int length)
{
    if (length <= 0)
        return;
    inFlight += length;
    // The bytes are copied because data may point into inflate()'s stack buffer or scan()'s joined
    // array, both gone after the call.
    pool->rangeText(ticket, QByteArray(data, length));
}

void ClientBulkRange::replyDone()
{
    if (!reply)
        return;
    replyFinished = true;
    // Gives the headers a last chance to be judged. If checkHead() refuses or declines, the state
    // has left Head and reply is null, so neither branch below touches it.
    if (state == State::Head && reply->error() == QNetworkReply::NoError)
        checkHead();
    if (state == State::Head) {
        refuse(reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                        : QStringLiteral("no answer"));
        return;
    }
    if (state != State::Copying)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        refuse(reply->errorString());
        return;
    }
    // Takes what is still buffered; readMore() calls finishStream() now or after a later taken().
    readMore();
}

void ClientBulkRange::finishStream()
{
    // A connection can close normally in mid-answer, so completeness rests on the marker, with no
    // partial line left and the zlib stream closed where one is used.
    if (!markerSeen || !heldBack.isEmpty() || separators != 0 || !atLineStart
        || (compressed && !zlibEnded)) {
        refuse(QStringLiteral("the range ended before its end marker"));
        return;
    }
    // Set before release(), because rangeApplied() chooses its signal by this state. The deadline
    // covers only the transfer, not the worker's final step.
    state = State::Ending;
    deadline->stop();
    release(true);
}

void ClientBulkRange::taken(quint64 from, int bytes)
{
    if (from != ticket)
        return;
    inFlight -= bytes;
    readMore();
}

void ClientBulkRange::rangeApplied(quint64 from, bool ok, const QString &problem)
{
    if (from != ticket)
        return;
    // The state is Done before any signal goes out, so a handler that calls abort(), or a second
    // report, cannot produce another one.
    const State ended = state;
    state = State::Done;
    switch (ended) {
    case State::Ending:
        // A complete stream that the worker could not apply goes to pages; only a refused stream
        // fails the pull.
        if (ok)
            emit applied(rows);
        else
            emit fallBack(problem);
        return;
    case State::Refused:
        emit failed(outcome);
        return;
    case State::Declined:
        emit fallBack(outcome);
        return;
    default:
        return;
    }
}

void ClientBulkRange::tooSlow()
{
    // The clock runs from start(), so time in which a slow worker held back the reading counts as
    // well.
    refuse(tr("No complete answer within %1 s").arg(limits.requestDeadline / 1000));
}

// The stream is given up and the range rolled back; the failure is told once the worker has
// rolled it back.
void ClientBulkRange::refuse(const QString &error)
{
    // The first reason is kept. In Ending the worker has already been told the range is complete,
    // so it can no longer be refused.
    if (state == State::Refused || state == State::Declined || state == State::Done
        || state == State::Ending)
        return;
    state = State::Refused;
    outcome = error;
    deadline->stop();
    dropReply(reply, this);
    release(false);
}

void ClientBulkRange::decline(const QString &problem)
{
    // Uses the same teardown as a refusal; the changed state makes rangeApplied() emit fallBack
    // instead of failed.
    refuse(problem);
    state = State::Declined;
}
