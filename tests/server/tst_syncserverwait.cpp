#include <QElapsedTimer>
#include <QHostAddress>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include "config/appconfig.h"
#include "server/counters.h"
#include "server/server.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

// Requests of the change feed that wait for a change (long poll) on a real server and database:
// they hold no worker while they wait, are woken by a commit to their table, answered empty at
// the end of their wait, beyond the wait cap at once, and at once when the server stops; a peer
// that goes away frees its place.
class tst_SyncServerWait : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void waitEnds_data();
    void waitEnds();
    void askingAgainAfterAnIdleWait();
    void waitCapAnswersTheRestAtOnce();
    void peerGoingAwayFreesItsPlace();
    void stopAnswersWaitingRequests();

private:
    // A server of 2 workers, 4 working connections and maxWaiting waiting ones.
    void startServer(int maxWaiting);
    // The cursor of a full pass over table notes, now.
    QByteArray currentCursor();
    QByteArray waitRequest(const QByteArray &cursor, int seconds) const;
    // Opens count requests that wait up to seconds; returns once the server holds them all
    // (parked, or answered).
    void openWaits(std::vector<std::unique_ptr<SyncServerPeer>> &peers, int count, int seconds);
    void exec(const QString &sql);
    static bool answeredAsWaiting(const SyncServerPeer &peer);
    static bool answeredPlainly(const SyncServerPeer &peer);

    static const int Workers = 2;
    static const int MaxConnections = 4;
    QTemporaryDir configDir;
    QString dbName;
    std::unique_ptr<SyncServer> server;
};

void tst_SyncServerWait::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_syncserverwait"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    {
        QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
        QVERIFY2(TestDatabase::exec(db,
                     "CREATE TABLE notes (id integer PRIMARY KEY, body text, modified timestamp "
                     "DEFAULT localtimestamp);"
                     "INSERT INTO notes SELECT g, 'note ' || g FROM generate_series(1, 10) g;"
                     "CREATE TABLE other (id integer PRIMARY KEY, modified timestamp);"
                     "INSERT INTO other VALUES (1, localtimestamp);",
                     &error),
            qPrintable(error));
    }
    QVERIFY(configDir.isValid());
}

void tst_SyncServerWait::cleanupTestCase()
{
    server.reset();
    QSqlDatabase::database(QStringLiteral("fixture")).close();
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    TestDatabase::drop(dbName);
}

void tst_SyncServerWait::cleanup()
{
    server.reset();
}

