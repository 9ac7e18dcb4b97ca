/*
 * Checks that a request signed for a peer passes the serving side's check at a fixed time, and
 * that altered, stale or incomplete ones are refused with a given reason. The signature is pinned
 * to a known digest first, then header lookup in a raw head is tested, as the check is handed such
 * a parsed head. Rows of hand-built heads then go through SyncServerAuth::check. Last, a
 * QNetworkRequest signed by RequestSigner is turned into head bytes and checked, which joins both
 * sides.
 */
#include <QNetworkRequest>
#include <QtTest>

#include "protocol/requestsigner.h"
#include "server/auth.h"
#include "server/request.h"

namespace {

// Milliseconds, handed to both signing and checking, so the rows at the window's edge are exact to
// one millisecond whatever the real clock says.
const qint64 now = 1700000000000;
const QByteArray secret = "s3cret-of-b";

// The request head as the HTTP layer would send the signed request for url.
QByteArray headFor(const QNetworkRequest &request)
{
    // Without scheme and authority the path and query remain, still percent-encoded. That is the
    // text the signature has to match.
    const QUrl url = request.url();
    QByteArray head = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
        + " HTTP/1.1\r\nHost: " + url.host().toLatin1() + "\r\n";
    for (const QByteArray &name : request.rawHeaderList())
        head += name + ": " + request.rawHeader(name) + "\r\n";
    return head + "\r\n";
}

// Signs path and query apart: for "/GetTableData?table=items" mark is 13, so the path is the first
// 13 characters and the query starts at 14. The target needs a '?': without one mark is -1 and the
// whole target would serve as both path and query.
QByteArray signedHead(const QString &target, const QByteArray &key, qint64 time,
    const QString &peer = QStringLiteral("siteB"), const QString &signedQuery = QString())
{
    const int mark = target.indexOf('?');
    // Null, not empty, means "sign the query that is sent"; a given signedQuery makes signature
    // and request line disagree on purpose.
    const QString query = signedQuery.isNull() ? target.mid(mark + 1) : signedQuery;
    const QByteArray signature = RequestSigner::signature(
        key, QStringLiteral("GET"), target.left(mark), query, QString::number(time));
    return "GET " + target.toUtf8() + " HTTP/1.0\r\nX-Sync-Peer: " + peer.toUtf8()
        + "\r\nX-Sync-Time: " + QByteArray::number(time) + "\r\nX-Sync-Signature: " + signature
        + "\r\n\r\n";
}

} // namespace

// Signing a request on the pulling side and checking it on the serving side, without sockets.
class tst_RequestSigning : public QObject
{
    Q_OBJECT

private slots:
    void knownSignature();
    void headerLines_data();
    void headerLines();
    void check_data();
    void check();
    void signedRequestVerifies_data();
    void signedRequestVerifies();
    void withoutPeersEverythingPasses();
};

// Computed independently (Python hmac): a change of order, separators or encoding shows here.
void tst_RequestSigning::knownSignature()
{
    QCOMPARE(
        RequestSigner::signature("secret", QStringLiteral("GET"), QStringLiteral("/GetTableData"),
            QStringLiteral("table=items&filter=&compress=true"), QStringLiteral("1700000000000")),
        QByteArray("afbe49d758059757c567e3191880f025818c677d0465a29f8c9a094c7b74e5d4"));
    QVERIFY(RequestSigner::sameSignature("abcd", "abcd"));
    QVERIFY(!RequestSigner::sameSignature("abcd", "abce"));
    // A prefix and an empty string must differ too, which a comparison over the shorter length
    // alone would miss.
    QVERIFY(!RequestSigner::sameSignature("abcd", "abc"));
    QVERIFY(!RequestSigner::sameSignature("abcd", ""));
}

void tst_RequestSigning::headerLines_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QStringList>("values");

    const QByteArray line = "GET /GetTableData?table=a HTTP/1.0\r\n";
    QTest::newRow("exact") << line + "X-Sync-Peer: b\r\n\r\n" << QStringList {"b"};
    QTest::newRow("name in other case, blanks around value") << line
            + "x-sync-PEER:   b c  \r\n\r\n" << QStringList {"b c"};
    QTest::newRow("line feeds only")
        << QByteArray("GET /x HTTP/1.0\nX-Sync-Peer: b\n\n") << QStringList {"b"};
    // Both values come back in order, so a caller can tell a repeated header from a single one.
    QTest::newRow("twice") << line + "X-Sync-Peer: b\r\nX-Sync-Peer: c\r\n\r\n"
                           << QStringList {"b", "c"};
    QTest::newRow("no colon, empty name") << line + "X-Sync-Peer b\r\n: b\r\n\r\n"
                                          << QStringList {};
    QTest::newRow("after the blank line") << line + "\r\nX-Sync-Peer: b\r\n\r\n" << QStringList {};
    QTest::newRow("on the request line") << QByteArray("X-Sync-Peer: b\r\n\r\n") << QStringList {};
    QByteArray many = line;
    // The filler lines use up the whole allowance, so the peer header is the first line past it
    // and is not found.
    for (int i = 0; i < SyncServerRequest::maxHeaderLines; ++i)
        many += "Filler: " + QByteArray::number(i) + "\r\n";
    QTest::newRow("beyond the line limit") << many + "X-Sync-Peer: b\r\n\r\n" << QStringList {};
}

void tst_RequestSigning::headerLines()
{
    QFETCH(QByteArray, head);
    QFETCH(QStringList, values);
    QCOMPARE(SyncServerRequest(head).headerValues(QStringLiteral("X-Sync-Peer")), values);
}

