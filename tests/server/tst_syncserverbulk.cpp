#include <QCryptographicHash>
#include <QHostAddress>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "loopbackserver.h"
#include "messagecapture.h"
#include "server/server.h"
#include "syncserverpeer.h"
#include "testdatabase.h"

namespace {

// About 40 MiB of COPY text: more than the server holds of one answer, the kernel's socket
// buffers on both ends included, so that a peer that stops reading holds the export back.
const int WideRows = 10000;

QByteArray get(const QString &target)
{
    return "GET " + target.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// The body after the head, inflated when it was compressed (four bytes, then a zlib stream).
QByteArray bodyOf(const QByteArray &answer, bool compressed)
{
    const int end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return QByteArray();
    const QByteArray body = answer.mid(end + 4);
    if (!compressed)
        return body;
    // qUncompress takes the first four bytes as the length; the stream's says 0 (not known).
    QByteArray sized = body;
    const quint32 most = 64 * 1024 * 1024;
    sized[0] = char(most >> 24);
    sized[1] = char((most >> 16) & 0xff);
    sized[2] = char((most >> 8) & 0xff);
    sized[3] = char(most & 0xff);
    return qUncompress(sized);
}

} // namespace

// The rows of a range stream from a real server as they are read: whole to a peer that reads
// slowly, the export held back rather than buffered; a peer that leaves frees its worker; an
// export that fails on the way cuts the answer off before its end marker.
class tst_SyncServerBulk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void slowPeerGetsWholeRange_data();
    void slowPeerGetsWholeRange();
    void leavingPeerFreesWorker();
    void failedExportCutsAnswer();

private:
    QString expectedDigest(const QString &condition);
    // A peer that has sent its request and received the head of the answer, and takes no more
    // than 64 KiB until its read buffer is opened; null when nothing came.
    static std::unique_ptr<SyncServerPeer> holdingPeer(quint16 port, const QString &target);
    // Reads nothing beyond the head for pauseMs, then everything.
    static QByteArray readSlowly(quint16 port, const QString &target, int pauseMs);
    static QString digestOf(const QByteArray &text);

    QTemporaryDir dir;
    QString dbName;
};

void tst_SyncServerBulk::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dir.isValid());
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_bulk"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
    QVERIFY2(TestDatabase::exec(db,
                 QStringLiteral(
                     "CREATE TABLE wide (id int PRIMARY KEY, modified timestamp(3) NOT NULL,"
                     " payload text);"
                     "INSERT INTO wide SELECT g, '2024-03-01'::timestamp + g * interval '1 s',"
                     " repeat(md5(g::text), 128) FROM generate_series(1, %1) g")
                     .arg(WideRows),
                 &error),
        qPrintable(error));
    db.close();
}

void tst_SyncServerBulk::cleanupTestCase()
{
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    if (!dbName.isEmpty())
        TestDatabase::drop(dbName);
}

// The md5 of the rows' COPY text as PostgreSQL writes it, in key order, with its end marker.
QString tst_SyncServerBulk::expectedDigest(const QString &condition)
{
    QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
    QSqlQuery query(db);
    if (!query.exec(
            QStringLiteral("SELECT md5(coalesce(string_agg(id || E'\\t' || modified || E'\\t'"
                           " || payload || E'\\n', '' ORDER BY id), '') || E'\\\\.\\n')"
                           " FROM wide WHERE %1")
                .arg(condition))
        || !query.next()) {
        qWarning() << query.lastError().text();
        return QString();
    }
    return query.value(0).toString();
}

std::unique_ptr<SyncServerPeer> tst_SyncServerBulk::holdingPeer(quint16 port, const QString &target)
{
    auto peer = std::make_unique<SyncServerPeer>(port);
    peer->socket()->setReadBufferSize(64 * 1024);
    peer->send(get(target));
    if (!peer->waitForReceived(1, 10000))
        return nullptr;
    return peer;
}

