/*
 * Parses one request head and answers questions about it. headLength finds where the head ends;
 * the constructor then reads the request line and, only if that gives a target, the header lines
 * and the URL. The query accessors read the items parsed there and supply defaults for absent or
 * unreadable values. withContinuation goes the other way, writing a new request line from the raw
 * target and parsing that.
 */
#include "server/request.h"

#include <QVector>

#include "protocol/names.h"
#include "protocol/requestsigner.h"

using namespace Protocol_NS;

int SyncServerRequest::headLength(const QByteArray &data, int scanned)
{
    // An empty line at the very start has no line feed before it, so the search below would miss
    // it.
    if (data.startsWith("\r\n"))
        return 2;
    // The bare CR LF line that ends a head begins right after a line feed.
    const int from = qMax(0, scanned - 2);
    // Up to two of the three bytes sought may lie in the part already searched. With "GET /
    // HTTP/1.0" and two CR LF, the match is at 15 and the length 18; a call with scanned 17 starts
    // at 15 and still finds it.
    const int at = data.indexOf("\n\r\n", from);
    return at < 0 ? 0 : at + 3;
}

SyncServerRequest::SyncServerRequest(const QByteArray &head)
{
    const char *const begin = head.constData();
    const char *const end = begin + head.size();
    QString text;
    if (!head.contains('\0')) {
        text = QString::fromUtf8(head);
    } else {
        // A line with a NUL byte ends there, without its line end, so the next line joins it.
        for (const char *line = begin; line < end;) {
            const char *next = static_cast<const char *>(memchr(line, '\n', end - line));
            next = next ? next + 1 : end;
            const char *nul = static_cast<const char *>(memchr(line, '\0', next - line));
            text += QString::fromUtf8(line, int((nul ? nul : next) - line));
            line = next;
        }
    }
    // This must come first, as isValid() tests the target it sets. An invalid request keeps its
    // headers, URL and query empty.
    parseRequestLine(text);
    if (!isValid())
        return;
    parseHeaderLines(text);
    url = QUrl(requestTarget, QUrl::TolerantMode);
    query.setQuery(url.query(QUrl::PrettyDecoded));
}