void tst_SyncServerWait::startServer(int maxWaiting)
{
    server.reset();
    const QString config = TestDatabase::writeConfig(configDir.path(), dbName,
        QStringLiteral("  <DataSet name=\"server\">\n"
                       "   <DataParam name=\"workers\" value=\"%1\"/>\n"
                       "   <DataParam name=\"max_connections\" value=\"%2\"/>\n"
                       "   <DataParam name=\"max_waiting\" value=\"%3\"/>\n"
                       "  </DataSet>\n")
                .arg(Workers)
                .arg(MaxConnections)
                .arg(maxWaiting)
            + TestDatabase::servedXml({QStringLiteral("notes"), QStringLiteral("other")}));
    QVERIFY(!config.isEmpty());
    TestConfig::config().setConfigPath(configDir.path());
    TestConfig::config().setConfigFileName(QFileInfo(config).fileName());
    server = std::make_unique<SyncServer>(
        nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QCOMPARE(server->maxWaiting(), maxWaiting);
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    // The first request of the feed for a table gives it its capture.
    QVERIFY(SyncServerPeer::exchange(
        server->serverPort(), "GET /GetTableData?table=other&cursor= HTTP/1.0\r\n\r\n")
                .contains("X-Sync-Cursor"));
}

QByteArray tst_SyncServerWait::currentCursor()
{
    SyncServerPeer peer(server->serverPort());
    peer.send("GET /GetTableData?table=notes&cursor= HTTP/1.0\r\n\r\n");
    if (!peer.waitForClosed())
        return QByteArray();
    const QByteArray answer = peer.received();
    const int at = answer.indexOf("\r\nX-Sync-Cursor: ");
    if (at < 0)
        return QByteArray();
    const int start = at + 17;
    return answer.mid(start, answer.indexOf("\r\n", start) - start);
}

QByteArray tst_SyncServerWait::waitRequest(const QByteArray &cursor, int seconds) const
{
    return "GET /GetTableData?table=notes&cursor=" + cursor + "&wait=" + QByteArray::number(seconds)
        + " HTTP/1.0\r\n\r\n";
}

void tst_SyncServerWait::openWaits(
    std::vector<std::unique_ptr<SyncServerPeer>> &peers, int count, int seconds)
{
    const QByteArray cursor = currentCursor();
    QVERIFY(!cursor.isEmpty());
    const SyncServerCounters &counts = server->counters();
    const int first = int(peers.size());
    const int parkedBefore = counts.waiting;
    // A few at a time: until it is parked, a request counts as working, against the caps of
    // working connections (overall and of its address, 2 here).
    while (int(peers.size()) - first < count) {
        for (int i = 0; i < 2 && int(peers.size()) - first < count; ++i) {
            peers.push_back(std::make_unique<SyncServerPeer>(server->serverPort()));
            peers.back()->send(waitRequest(cursor, seconds));
        }
        // Each one parked or answered, none on its way or in a worker.
        const auto settled = [&] {
            int answered = 0;
            for (size_t i = size_t(first); i < peers.size(); ++i)
                answered += peers.at(i)->isClosed() ? 1 : 0;
            return counts.openConnections == counts.waitingConnections
                && counts.waiting - parkedBefore + answered == int(peers.size()) - first;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 10000);
    }
}

void tst_SyncServerWait::exec(const QString &sql)
{
    QSqlQuery query(QSqlDatabase::database(QStringLiteral("fixture")));
    QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
}

bool tst_SyncServerWait::answeredAsWaiting(const SyncServerPeer &peer)
{
    return peer.received().startsWith("HTTP/1.0 200")
        && peer.received().contains("\r\nX-Sync-Wait: ");
}

bool tst_SyncServerWait::answeredPlainly(const SyncServerPeer &peer)
{
    return peer.received().startsWith("HTTP/1.0 200")
        && peer.received().contains("\r\nX-Sync-Cursor: ")
        && !peer.received().contains("\r\nX-Sync-Wait: ");
}

// A commit to the table wakes the request, which is answered with the change; without one it is
// answered empty when its wait ends. Either answer tells the puller to ask again at once.
void tst_SyncServerWait::waitEnds_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("openBefore");
    QTest::addColumn<int>("waitSeconds");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("leastMs");
    QTest::addColumn<int>("mostMs");
    // Whether the answer says the batch holds no deleted key, so that the puller asks for none.
    QTest::addColumn<bool>("noDeletedKeys");
    const QString change = QStringLiteral("UPDATE notes SET body = 'woken' WHERE id = 3");
    QTest::newRow("a change commits")
        << change << false << 20 << QByteArray("woken") << 0 << 5000 << true;
    QTest::newRow("a row is deleted") << QStringLiteral("DELETE FROM notes WHERE id = 10") << false
                                      << 20 << QByteArray("[\n]") << 0 << 5000 << false;
    // In progress under both the cursor and the waiting request's snapshot.
    QTest::newRow("a transaction open before commits")
        << change << true << 20 << QByteArray("woken") << 0 << 5000 << true;
    QTest::newRow("the wait ends")
        << QString() << false << 1 << QByteArray("[]") << 900 << 5000 << true;
}

void tst_SyncServerWait::waitEnds()
{
    QFETCH(QString, change);
    QFETCH(bool, openBefore);
    QFETCH(int, waitSeconds);
    QFETCH(QByteArray, body);
    QFETCH(int, leastMs);
    QFETCH(int, mostMs);
    QFETCH(bool, noDeletedKeys);
    startServer(8);
    exec("INSERT INTO notes VALUES (10, 'note 10') ON CONFLICT DO NOTHING");
    exec("UPDATE notes SET body = 'note ' || id");
    QSqlDatabase writer = TestDatabase::open(QStringLiteral("writer"), dbName);
    QSqlQuery writing(writer);
    if (openBefore) {
        QVERIFY(writing.exec("BEGIN"));
        QVERIFY2(writing.exec(change), qPrintable(writing.lastError().text()));
    }
    const QByteArray cursor = currentCursor();
    QVERIFY(!cursor.isEmpty());
    QElapsedTimer held;
    held.start();
    SyncServerPeer peer(server->serverPort());
    peer.send(waitRequest(cursor, waitSeconds));
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().waiting.load(), 1, 10000);
    QCOMPARE(server->counters().busy.load(), 0);
    // A commit to another table of the feed wakes nothing.
    exec("UPDATE other SET modified = localtimestamp");
    QTest::qWait(300);
    QVERIFY(!peer.isClosed());
    if (openBefore)
        QVERIFY(writing.exec("COMMIT"));
    else if (!change.isEmpty())
        exec(change);
    QVERIFY(peer.waitForClosed(mostMs + 1000));
    QVERIFY2(held.elapsed() >= leastMs && held.elapsed() <= mostMs,
        qPrintable(QString::number(held.elapsed())));
    QVERIFY2(answeredAsWaiting(peer), peer.received().left(300).constData());
    QVERIFY2(peer.received().contains(body), peer.received().constData());
    QCOMPARE(peer.received().contains("\r\nX-Sync-Deleted: none\r\n"), noDeletedKeys);
    QCOMPARE(server->counters().waiting.load(), 0);
    writing.clear();
    writer.close();
    writer = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));
}