void tst_RequestSigning::check_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QString>("reason");

    const QString target = QStringLiteral("/GetTableData?table=items&filter=branch%20%3D%201");
    const qint64 minute = 60 * 1000;
    QTest::newRow("correct") << signedHead(target, secret, now) << QString();
    QTest::newRow("at the edge of the window")
        << signedHead(target, secret, now - 5 * minute) << QString();
    QTest::newRow("no signature") << QByteArray(
        "GET /GetTableData?table=items HTTP/1.0\r\nHost: a\r\n\r\n")
                                  << "request not signed";
    // The blank line occurs once, at the end, so this adds a second signature header before it.
    // Two values count as no signature, even though the first is right.
    QTest::newRow("signature header twice")
        << signedHead(target, secret, now).replace("\r\n\r\n", "\r\nX-Sync-Signature: 00\r\n\r\n")
        << "request not signed";
    QTest::newRow("wrong secret") << signedHead(target, "other", now) << "signature does not match";
    QTest::newRow("unknown peer") << signedHead(target, secret, now, QStringLiteral("siteX"))
                                  << "unknown peer";
    // The signature is correct for the empty key, yet a peer configured without a secret is
    // treated as unknown.
    QTest::newRow("peer without secret")
        << signedHead(target, QByteArray(), now, QStringLiteral("blank")) << "unknown peer";
    // One millisecond past the five minutes (300000 ms) that the edge row above still allows.
    QTest::newRow("stale") << signedHead(target, secret, now - 5 * minute - 1)
                           << "time stamp too old";
    QTest::newRow("future") << signedHead(target, secret, now + 5 * minute + 1)
                            << "time stamp in the future";
    QTest::newRow("replayed an hour later")
        << signedHead(target, secret, now - 60 * minute) << "time stamp too old";
    // Gives -1700000000000. The signature no longer fits either, so the expected reason shows that
    // the time's form is judged before the signature.
    QTest::newRow("time not a number")
        << signedHead(target, secret, now).replace("X-Sync-Time: 1", "X-Sync-Time: -1")
        << "time stamp not a number";
    // One millisecond stays well inside the window, so only the signature can catch the change.
    QTest::newRow("time changed after signing")
        << signedHead(target, secret, now)
               .replace("X-Sync-Time: 1700000000000", "X-Sync-Time: 1700000000001")
        << "signature does not match";
    QTest::newRow("signature over another query") << signedHead(target, secret, now,
        QStringLiteral("siteB"), QStringLiteral("table=items&filter=branch%20%3D%202"))
                                                  << "signature does not match";
    // Decodes to the same filter as the target's, but the signature covers the encoded text as
    // sent.
    QTest::newRow("query decoded differently") << signedHead(target, secret, now,
        QStringLiteral("siteB"), QStringLiteral("table=items&filter=branch = 1"))
                                               << "signature does not match";
    QByteArray upper = signedHead(target, secret, now);
    // 11 is the length of "Signature: "; the 64 hex digits of the digest follow it.
    const int at = upper.indexOf("Signature: ") + 11;
    upper.replace(at, 64, upper.mid(at, 64).toUpper());
    QTest::newRow("signature in upper case") << upper << "signature does not match";
}

void tst_RequestSigning::check()
{
    QFETCH(QByteArray, head);
    QFETCH(QString, reason);

    const SyncServerAuth auth({{QStringLiteral("siteB"), secret}, {QStringLiteral("siteC"), "c"},
        {QStringLiteral("blank"), QByteArray()}});
    QVERIFY(auth.isRequired());
    const SyncServerRequest request(head);
    const SyncServerAuth::Result result = auth.check(request, now);
    QCOMPARE(result.reason, reason);
    // A result is ok exactly when its reason is empty.
    QCOMPARE(result.ok, reason.isEmpty());
    QVERIFY(!result.reason.contains(QString::fromLatin1(secret)));
}

void tst_RequestSigning::signedRequestVerifies_data()
{
    QTest::addColumn<QString>("filter");

    QTest::newRow("empty filter") << QString();
    // A bare & or = would split the query differently, and %25 would turn into % if it were
    // decoded once too often.
    QTest::newRow("blanks, quotes, percent")
        << QStringLiteral("name LIKE '%25 a&b=c' AND branch = 3");
    QTest::newRow("plus and non-ASCII") << QStringLiteral("name = 'a+b ä'");
}

// What the puller signs is what the server reads from the request line it receives.
void tst_RequestSigning::signedRequestVerifies()
{
    QFETCH(QString, filter);

    QUrl url(QStringLiteral("http://127.0.0.1:7000/GetTableData"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("table"), QStringLiteral("items"));
    query.addQueryItem(QStringLiteral("filter"), filter);
    url.setQuery(query);
    QNetworkRequest request(url);
    RequestSigner(QStringLiteral("siteB"), QString::fromLatin1(secret)).sign(request, now);

    const SyncServerAuth auth({{QStringLiteral("siteB"), secret}});
    const SyncServerAuth::Result result = auth.check(SyncServerRequest(headFor(request)), now);
    QVERIFY2(result.ok, qPrintable(result.reason));
    QCOMPARE(result.peer, QStringLiteral("siteB"));
}

void tst_RequestSigning::withoutPeersEverythingPasses()
{
    // With no peers configured the check is off, and even a request without any signature headers
    // passes.
    const SyncServerAuth auth;
    QVERIFY(!auth.isRequired());
    QVERIFY(auth.check(SyncServerRequest("GET /GetTableData?table=a HTTP/1.0\r\n\r\n"), now).ok);
}

QTEST_GUILESS_MAIN(tst_RequestSigning)
#include "tst_requestsigning.moc"