// The request line is the first non-empty piece between runs of CR and LF; method and target
// are its first two pieces between runs of spaces.
void SyncServerRequest::parseRequestLine(const QString &text)
{
    const QChar *p = text.constData();
    const QChar *const end = p + text.size();
    auto isLineEnd = [](QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n'); };
    while (p < end && isLineEnd(*p))
        ++p;
    const QChar *lineEnd = p;
    while (lineEnd < end && !isLineEnd(*lineEnd))
        ++lineEnd;

    QString *pieces[] = {&requestMethod, &requestTarget};
    // "GET /a?x=1 HTTP/1.0" gives "GET" and "/a?x=1"; the version is not read. A line of one piece
    // leaves the target empty, hence the request invalid.
    for (QString *piece : pieces) {
        while (p < lineEnd && *p == QLatin1Char(' '))
            ++p;
        const QChar *pieceEnd = p;
        while (pieceEnd < lineEnd && *pieceEnd != QLatin1Char(' '))
            ++pieceEnd;
        *piece = QString(p, int(pieceEnd - p));
        p = pieceEnd;
    }
}

QString SyncServerRequest::path() const
{
    return url.path(QUrl::FullyDecoded);
}

QString SyncServerRequest::table() const
{
    return query.queryItemValue(QI_TABLE, QUrl::PrettyDecoded);
}

QString SyncServerRequest::triggerTable() const
{
    return query.hasQueryItem(QI_TRIG_TABLE)
        ? query.queryItemValue(QI_TRIG_TABLE, QUrl::PrettyDecoded)
        : table();
}

QDateTime SyncServerRequest::since() const
{
    if (!query.hasQueryItem(QI_TIMESTAMP))
        return QDateTime();
    bool ok = false;
    const qulonglong msecs
        = query.queryItemValue(QI_TIMESTAMP, QUrl::PrettyDecoded).toULongLong(&ok);
    return QDateTime::fromMSecsSinceEpoch(ok ? qint64(msecs) : 0);
}

QString SyncServerRequest::filter() const
{
    return query.queryItemValue(QI_FILTER, QUrl::FullyDecoded);
}

long SyncServerRequest::offset() const
{
    bool ok = false;
    const long value = query.queryItemValue(QI_OFFSET, QUrl::PrettyDecoded).toLong(&ok);
    return ok ? value : 0;
}

bool SyncServerRequest::compress() const
{
    // Only the exact lower-case word counts: "TRUE" or "1" gives false.
    return query.queryItemValue(QI_COMPRESS, QUrl::PrettyDecoded) == QLatin1String("true");
}

QString SyncServerRequest::after() const
{
    return query.queryItemValue(QI_AFTER, QUrl::FullyDecoded);
}

bool SyncServerRequest::wantsFeed() const
{
    return query.hasQueryItem(QI_CURSOR);
}

QString SyncServerRequest::feedItem(const QString &name) const
{
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

int SyncServerRequest::waitSeconds() const
{
    bool ok = false;
    const int seconds = query.queryItemValue(QI_WAIT).toInt(&ok);
    // The cap applies only to a value that fits an int: 3000000000 fails to convert and gives 0,
    // not the cap.
    return ok && seconds > 0 ? qMin(seconds, MaxWaitSeconds) : 0;
}

// Lines are split at LF, with one CR before it dropped; the first non-empty line is the request
// line and the head ends at the first empty line after it.
void SyncServerRequest::parseHeaderLines(const QString &text)
{
    const QVector<QStringRef> lines = text.splitRef(QLatin1Char('\n'));
    int i = 0;
    auto lineAt = [&lines](int index) {
        QStringRef line = lines.at(index);
        return line.endsWith(QLatin1Char('\r')) ? line.chopped(1) : line;
    };
    while (i < lines.size() && lineAt(i).trimmed().isEmpty())
        ++i;
    // The first step passes the request line. The bound counts headers kept, so skipped lines do
    // not use it up.
    for (++i; i < lines.size() && headers.size() < maxHeaderLines; ++i) {
        const QStringRef line = lineAt(i);
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        // Only the first colon separates: "Host: a:80" is kept as "host" with the value "a:80".
        // headerValues relies on the lowered name.
        headers.append(qMakePair(line.left(colon).trimmed().toString().toLower(),
            line.mid(colon + 1).trimmed().toString()));
    }
}

QStringList SyncServerRequest::headerValues(const QString &name) const
{
    const QString key = name.toLower();
    QStringList values;
    for (const auto &header : headers) {
        if (header.first == key)
            values << header.second;
    }
    return values;
}

QString SyncServerRequest::rawPath() const
{
    const int mark = requestTarget.indexOf(QLatin1Char('?'));
    return mark < 0 ? requestTarget : requestTarget.left(mark);
}

QString SyncServerRequest::rawQuery() const
{
    const int mark = requestTarget.indexOf(QLatin1Char('?'));
    return mark < 0 ? QString() : requestTarget.mid(mark + 1);
}

// The items kept stay encoded and ordered as they were sent, because the raw query is split rather
// than the parsed one. The two new items go last.
SyncServerRequest SyncServerRequest::withContinuation(
    long newOffset, const QString &continuation) const
{
    QStringList items;
    const QStringList rawItems = rawQuery().split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &item : rawItems) {
        const QString name = item.section(QLatin1Char('='), 0, 0);
        if (name != QI_OFFSET && name != QI_AFTER)
            items << item;
    }
    items << QI_OFFSET + QLatin1Char('=') + QString::number(newOffset);
    // Encoding keeps the continuation a single item: "a&b" travels as "a%26b", and after() decodes
    // it again.
    items << QI_AFTER + QLatin1Char('=')
            + QString::fromLatin1(QUrl::toPercentEncoding(continuation));
    // arg() with several strings fills the markers in one pass, so a "%20" inside the path or the
    // items is not taken for a marker, as it could be with chained calls.
    const QString line = QStringLiteral("%1 %2?%3 HTTP/1.0\r\n\r\n")
                             .arg(requestMethod, rawPath(), items.join(QLatin1Char('&')));
    return SyncServerRequest(line.toUtf8());
}

bool SyncServerRequest::isSigned() const
{
    // Presence is the test: a header with an empty value counts too, and no signature is checked
    // here.
    return !headerValues(RequestSigner::PeerHeader).isEmpty();
}