QByteArray tst_SyncServerBulk::readSlowly(quint16 port, const QString &target, int pauseMs)
{
    const auto peer = holdingPeer(port, target);
    if (!peer)
        return QByteArray();
    QTest::qWait(pauseMs);
    peer->socket()->setReadBufferSize(0);
    peer->waitForClosed(60000);
    return peer->received();
}

QString tst_SyncServerBulk::digestOf(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

void tst_SyncServerBulk::slowPeerGetsWholeRange_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<bool>("compressed");
    QTest::newRow("whole table") << ""
                                 << "true" << false;
    QTest::newRow("whole table, compressed") << "&compress=true"
                                             << "true" << true;
    QTest::newRow("bounded range")
        << "&from=%7B%22id%22%3A%22100%22%7D&to=%7B%22id%22%3A%229000%22%7D"
        << "id > 100 AND id <= 9000" << false;
}

void tst_SyncServerBulk::slowPeerGetsWholeRange()
{
    QFETCH(QString, query);
    QFETCH(QString, condition);
    QFETCH(bool, compressed);
    const auto server
        = LoopbackServer::start(dir.path(), dbName, {{"workers", "2"}}, {QStringLiteral("wide")});
    QVERIFY(server);
    const QByteArray answer
        = readSlowly(server->serverPort(), "/GetTableCopy?table=wide" + query, 1500);
    QVERIFY2(answer.startsWith("HTTP/1.0 200 Ok\r\n"), answer.left(200).constData());
    QVERIFY(answer.contains("\r\nX-Sync-Columns: [\"id\",\"modified\",\"payload\"]\r\n"));
    const QByteArray text = bodyOf(answer, compressed);
    QVERIFY(text.endsWith("\n\\.\n"));
    QCOMPARE(digestOf(text), expectedDigest(condition));
}

// With one worker, a worker left waiting for a peer that has gone would answer nothing again.
void tst_SyncServerBulk::leavingPeerFreesWorker()
{
    const auto server
        = LoopbackServer::start(dir.path(), dbName, {{"workers", "1"}}, {QStringLiteral("wide")});
    QVERIFY(server);
    {
        const auto peer
            = holdingPeer(server->serverPort(), QStringLiteral("/GetTableCopy?table=wide"));
        QVERIFY(peer);
        QTest::qWait(500);
        peer->socket()->abort();
    }
    const QByteArray answer = SyncServerPeer::exchange(server->serverPort(),
        get(QStringLiteral("/GetTableCopy?table=wide&to=%7B%22id%22%3A%223%22%7D")), nullptr,
        20000);
    QCOMPARE(digestOf(bodyOf(answer, false)), expectedDigest(QStringLiteral("id <= 3")));
}

// The export's database connection ends while the peer takes nothing: what was sent stays
// without its end marker, so the puller cannot take it for the whole range.
void tst_SyncServerBulk::failedExportCutsAnswer()
{
    MessageCapture capture;
    const auto server
        = LoopbackServer::start(dir.path(), dbName, {{"workers", "1"}}, {QStringLiteral("wide")});
    QVERIFY(server);
    const auto peer = holdingPeer(server->serverPort(), QStringLiteral("/GetTableCopy?table=wide"));
    QVERIFY(peer);
    QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
    QSqlQuery query(db);
    QVERIFY2(query.exec(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM"
                                       " pg_stat_activity WHERE query LIKE 'COPY (SELECT %wide%'"
                                       " AND pid <> pg_backend_pid()"))
            && query.next(),
        qPrintable(query.lastError().text()));
    QCOMPARE(query.value(0).toInt(), 1);
    peer->socket()->setReadBufferSize(0);
    QVERIFY(peer->waitForClosed(30000));
    const QByteArray answer = peer->received();
    QVERIFY2(answer.startsWith("HTTP/1.0 200 Ok\r\n"), answer.left(200).constData());
    QVERIFY(!answer.endsWith("\\.\n"));
    QTRY_COMPARE(capture.lines().filter(QStringLiteral("Bulk export of wide failed: ")).size(), 1);
}

QTEST_GUILESS_MAIN(tst_SyncServerBulk)
#include "tst_syncserverbulk.moc"
