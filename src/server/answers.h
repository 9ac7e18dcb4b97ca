#ifndef SERVER_ANSWERS_H
#define SERVER_ANSWERS_H

#include <QByteArray>
#include <QString>

#include "protocol/printabletext.h"

// Fixed texts of the sync server's HTTP answers and the methods it knows. No answer carries a
// Content-Length: the end of an answer is the end of the connection.
namespace SyncServer_NS {

inline const QString HTTP_METHOD_GET = QStringLiteral("GET");
inline const QString HTTP_METHOD_POST = QStringLiteral("POST");

inline const QString HTTP_HEADER_JSON
    = QStringLiteral("HTTP/1.0 200 Ok\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n");
// The body is in qCompress form (length prefix and zlib stream), not gzip, whatever the head
// says; the peers read it with qUncompress.
inline const QString HTTP_HEADER_JSON_GZ
    = QStringLiteral("HTTP/1.0 200 Ok\r\nContent-Type: application/json; Content-Encoding: gzip; "
                     "charset=UTF-8\r\n\r\n");
inline const QString HTTP_HEADER
    = QStringLiteral("HTTP/1.0 200 Ok\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
                     "Access-Control-Allow-Origin: http://127.0.0.1\r\n\r\n");
inline const QString HTTP_HEADER_NOT_FOUND = QStringLiteral(
    "HTTP/1.0 404 Not Found Ok\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n");

inline const QString HTML_NOT_FOUND = QStringLiteral(
    "<html>\n<head>\n</head>\n<body>\n<h1>Page not found</h1>\n <p>The page you were trying to "
    "access doesn't exist.</p>\n</body>\n</html>");
// Sent alone, without a status line or head.
inline const QString HTML_NOT_ALLOWED_METHOD_ERROR = QStringLiteral(
    "<html>\n<head>\n</head>\n<body>\n<h1>Method not allowed, this is a minimal server. I only "
    "accept GET and POST</h1>\n</body>\n</html>");

// The answer to a refused request of a peer that signs (and so reads it): a status line and the
// reason in one header line, which the puller logs. Plain peers get the answers above.
inline const QString HTTP_REFUSED
    = QStringLiteral("HTTP/1.0 403 Forbidden\r\nX-Sync-Refused: %1\r\n\r\n");
// That answer for reason, kept to printable ASCII of at most 200 characters: the reason may hold
// a peer's own text (a refused filter), which must not end the header line.
inline QByteArray refusedAnswer(const QString &reason)
{
    return HTTP_REFUSED.arg(QString::fromLatin1(PrintableText::ascii(reason.toLatin1(), 200)))
        .toLatin1();
}

// The answer with one header line more (ending in CR LF), before the empty line that ends its
// head.
inline QByteArray withHeaderLine(QByteArray answer, const QByteArray &line)
{
    const int headEnd = answer.indexOf("\r\n\r\n");
    if (headEnd >= 0)
        answer.insert(headEnd + 2, line);
    return answer;
}

} // namespace SyncServer_NS

#endif // SERVER_ANSWERS_H
