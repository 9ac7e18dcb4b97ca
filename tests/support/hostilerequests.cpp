/*
 * Pairs broken, oversized or odd HTTP request heads with the start of the answer each one draws.
 * The expected starts are taken from the server's own HTTP_HEADER constants, so they follow a
 * change made there. Most requests go through get(), while heads whose framing or bytes must be
 * exact are spelled out raw.
 */
#include "hostilerequests.h"

#include <QRandomGenerator>

#include "server/answers.h"

using namespace SyncServer_NS;

namespace {

// The target must already be percent-encoded. With a single arg() call, escapes in it such as %00
// reach the request unchanged.
QByteArray get(const QString &target)
{
    return QStringLiteral("GET %1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n")
        .arg(target)
        .toUtf8();
}

} // namespace

QList<HostileRequests::Request> HostileRequests::list(const QString &table)
{
    const QByteArray json = HTTP_HEADER_JSON.toUtf8();
    const QByteArray notFound = HTTP_HEADER_NOT_FOUND.toUtf8();
    const QByteArray none;
    const QString data = QStringLiteral("/GetTableData?table=") + table;
    QByteArray binary(8192, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (char &c : binary)
        c = char(random.bounded(256));
    // The items &a0=b to &a2999=b follow table and offset, which makes 3002 items in one query.
    QString many = data + QStringLiteral("&offset=1199");
    for (int i = 0; i < 3000; ++i)
        many += QStringLiteral("&a%1=b").arg(i);

    // The length 22 carries the literal past its NUL, where a plain C string would end. In the
    // binary case both replacements keep the 8192 bytes and remove every CRLF, so the blank line
    // comes only at the end; the fixed seed repeats the same bytes in each run. In the trigger
    // table case arg() fills the lowest marker, %1, twice and leaves %3B and %20 as escapes.
    return {
        {"huge request line", "GET /" + QByteArray(300000, 'a') + " HTTP/1.0\r\n\r\n", none},
        {"huge table name within the limit",
            get(QStringLiteral("/GetTableData?table=") + QString(60000, QLatin1Char('t'))), json},
        {"binary", binary.replace("\n\r\n", "xxx").replace("\r\n", "xx") + "\r\n\r\n", none},
        {"NUL bytes only", QByteArray(100, '\0') + "\r\n\r\n", none},
        {"NUL in every item", get(data + "%00&ttable=%00&filter=%00&offset=%00&timestamp=%00"),
            json},
        {"NUL before the blank line", QByteArray("GET /x HTTP/1.0\r\n\0\r\n\r\n", 22), notFound},
        {"no target", "GET  \r\nHost: a\r\n\r\n", none},
        {"blank lines only", "\r\n\r\n\r\n", none},
        {"absurd offset", get(data + "&offset=9223372036854775807"), json},
        {"offset overflow", get(data + "&offset=99999999999999999999999999&compress=true"),
            HTTP_HEADER_JSON_GZ.toUtf8()},
        {"largest timestamp", get(data + "&timestamp=18446744073709551615"), json},
        {"timestamp far future", get(data + "&timestamp=9223372036854775807"), json},
        {"negative timestamp",
            get(QStringLiteral("/GetDeletedData?table=%1&timestamp=-99999999").arg(table)), json},
        {"encoded delimiters in the table", get(data + "%26ttable%3Dx%3D%25"), json},
        {"broken escapes", get("/GetTableData?table=%zz%&filter=%%%25%2"), json},
        {"overlong and invalid UTF-8", get("/GetTableData?table=%C0%AF%ED%A0%80&filter=%FF%FE"),
            json},
        {"raw invalid UTF-8",
            "GET /GetTable\xff\xfe"
            "Data?table=\xc0\xaf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            notFound},
        {"SQL in the trigger table",
            get(data + QStringLiteral("&ttable=%1%3B%20DROP%20TABLE%20%1").arg(table)), json},
        {"many items", get(many), json},
        {"userinfo and IPv6 host",
            get(QStringLiteral("http://u:p@[::1]:80") + data + QStringLiteral("&offset=1199")),
            json},
        {"broken host", get(QStringLiteral("http://[::1") + data + QStringLiteral("&offset=1199")),
            json},
    };
}
