#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopbackserver.h"
#include "messagecapture.h"
#include "selfsignedcert.h"
#include "server/answers.h"
#include "server/counters.h"
#include "server/server.h"
#include "siteconfig.h"
#include "siteprocess.h"
#include "testdatabase.h"

using namespace SyncServer_NS;

namespace {

// On loopback every address of 127.0.0.0/8 is a source address of its own.
const QString Peer = QStringLiteral("127.0.0.1");
const QString Flooder = QStringLiteral("127.0.0.2");

QByteArray get(const QString &target)
{
    return QStringLiteral("GET %1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n").arg(target).toUtf8();
}

QByteArray getRows(const QString &table)
{
    return get(QStringLiteral("/GetTableData?table=%1").arg(table));
}

// The answer of a failed export: the data head and nothing else.
const QByteArray FailedExport = HTTP_HEADER_JSON.toUtf8();

// The rows (or deleted keys) of a data answer; -1 for any other answer.
int rowCount(const QByteArray &answer)
{
    if (!answer.startsWith(FailedExport))
        return -1;
    const QJsonDocument body = QJsonDocument::fromJson(answer.mid(FailedExport.size()));
    return body.isArray() ? body.array().size() : -1;
}

// A sync peer on loopback from a source address of its own, plain or TLS (not verifying the
// server's certificate), collecting what comes back until the server closes.
class AddressedPeer : public QObject
{
public:
    AddressedPeer(const QString &from, quint16 port, bool tls = false)
    {
        socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { data += socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
        socket->bind(QHostAddress(from));
        if (!tls) {
            socket->connectToHost(QHostAddress::LocalHost, port);
            return;
        }
        auto *tlsSocket = static_cast<QSslSocket *>(socket);
        tlsSocket->setPeerVerifyMode(QSslSocket::VerifyNone);
        tlsSocket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

    // Goes out once the connection (and its handshake) is up.
    void send(const QByteArray &bytes) { socket->write(bytes); }
    bool waitForConnected()
    {
        return QTest::qWaitFor(
            [this] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    bool waitForClosed(int timeoutMs = 30000)
    {
        return QTest::qWaitFor([this] { return closed; }, timeoutMs);
    }
    bool isClosed() const { return closed; }
    const QByteArray &received() const { return data; }

    static QByteArray exchange(const QString &from, quint16 port, const QByteArray &request,
        bool tls = false, int timeoutMs = 30000)
    {
        AddressedPeer peer(from, port, tls);
        peer.send(request);
        peer.waitForClosed(timeoutMs);
        return peer.received();
    }

private:
    QTcpSocket *socket = nullptr;
    QByteArray data;
    bool closed = false;
};

// Threads that open connections from one address as fast as they can and reset them at once,
// every other one after half a request head, until stopped or a bound on their count.
class ConnectionFlood
{
public:
    ConnectionFlood(const QString &from, quint16 port, int threads)
    {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this, from, port] { run(from, port); });
    }
    ~ConnectionFlood() { stop(); }
    void stop()
    {
        stopping = true;
        for (std::thread &worker : workers) {
            if (worker.joinable())
                worker.join();
        }
    }
    quint64 attempts() const { return count; }

private:
    static const quint64 MostAttempts = 5000000;

    void run(const QString &from, quint16 port)
    {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from.toLatin1().constData());
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        const linger reset {1, 0};
        while (!stopping && count < MostAttempts) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0
                && ::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0
                && ++count % 2 == 0)
                (void)!::write(fd, "GET /GetTableData?table=", 24);
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }

    std::atomic<bool> stopping {false};
    std::atomic<quint64> count {0};
    std::vector<std::thread> workers;
};

} // namespace

// What one peer, one address or one locked table can take of the sync server in this process:
// the workers per table, the lock wait, the connections and TLS handshakes per source address.
class tst_SyncServerFairness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void limitsFromSettings_data();
    void limitsFromSettings();
    void lockedTableLeavesWorkersToOthers();
    void lockedTableRequestsFailWithinLockWait_data();
    void lockedTableRequestsFailWithinLockWait();
    void connectionsPerAddress();
    void handshakesPerAddress();
    void floodFromOneAddress_data();
    void floodFromOneAddress();

