/*
 * Checks SyncServerRequest on plain byte arrays: where a head ends, how its request line splits,
 * and what its query items decode to. Each _data function fills a table whose rows Qt Test feeds
 * to the test of the same name, which builds a request from the row and compares the accessors
 * with it. Two tests go beyond a table: one resumes the head scan on a growing buffer, the other
 * runs crafted and random heads with no expected answers. The last test goes the other way,
 * encoding a query as a client would and reading it back through the request and PageContinuation.
 * The tests share no state, so they can run in any order or alone.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QtTest>

#include "db/pagecontinuation.h"
#include "protocol/names.h"
#include "server/request.h"

// A literal with NUL bytes in it, to its end.
template<int N>
static QByteArray withNul(const char (&text)[N])
{
    // N counts the terminating NUL that the compiler adds, hence N - 1. The explicit size keeps
    // embedded NULs; without it QByteArray would stop at the first one, and a literal starting
    // with "\0" would come out empty.
    return QByteArray(text, N - 1);
}

// Parsing of a request head and decoding of its query, without sockets.
class tst_SyncServerRequest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a test with its rows by the "_data" suffix, so the two slots of a pair have to
    // be renamed together.
    void headLength_data();
    void headLength();
    void headLengthResumes();
    void requestLine_data();
    void requestLine();
    void queryItems_data();
    void queryItems();
    void since_data();
    void since();
    void hostileHeads();
    void continuationRoundTrip_data();
    void continuationRoundTrip();
};

// The length counts the bytes up to and including the blank line; 0 means that no head has ended
// yet.
void tst_SyncServerRequest::headLength_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("length");

    // 14 bytes of request line, 2 for its line end and 2 for the blank line make 18.
    QTest::newRow("request line only") << QByteArray("GET / HTTP/1.0\r\n\r\n") << 18;
    // 14 + 2, then 7 + 2 for the Host line, then 2 make 27; the bytes of the second request are
    // not counted.
    QTest::newRow("with headers and more data")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /second") << 27;
    QTest::newRow("blank line first") << QByteArray("\r\nGET / HTTP/1.0\r\n\r\n") << 2;
    // The blank line itself has to be CR LF. The line before it may end in a bare line feed, as
    // the next row shows: 14 + 1 + 2 = 17.
    QTest::newRow("line feeds only") << QByteArray("GET / HTTP/1.0\n\n") << 0;
    QTest::newRow("line feed line before the blank line")
        << QByteArray("GET / HTTP/1.0\n\r\n") << 17;
    QTest::newRow("bare carriage returns") << QByteArray("GET / HTTP/1.0\r\r\r\r") << 0;
    QTest::newRow("incomplete") << QByteArray("GET / HTTP/1.0\r\nHost: x\r\n") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("carriage return before the line feed") << QByteArray("GET /\r\r\n\r\n") << 10;
}

void tst_SyncServerRequest::headLength()
{
    QFETCH(QByteArray, data);
    QFETCH(int, length);
    QCOMPARE(SyncServerRequest::headLength(data), length);
}

// Fed a byte or a few at a time, resuming where the last call stopped, the result is the same.
void tst_SyncServerRequest::headLengthResumes()
{
    const QByteArray request(
        "GET /GetTableData?table=a HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\nrest");
    // The blank line's sequence starts at byte 56 here, so 60 is expected for every step size.
    const int expected = request.indexOf("\r\n\r\n") + 4;
    for (int step = 1; step <= 5; ++step) {
        QByteArray data;
        int length = 0;
        // The size check ends the loop when the end is never found; length then stays 0 and the
        // comparison fails instead of the test hanging.
        while (length == 0 && data.size() < request.size()) {
            // Taken before the append, as it stands for the bytes that earlier calls have seen.
            // The end sequence can straddle that position: with steps of 3, one call resumes at 57
            // although the sequence began at 56, so headLength() has to take account of bytes
            // before the resume point.
            const int scanned = data.size();
            data += request.mid(scanned, step);
            length = SyncServerRequest::headLength(data, scanned);
        }
        QCOMPARE(length, expected);
    }
}

// Method and target are expected as they were sent, the path percent-decoded and without query,
// scheme, host and port. An invalid head may still have a method, but its target and path are
// empty.
void tst_SyncServerRequest::requestLine_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");

    // A bare string literal is streamed as a QString, so the heads are wrapped in QByteArray to
    // match the type of their column.
    QTest::newRow("plain") << QByteArray("GET /GetTableData?table=a HTTP/1.0\r\n\r\n") << true
                           << "GET"
                           << "/GetTableData?table=a"
                           << "/GetTableData";
    QTest::newRow("runs of spaces, leading spaces")
        << QByteArray("   GET    /GetDeletedData   HTTP/1.0\r\nHost: a\r\n\r\n") << true << "GET"
        << "/GetDeletedData"
        << "/GetDeletedData";
    // A method and a target are enough for a valid request; a missing version is no error.
    QTest::newRow("no version") << QByteArray("POST /x\r\n\r\n") << true << "POST"
                                << "/x"
                                << "/x";
    QTest::newRow("lower-case method kept")
        << QByteArray("get /x HTTP/1.0\r\n\r\n") << true << "get"
        << "/x"
        << "/x";
    // %54 is T and %44 is D, so the path can be compared with a plain name while the target keeps
    // its escapes.
    QTest::newRow("percent-encoded path")
        << QByteArray("GET /Get%54able%44ata?table=a HTTP/1.0\r\n\r\n") << true << "GET"
        << "/Get%54able%44ata?table=a"
        << "/GetTableData";
    QTest::newRow("absolute target")
        << QByteArray("GET http://example.org:8080/GetTableData?table=a HTTP/1.1\r\n\r\n") << true
        << "GET"
        << "http://example.org:8080/GetTableData?table=a"
        << "/GetTableData";
    // A line that holds nothing but carriage returns counts as empty too, like the second one
    // here.
    QTest::newRow("empty lines before the request line")
        << QByteArray("\n\r\r\nGET /x HTTP/1.0\r\n\r\n") << true << "GET"
        << "/x"
        << "/x";
    // A NUL byte ends its line, and the next line joins the text of the request line.
    QTest::newRow("NUL joins lines")
        << withNul("GET /a\0junk\r\nb HTTP/1.0\r\n\r\n") << true << "GET"
        << "/ab"
        << "/ab";
    // Only spaces separate, so the whole text becomes the method and no target is left.
    QTest::newRow("tab is no separator") << QByteArray("GET\t/x\r\n\r\n") << false << "GET\t/x"
                                         << ""
                                         << "";
    QTest::newRow("method only") << QByteArray("GET\r\n\r\n") << false << "GET"
                                 << ""
                                 << "";
    QTest::newRow("spaces only") << QByteArray("    \r\n\r\n") << false << ""
                                 << ""
                                 << "";
    QTest::newRow("blank line") << QByteArray("\r\n") << false << ""
                                << ""
                                << "";
    // The NUL drops the rest of its line and the blank line after it adds nothing, so even the
    // method is empty.
    QTest::newRow("NUL first") << withNul("\0GET /x HTTP/1.0\r\n\r\n") << false << ""
                               << ""
                               << "";
}

void tst_SyncServerRequest::requestLine()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, valid);
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QString, path);

    const SyncServerRequest request(head);
    QCOMPARE(request.isValid(), valid);
    QCOMPARE(request.method(), method);
    QCOMPARE(request.target(), target);
    QCOMPARE(request.path(), path);
}

void tst_SyncServerRequest::queryItems_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("hasTable");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("triggerTable");
    QTest::addColumn<QString>("filter");
    // The values must be written as long (0L): Qt Test checks the type of each value against its
    // column and does not convert an int.
    QTest::addColumn<long>("offset");
    QTest::addColumn<bool>("compress");

    QTest::newRow("none") << "" << false << ""
                          << ""
                          << "" << 0L << false;
    // An empty table counts as no table, yet the other items are still read.
    QTest::newRow("empty table") << "table=&compress=true" << false << ""
                                 << ""
                                 << "" << 0L << true;
    QTest::newRow("table without value") << "table" << false << ""
                                         << ""
                                         << "" << 0L << false;
    QTest::newRow("all items")
        << "table=items&ttable=items_base&filter=branch%20%3D%203&offset=500&compress=true" << true
        << "items"
        << "items_base"
        << "branch = 3" << 500L << true;
    // An empty or absent ttable falls back to the table's name.
    QTest::newRow("empty trigger table") << "table=items&ttable=" << true << "items"
                                         << ""
                                         << "" << 0L << false;
    QTest::newRow("schema-qualified") << "table=shop.items" << true << "shop.items"
                                      << "shop.items"
                                      << "" << 0L << false;
    // Items are split before they are decoded, so an encoded & or = stays inside the filter's
    // value.
    QTest::newRow("filter fully decoded") << "table=a&filter=x%26y%3Dz%25w" << true << "a"
                                          << "a"
                                          << "x&y=z%w" << 0L << false;
    // A plus is not read as a space, as form encoding would have it; %2B gives a plus as well.
    QTest::newRow("plus stays plus") << "table=a+b&filter=n+1%2B2" << true << "a+b"
                                     << "a+b"
                                     << "n+1+2" << 0L << false;
    QTest::newRow("percent stays encoded outside the filter")
        << "table=a%25b&filter=c%25d" << true << "a%25b"
        << "a%25b"
        << "c%d" << 0L << false;
    QTest::newRow("first of repeated items") << "table=a&table=b&offset=5&offset=7" << true << "a"
                                             << "a"
                                             << "" << 5L << false;
    // The offset is passed on with its sign, not clamped to 0.
    QTest::newRow("negative offset") << "table=a&offset=-20" << true << "a"
                                     << "a"
                                     << "" << -20L << false;
    // Text that is not wholly a number gives 0, not its leading digit 1. A number out of range
    // gives 0 as well, not the nearest limit.
    QTest::newRow("offset not a number") << "table=a&offset=1e3" << true << "a"
                                         << "a"
                                         << "" << 0L << false;
    QTest::newRow("offset out of range") << "table=a&offset=99999999999999999999999" << true << "a"
                                         << "a"
                                         << "" << 0L << false;
    // Only the exact lower-case word "true" turns compression on, compared after decoding: %65 is
    // e.
    QTest::newRow("compress True") << "table=a&compress=True" << true << "a"
                                   << "a"
                                   << "" << 0L << false;
    QTest::newRow("compress 1") << "table=a&compress=1" << true << "a"
                                << "a"
                                << "" << 0L << false;
    QTest::newRow("compress encoded") << "table=a&compress=tru%65" << true << "a"
                                      << "a"
                                      << "" << 0L << true;
    QTest::newRow("encoded key") << "t%61ble=a" << true << "a"
                                 << "a"
                                 << "" << 0L << false;
}

void tst_SyncServerRequest::queryItems()
{
    QFETCH(QString, query);
    QFETCH(bool, hasTable);
    QFETCH(QString, table);
    QFETCH(QString, triggerTable);
    QFETCH(QString, filter);
    QFETCH(long, offset);
    QFETCH(bool, compress);

    // One arg() call replaces only the marker in the template. A second, chained call would take
    // escapes in the query such as %20 for markers and damage the row.
    const SyncServerRequest request(
        QStringLiteral("GET /GetTableData?%1 HTTP/1.0\r\n\r\n").arg(query).toUtf8());
    QVERIFY(request.isValid());
    QCOMPARE(request.hasTable(), hasTable);
    QCOMPARE(request.table(), table);
    QCOMPARE(request.triggerTable(), triggerTable);
    QCOMPARE(request.filter(), filter);
    QCOMPARE(request.offset(), offset);
    QCOMPARE(request.compress(), compress);
}

// An absent timestamp gives an invalid date, while one that is present but unusable gives the
// epoch, so callers can tell the two apart. A negative one also becomes 0, not a time before the
// epoch.
void tst_SyncServerRequest::since_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("msecs");

    QTest::newRow("absent") << "table=a" << false << qint64(0);
    QTest::newRow("milliseconds") << "timestamp=1450706587250" << true << qint64(1450706587250);
    QTest::newRow("empty") << "timestamp=" << true << qint64(0);
    QTest::newRow("not a number") << "timestamp=abc" << true << qint64(0);
    QTest::newRow("negative") << "timestamp=-5" << true << qint64(0);
}

void tst_SyncServerRequest::since()
{
    QFETCH(QString, query);
    QFETCH(bool, valid);
    QFETCH(qint64, msecs);

    const SyncServerRequest request(
        QStringLiteral("GET /GetTableData?%1 HTTP/1.0\r\n\r\n").arg(query).toUtf8());
    const QDateTime since = request.since();
    QCOMPARE(since.isValid(), valid);
    if (valid) {
        QCOMPARE(since.toMSecsSinceEpoch(), msecs);
        // Milliseconds since the epoch are the same in any time zone, so the comparison above
        // would not notice a date in UTC.
        QCOMPARE(since.timeSpec(), Qt::LocalTime);
    }
}

// Random and crafted heads: every accessor answers, nothing crashes.
void tst_SyncServerRequest::hostileHeads()
{
    // Among these are a head without any space, numbers at the limits of 64 bits, broken percent
    // escapes, an unclosed address bracket, a port out of range, a target whose double slash can
    // be read as the start of a host, and invalid UTF-8.
    QList<QByteArray> heads {
        QByteArray(70000, 'A') + "\r\n\r\n",
        "GET /GetTableData?timestamp=18446744073709551615&offset=-9223372036854775808&table=a "
        "HTTP/1.0\r\n\r\n",
        "GET /GetTableData?timestamp=9223372036854775807&table=a HTTP/1.0\r\n\r\n",
        "GET /GetTableData?%%%%&=&&==&table=%zz%&filter=%E4%00%FF%0D%0A HTTP/1.0\r\n\r\n",
        "GET http://[::1/GetTableData?table=a HTTP/1.0\r\n\r\n",
        "GET http://a:99999999/GetTableData?table=a HTTP/1.0\r\n\r\n",
        "GET //GetTableData?table=a HTTP/1.0\r\n\r\n",
        "GET \xff\xfe\xc0\x80/\xed\xa0\x80?table=\xf4\x90\x80\x80 HTTP/1.0\r\n\r\n",
    };
    // The fixed seed gives the same heads on every run, so a failure can be reproduced.
    QRandomGenerator random(20160412);
    for (int i = 0; i < 2000; ++i) {
        // The upper bound is exclusive, giving 1 to 299 bytes. The array may start uninitialized
        // because the loop below writes every byte.
        QByteArray head(int(random.bounded(1, 300)), Qt::Uninitialized);
        const char alphabet[] = "GET /?&=%+tableoffsetcompresstimestamp0123456789\r\n\0\xff";
        // About one byte in four is arbitrary; the others come from the alphabet, so that
        // separators, escapes and item names turn up often. sizeof works because alphabet is an
        // array, not a pointer: it includes the written \0, and the - 1 drops only the terminator.
        for (char &c : head)
            c = random.bounded(4) == 0 ? char(random.bounded(256))
                                       : alphabet[random.bounded(int(sizeof alphabet - 1))];
        heads << head;
    }
    // qAsConst keeps the loop from detaching the list, which is not const.
    for (const QByteArray &head : qAsConst(heads)) {
        SyncServerRequest::headLength(head);
        const SyncServerRequest request(head);
        if (!request.isValid())
            continue;
        request.path();
        request.hasTable();
        request.triggerTable();
        request.since();
        request.filter();
        request.offset();
        request.compress();
    }
}

// The columns list sets the order of the expected values, not the object: QJsonObject sorts its
// keys, so "big" would come before "id" there.
void tst_SyncServerRequest::continuationRoundTrip_data()
{
    QTest::addColumn<QJsonObject>("sortKey");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("values");

    // Holds characters that mean something in a query, a URL or JSON, and one that takes a
    // surrogate pair. The %41 has to arrive as these three characters, not as an A.
    const QString text
        = QStringLiteral("it's \"q\" & a=b+c %41 %% # ? / \\ \u00fc \u20ac \U0001F600 ;,");
    QTest::newRow("text with quotes, delimiters and escapes")
        << QJsonObject {{"modified", "2016-01-01 10:00:00.000"}, {"name", text}}
        << QStringList {"modified", "name"} << QStringList {"2016-01-01 10:00:00.000", text};
    // Numbers come back as text: 1e-7 with a two-digit exponent, 9007199254740992 in full digits
    // without one.
    QTest::newRow("numbers and a boolean")
        << QJsonObject {{"id", 499}, {"price", 12.5}, {"tiny", 1e-7}, {"big", 9007199254740992.0},
               {"neg", -3}, {"flag", true}}
        << QStringList {"id", "price", "tiny", "big", "neg", "flag"}
        << QStringList {"499", "12.5", "1e-07", "9007199254740992", "-3", "true"};
}

// The continuation a puller puts into its request reaches the server's export unchanged.
void tst_SyncServerRequest::continuationRoundTrip()
{
    QFETCH(QJsonObject, sortKey);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, values);

    // QUrlQuery expects values that are already percent-encoded, so the sort key goes through
    // queryValue() first; the other two values hold nothing that needs escaping.
    QUrlQuery query;
    query.addQueryItem(Protocol_NS::QI_TABLE, QStringLiteral("items"));
    query.addQueryItem(Protocol_NS::QI_AFTER, PageContinuation::queryValue(sortKey));
    query.addQueryItem(Protocol_NS::QI_OFFSET, QStringLiteral("500"));
    QUrl url(QStringLiteral("http://127.0.0.1:1234/GetTableData"));
    url.setQuery(query);
    // Leaves the path and query, the form a request line carries. Spaces are encoded as well, so
    // none can split the target.
    const QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);

    const SyncServerRequest request("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The items on both sides of the continuation are checked too: a delimiter leaking out of its
    // value would disturb them.
    QCOMPARE(request.table(), QStringLiteral("items"));
    QCOMPARE(request.offset(), 500L);
    QCOMPARE(
        request.after(), QString::fromUtf8(QJsonDocument(sortKey).toJson(QJsonDocument::Compact)));
    const PageContinuation continuation(request.after());
    // Checked before valuesFor(), so that a parse failure is reported with its own error text.
    QVERIFY2(continuation.isValid(), qPrintable(continuation.error()));
    QStringList got;
    QString why;
    QVERIFY2(continuation.valuesFor(columns, got, why), qPrintable(why));
    QCOMPARE(got, values);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_SyncServerRequest)
#include "tst_syncserverrequest.moc"