// The next request under the snapshot an idle wait ended with waits again at once; a change
// committed in between still wakes it, and one after it too.
void tst_SyncServerWait::askingAgainAfterAnIdleWait()
{
    startServer(8);
    const QByteArray cursor = currentCursor();
    QVERIFY(!cursor.isEmpty());
    SyncServerPeer first(server->serverPort());
    first.send(waitRequest(cursor, 1));
    QVERIFY(first.waitForClosed(5000));
    QVERIFY(answeredAsWaiting(first));
    const QByteArray &head = first.received();
    const int at = head.indexOf("\r\nX-Sync-Cursor: ") + 17;
    const QByteArray ended = head.mid(at, head.indexOf("\r\n", at) - at);

    for (const QString &change :
        {QStringLiteral("UPDATE notes SET body = 'meanwhile' WHERE id = 4"),
            QStringLiteral("UPDATE notes SET body = 'later' WHERE id = 5")}) {
        const bool meanwhile = change.contains(QLatin1String("meanwhile"));
        if (meanwhile)
            exec(change);
        SyncServerPeer again(server->serverPort());
        again.send(waitRequest(ended, 20));
        if (!meanwhile) {
            QTRY_COMPARE_WITH_TIMEOUT(server->counters().waiting.load(), 1, 5000);
            exec(change);
        }
        QVERIFY(again.waitForClosed(5000));
        QVERIFY2(again.received().contains(meanwhile ? "meanwhile" : "later"),
            again.received().constData());
    }
}

// Past the cap, requests that ask to wait are answered at once, as a plain request without the
// long poll's header; the parked ones, more than the workers and the connection cap, leave both
// free for working requests.
void tst_SyncServerWait::waitCapAnswersTheRestAtOnce()
{
    startServer(6);
    std::vector<std::unique_ptr<SyncServerPeer>> peers;
    openWaits(peers, 8, 20);
    QCOMPARE(server->counters().waiting.load(), 6);
    int refused = 0;
    for (const auto &peer : peers) {
        if (peer->isClosed()) {
            QVERIFY2(answeredPlainly(*peer), peer->received().left(300).constData());
            ++refused;
        }
    }
    QCOMPARE(refused, 2);
    QCOMPARE(server->counters().waitsRefused.load(), quint64(2));
    for (int i = 0; i < MaxConnections; ++i) {
        bool closed = false;
        const QByteArray answer = SyncServerPeer::exchange(
            server->serverPort(), "GET /GetTableData?table=notes HTTP/1.0\r\n\r\n", &closed);
        QVERIFY2(answer.startsWith("HTTP/1.0 200") && answer.contains("note 10"),
            answer.left(300).constData());
    }
    QCOMPARE(server->counters().refusedByCap.load(), quint64(0));
    exec("UPDATE notes SET body = 'for all' WHERE id = 1");
    for (const auto &peer : peers) {
        QVERIFY(peer->waitForClosed(10000));
        QVERIFY(peer->received().startsWith("HTTP/1.0 200"));
    }
}

// A peer that closes its waiting request takes it out of the wait room and frees its place
// under the cap at once.
void tst_SyncServerWait::peerGoingAwayFreesItsPlace()
{
    startServer(1);
    std::vector<std::unique_ptr<SyncServerPeer>> peers;
    openWaits(peers, 1, 20);
    QCOMPARE(server->counters().waiting.load(), 1);
    peers.front()->socket()->abort();
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().waiting.load(), 0, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().waitingConnections.load(), 0, 1000);
    openWaits(peers, 1, 20);
    QCOMPARE(server->counters().waiting.load(), 1);
    QVERIFY(!peers.back()->isClosed());
    QCOMPARE(server->counters().waitsRefused.load(), quint64(0));
}

// Stopping answers every waiting request at once, and ends well within the shutdown time. The
// answers have the pullers ask again at once: they find the server gone and back off until it
// is back.
void tst_SyncServerWait::stopAnswersWaitingRequests()
{
    startServer(1024);
    std::vector<std::unique_ptr<SyncServerPeer>> peers;
    openWaits(peers, 100, 30);
    QCOMPARE(server->counters().waiting.load(), 100);
    const int graceMs = 3000;
    QElapsedTimer stopping;
    stopping.start();
    server->stop(graceMs);
    QVERIFY2(stopping.elapsed() < graceMs, qPrintable(QString::number(stopping.elapsed())));
    for (const auto &peer : peers) {
        QVERIFY(peer->waitForClosed(5000));
        QVERIFY2(answeredAsWaiting(*peer), peer->received().left(300).constData());
    }
}

QTEST_GUILESS_MAIN(tst_SyncServerWait)
#include "tst_syncserverwait.moc"