private:
    // A server on loopback with these "server" parameters and extraXml in its configuration.
    std::unique_ptr<SyncServer> startServer(
        const SiteConfig::Params &limits, const QString &extraXml = QString());
    // Serves locked_rows once (its triggers exist from then on), then holds an ACCESS EXCLUSIVE
    // lock on it in a transaction of its own until release(), and sends count requests for it
    // from address.
    bool lockAndAsk(quint16 port, const QString &from, int count,
        std::vector<std::unique_ptr<AddressedPeer>> &waiting);
    void release();

    QTemporaryDir dir;
    QString dbName;
    QSqlDatabase holder;
    SelfSignedCert cert;
};

void tst_SyncServerFairness::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY2(cert.create(&error), qPrintable(error));
    QVERIFY(dir.isValid());
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_fairness"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    holder = TestDatabase::open(QStringLiteral("holder"), dbName);
    QVERIFY2(holder.isOpen(), qPrintable(holder.lastError().text()));
    for (const char *table : {"locked_rows", "other_rows", "fresh_rows"}) {
        QVERIFY2(TestDatabase::exec(holder,
                     QStringLiteral("CREATE TABLE %1 (id integer PRIMARY KEY, modified timestamp);"
                                    "INSERT INTO %1 VALUES (1, localtimestamp)")
                         .arg(QLatin1String(table)),
                     &error),
            qPrintable(error));
    }
    QVERIFY2(TestDatabase::exec(holder,
                 QStringLiteral("CREATE TABLE pages (id integer PRIMARY KEY, modified timestamp);"
                                "INSERT INTO pages SELECT g, localtimestamp "
                                "FROM generate_series(1, 600) g"),
                 &error),
        qPrintable(error));
}

void tst_SyncServerFairness::cleanupTestCase()
{
    release();
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    if (!dbName.isEmpty())
        TestDatabase::drop(dbName);
}

std::unique_ptr<SyncServer> tst_SyncServerFairness::startServer(
    const SiteConfig::Params &limits, const QString &extraXml)
{
    return LoopbackServer::start(dir.path(), dbName, limits,
        {QStringLiteral("locked_rows"), QStringLiteral("other_rows"), QStringLiteral("fresh_rows"),
            QStringLiteral("pages")},
        extraXml);
}

bool tst_SyncServerFairness::lockAndAsk(quint16 port, const QString &from, int count,
    std::vector<std::unique_ptr<AddressedPeer>> &waiting)
{
    if (rowCount(AddressedPeer::exchange(Peer, port, getRows("locked_rows"))) != 1
        || !holder.transaction()
        || !TestDatabase::exec(
            holder, QStringLiteral("LOCK TABLE locked_rows IN ACCESS EXCLUSIVE MODE")))
        return false;
    for (int i = 0; i < count; ++i) {
        waiting.push_back(std::make_unique<AddressedPeer>(from, port));
        waiting.back()->send(getRows("locked_rows"));
    }
    return true;
}

void tst_SyncServerFairness::release()
{
    if (holder.isOpen())
        holder.rollback();
}

void tst_SyncServerFairness::limitsFromSettings_data()
{
    QTest::addColumn<SiteConfig::Params>("limits");
    QTest::addColumn<QList<int>>("expected"); // table workers, lock wait, connections, handshakes

    QTest::newRow("defaults") << SiteConfig::Params() << QList<int> {8, 2, 32, 8};
    QTest::newRow("small pool, small cap") << SiteConfig::Params {{"workers", "3"},
        {"max_connections", "40"}} << QList<int> {1, 2, 20, 8};
    QTest::newRow("one worker") << SiteConfig::Params {{"workers", "1"}}
                                << QList<int> {1, 2, 32, 8};
    QTest::newRow("large cap: a reserve of 32 for other addresses")
        << SiteConfig::Params {{"max_connections", "256"}} << QList<int> {8, 2, 224, 8};
    QTest::newRow("set") << SiteConfig::Params {{"workers", "6"}, {"table_workers", "5"},
        {"lock_wait", "7"}, {"connections_per_address", "5"}, {"handshakes_per_address", "2"}}
                         << QList<int> {5, 7, 5, 2};
    QTest::newRow("table workers beyond the pool") << SiteConfig::Params {
        {"workers", "4"}, {"table_workers", "9"}} << QList<int> {4, 2, 32, 8};
    QTest::newRow("not numbers") << SiteConfig::Params {{"lock_wait", "soon"},
        {"table_workers", "0"}, {"connections_per_address", "-3"}}
                                 << QList<int> {8, 2, 32, 8};
}

