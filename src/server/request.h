#ifndef SERVER_REQUEST_H
#define SERVER_REQUEST_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

// One request head as the sync server reads it: method and target of the request line, the
// target's path, the query items with their defaults, and the header lines. Parsing only, no
// I/O.
class SyncServerRequest
{
public:
    // Length of the head at the start of data, through the first line that is a bare CR LF;
    // 0 while that line has not arrived. Bytes before scanned were searched by an earlier call
    // on a shorter prefix of data and are not searched again.
    static int headLength(const QByteArray &data, int scanned = 0);

    // head: the bytes up to headLength(). Each line counts only up to its first NUL byte and is
    // read as UTF-8.
    explicit SyncServerRequest(const QByteArray &head);

    // False when the head has no request line or the request line no target.
    bool isValid() const { return !requestTarget.isEmpty(); }
    const QString &method() const { return requestMethod; }
    const QString &target() const { return requestTarget; }
    // Fully percent-decoded; empty when the target does not parse as a URL.
    QString path() const;

    // Query items. All but the filter keep encoded delimiters (%26, %3D, %25) encoded; "+" is a
    // plus sign everywhere.
    bool hasTable() const { return !table().isEmpty(); }
    QString table() const;
    // "ttable" when present, even empty; else the table.
    QString triggerTable() const;
    // Invalid without "timestamp"; the epoch when the value is not a number. Local time.
    QDateTime since() const;
    QString filter() const;
    // 0 when absent or not a number.
    long offset() const;
    bool compress() const;
    // The page continuation, fully decoded like the filter; empty when absent.
    QString after() const;
    // True when the request asks for the change feed ("cursor", even empty).
    bool wantsFeed() const;
    // A query item of the feed (Protocol_NS::QI_CURSOR...), fully decoded; empty when absent.
    QString feedItem(const QString &name) const;
    // A query item that travels fully decoded (a range's bounds); empty when absent.
    QString item(const QString &name) const { return feedItem(name); }
    // The seconds the request may wait for a change ("wait"), at most Protocol_NS::MaxWaitSeconds;
    // 0 when absent or not a positive whole number.
    int waitSeconds() const;

    // Header lines after the request line, at most maxHeaderLines of them; a line without a
    // colon is skipped. Names compare without regard to case; values are trimmed.
    static const int maxHeaderLines = 100;
    // Every value of header name, in order.
    QStringList headerValues(const QString &name) const;
    // True when the request names a signing peer (X-Sync-Peer): such a peer is told why a
    // request is refused.
    bool isSigned() const;
    // The target as it stands in the request line: before the first "?", and after it (empty
    // without one).
    QString rawPath() const;
    QString rawQuery() const;

    // The same GET request without its header lines, its offset and continuation replaced by
    // these; continuation as after() returns it.
    SyncServerRequest withContinuation(long newOffset, const QString &continuation) const;

private:
    void parseRequestLine(const QString &text);
    void parseHeaderLines(const QString &text);

    QString requestMethod;
    QString requestTarget;
    QUrl url;
    QUrlQuery query;
    QList<QPair<QString, QString>> headers; // lower-case name, value
};

#endif // SERVER_REQUEST_H