// The documented defaults, and the values of the keys where they are whole numbers in range.
void tst_SyncServerFairness::limitsFromSettings()
{
    QFETCH(SiteConfig::Params, limits);
    QFETCH(QList<int>, expected);

    const MessageCapture log;
    const std::unique_ptr<SyncServer> server = startServer(limits);
    QVERIFY(server);
    QCOMPARE((QList<int> {server->tableWorkers(), server->lockWaitSeconds(),
                 server->connectionsPerAddress(), server->handshakesPerAddress()}),
        expected);
}

// A table held locked takes at most its share of the workers: the requests beyond it wait in the
// queue, and requests for other tables are taken by the workers left.
void tst_SyncServerFairness::lockedTableLeavesWorkersToOthers()
{
    // GIVEN four workers, two of them at most for one table, and a lock wait far longer than
    // the test
    const MessageCapture log;
    const std::unique_ptr<SyncServer> server
        = startServer({{"workers", "4"}, {"lock_wait", "120"}, {"statement_timeout", "180"}});
    QVERIFY(server);
    const quint16 port = server->serverPort();

    // WHEN eight requests for the locked table come in
    std::vector<std::unique_ptr<AddressedPeer>> waiting;
    const auto unlock = qScopeGuard([this] { release(); });
    QVERIFY(lockAndAsk(port, Peer, 8, waiting));
    QTRY_COMPARE(server->counters().queued.load(), 6);
    QCOMPARE(server->counters().busy.load(), 2);

    // THEN other tables are served meanwhile, one request after the other
    for (int i = 0; i < 3; ++i)
        QCOMPARE(
            rowCount(AddressedPeer::exchange(Peer, port, getRows("other_rows"), false, 10000)), 1);
    for (const auto &peer : waiting)
        QVERIFY(!peer->isClosed());
    QCOMPARE(server->counters().busy.load(), 2);

    // and once the lock is gone every waiting request is answered in full
    release();
    for (const auto &peer : waiting) {
        QVERIFY(peer->waitForClosed());
        QCOMPARE(rowCount(peer->received()), 1);
    }
}

void tst_SyncServerFairness::lockedTableRequestsFailWithinLockWait_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("createTriggersFirst");

    QTest::newRow("flood of the locked table") << 4 << 6 << false;
    // Creating triggers sets a lock time-out of its own and resets it after.
    QTest::newRow("after a trigger creation on the same connection") << 1 << 2 << true;
}

// An export that waits for a lock gives up after the lock wait, long before the statement
// time-out, with the answer of a failed export; the next request after the lock is answered.
void tst_SyncServerFairness::lockedTableRequestsFailWithinLockWait()
{
    QFETCH(int, workers);
    QFETCH(int, requests);
    QFETCH(bool, createTriggersFirst);

    // GIVEN the default lock wait of 2 s and a statement time-out of 120 s
    const MessageCapture log;
    const std::unique_ptr<SyncServer> server
        = startServer({{"workers", QString::number(workers)}, {"statement_timeout", "120"}});
    QVERIFY(server);
    const quint16 port = server->serverPort();
    if (createTriggersFirst) {
        QVERIFY(TestDatabase::exec(holder,
            "DROP TRIGGER IF EXISTS tg_upd_fresh_rows ON fresh_rows;"
            "DROP TRIGGER IF EXISTS tg_del_fresh_rows ON fresh_rows"));
        QCOMPARE(rowCount(AddressedPeer::exchange(Peer, port, getRows("fresh_rows"))), 1);
    }

    // WHEN the locked table is asked for
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<AddressedPeer>> waiting;
    const auto unlock = qScopeGuard([this] { release(); });
    QVERIFY(lockAndAsk(port, Peer, requests, waiting));

    // THEN each request fails after the lock wait (a few rounds of 2 s for the workers the
    // table may hold), far within the statement time-out
    for (const auto &peer : waiting) {
        QVERIFY2(peer->waitForClosed(60000), qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(peer->received(), FailedExport);
    }
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(log.lines().filter(QStringLiteral("canceling statement due to lock timeout")).size(),
        requests);
    QCOMPARE(log.lines().filter(QStringLiteral("statement timeout")), QStringList());

    // and once the lock is gone the table is served again
    release();
    QCOMPARE(rowCount(AddressedPeer::exchange(Peer, port, getRows("locked_rows"))), 1);
}

// An address at its cap gets its new connections closed at once, or, while one of its own still
// reads its head, the oldest of those closed for it; other addresses are served all along.
void tst_SyncServerFairness::connectionsPerAddress()
{
    // GIVEN three connections from one address whose requests wait for a locked table
    const MessageCapture log;
    const std::unique_ptr<SyncServer> server = startServer({{"workers", "4"}, {"lock_wait", "120"},
        {"statement_timeout", "180"}, {"connections_per_address", "3"}});
    QVERIFY(server);
    const quint16 port = server->serverPort();
    std::vector<std::unique_ptr<AddressedPeer>> waiting;
    const auto unlock = qScopeGuard([this] { release(); });
    QVERIFY(lockAndAsk(port, Flooder, 3, waiting));
    QTRY_COMPARE(server->counters().busy.load() + server->counters().queued.load(), 3);

    // WHEN more connections come from that address THEN each is closed at once, unanswered,
    // with one warning naming the address
    for (int i = 0; i < 5; ++i) {
        AddressedPeer refused(Flooder, port);
        refused.send(getRows("other_rows"));
        QVERIFY(refused.waitForClosed(10000));
        QCOMPARE(refused.received(), QByteArray());
    }
    QCOMPARE(server->counters().refusedByCap.load(), quint64(5));
    QCOMPARE(log.lines()
                 .filter(QStringLiteral("Connections from \"127.0.0.2\" at their cap of 3 "
                                        "per address: closing new ones at once"))
                 .size(),
        1);
    // and another address is served
    QCOMPARE(rowCount(AddressedPeer::exchange(Peer, port, getRows("other_rows"))), 1);

    // GIVEN the address's requests answered, three idle connections from it and one from
    // another address
    release();
    for (const auto &peer : waiting)
        QVERIFY(peer->waitForClosed());
    QTRY_COMPARE(server->counters().openConnections.load(), 0);
    std::vector<std::unique_ptr<AddressedPeer>> idle;
    for (const QString &from : {Peer, Flooder, Flooder, Flooder}) {
        idle.push_back(std::make_unique<AddressedPeer>(from, port));
        QVERIFY(idle.back()->waitForConnected());
        QTRY_COMPARE(server->counters().readingHeads.load(), int(idle.size()));
    }
    // WHEN the address asks again THEN its oldest idle connection makes room
    QCOMPARE(rowCount(AddressedPeer::exchange(Flooder, port, getRows("other_rows"))), 1);
    QVERIFY(idle.at(1)->waitForClosed(10000));
    QCOMPARE(idle.at(1)->received(), QByteArray());
    QVERIFY(!idle.at(0)->isClosed() && !idle.at(2)->isClosed() && !idle.at(3)->isClosed());
    QCOMPARE(log.lines()
                 .filter(QStringLiteral("at their cap of 3 per address: closing the ones "
                                        "that wait longest for a request"))
                 .size(),
        1);
}

// TLS handshakes in progress are bounded per address: beyond the cap a new connection of the
// address is closed at once, while other addresses complete theirs.
void tst_SyncServerFairness::handshakesPerAddress()
{
    // GIVEN a TLS server and two connections from one address that never start their handshake
    const MessageCapture log;
    const std::unique_ptr<SyncServer> server
        = startServer({{"handshakes_per_address", "2"}}, cert.configXml());
    QVERIFY(server);
    const quint16 port = server->serverPort();
    std::vector<std::unique_ptr<AddressedPeer>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<AddressedPeer>(Flooder, port));
        QVERIFY(stalled.back()->waitForConnected());
    }
    QTRY_COMPARE(server->counters().openConnections.load(), 2);

    // WHEN the address opens more THEN they are closed at once, long before the head time-out
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) {
        AddressedPeer refused(Flooder, port, true);
        refused.send(getRows("other_rows"));
        QVERIFY(refused.waitForClosed(10000));
        QCOMPARE(refused.received(), QByteArray());
    }
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(log.lines()
                 .filter(QStringLiteral("TLS handshakes from \"127.0.0.2\" at their cap of "
                                        "2 per address: closing new connections at once"))
                 .size(),
        1);
    // and another address completes its handshake and is answered
    QCOMPARE(rowCount(AddressedPeer::exchange(Peer, port, getRows("other_rows"), true)), 1);

    // WHEN the stalled connections go THEN the address is served again
    stalled.clear();
    QTRY_COMPARE(server->counters().openConnections.load(), 0);
    QCOMPARE(rowCount(AddressedPeer::exchange(Flooder, port, getRows("other_rows"), true)), 1);
}

void tst_SyncServerFairness::floodFromOneAddress_data()
{
    QTest::addColumn<bool>("tls");

    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

// Under a flood of connections from one address, a site with the default limits gives a peer
// from another address every page it asks for. The site is a process of its own, whose listener
// takes connections as fast as it can.
void tst_SyncServerFairness::floodFromOneAddress()
{
    QFETCH(bool, tls);

    // GIVEN a site with the default limits
    QTemporaryDir siteDir;
    QVERIFY(siteDir.isValid());
    const QString config = TestDatabase::writeConfig(siteDir.path(), dbName,
        TestDatabase::servedXml({QStringLiteral("pages")}) + (tls ? cert.configXml() : QString()));
    SiteProcess site(QStringLiteral("site"));
    QString error;
    QVERIFY2(site.start(config, SiteProcess::freePort(), &error), qPrintable(error));
    const quint16 port = site.port();
    const QByteArray pages[]
        = {getRows("pages"), get(QStringLiteral("/GetTableData?table=pages&offset=500")),
            get(QStringLiteral("/GetDeletedData?table=pages"))};
    const int expected[] = {500, 100, 0};

    // WHEN one address floods it for ten seconds
    ConnectionFlood flood(Flooder, port, 4);
    QElapsedTimer clock;
    clock.start();
    int passes = 0;
    QStringList failed;
    // THEN every pass of a peer from another address, three requests at once, gets its pages
    while (clock.elapsed() < 10000) {
        std::vector<std::unique_ptr<AddressedPeer>> requests;
        for (const QByteArray &page : pages) {
            requests.push_back(std::make_unique<AddressedPeer>(Peer, port, tls));
            requests.back()->send(page);
        }
        for (size_t i = 0; i < requests.size(); ++i) {
            if (!requests[i]->waitForClosed() || rowCount(requests[i]->received()) != expected[i])
                failed << QStringLiteral("pass %1 request %2: %3")
                              .arg(passes)
                              .arg(i)
                              .arg(QString::fromLatin1(requests[i]->received().left(80)));
        }
        ++passes;
    }
    flood.stop();
    qInfo() << passes << "passes during" << flood.attempts() << "connection attempts;"
            << site.lines(QStringLiteral("at their cap of"));
    QCOMPARE(failed, QStringList());
    QVERIFY(passes >= 3);
    // The listener leaves connections in the listen backlog while the I/O thread lags behind,
    // which slows the flood itself down: it only has to have run.
    QVERIFY(flood.attempts() > 100);
    QVERIFY(site.isRunning());
}

QTEST_GUILESS_MAIN(tst_SyncServerFairness)
#include "tst_syncserverfairness.moc"
