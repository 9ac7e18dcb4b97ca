#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include "config/appconfig.h"
#include "messagecapture.h"
#include "server/answers.h"
#include "server/counters.h"
#include "server/server.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

using namespace SyncServer_NS;

namespace {

// On loopback every address of 127.0.0.0/8 is a source address of its own.
const QString Peer = QStringLiteral("127.0.0.1");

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

} // namespace

// What one locked table can take of the sync server in this process: the workers per table and
// the lock wait.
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
};

void tst_SyncServerFairness::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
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
    const QString config = SiteConfig::writeFresh(dir.path(), dbName,
        QStringLiteral("<DataSet name=\"server\">%1</DataSet>\n").arg(SiteConfig::params(limits))
            + TestDatabase::servedXml({QStringLiteral("locked_rows"), QStringLiteral("other_rows"),
                QStringLiteral("fresh_rows"), QStringLiteral("pages")})
            + extraXml);
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QFileInfo(config).fileName());
    auto server = std::make_unique<SyncServer>(
        nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    if (!server->listen(QHostAddress::LocalHost, 0))
        return nullptr;
    return server;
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
    QTest::addColumn<QList<int>>("expected"); // table workers, lock wait

    QTest::newRow("defaults") << SiteConfig::Params() << QList<int> {8, 2};
    QTest::newRow("small pool") << SiteConfig::Params {{"workers", "3"}} << QList<int> {1, 2};
    QTest::newRow("one worker") << SiteConfig::Params {{"workers", "1"}} << QList<int> {1, 2};
    QTest::newRow("set") << SiteConfig::Params {{"workers", "6"}, {"table_workers", "5"},
        {"lock_wait", "7"}}
                         << QList<int> {5, 7};
    QTest::newRow("table workers beyond the pool")
        << SiteConfig::Params {{"workers", "4"}, {"table_workers", "9"}} << QList<int> {4, 2};
    QTest::newRow("not numbers") << SiteConfig::Params {{"lock_wait", "soon"},
        {"table_workers", "0"}} << QList<int> {8, 2};
}

// The documented defaults, and the values of the keys where they are whole numbers in range.
void tst_SyncServerFairness::limitsFromSettings()
{
    QFETCH(SiteConfig::Params, limits);
    QFETCH(QList<int>, expected);

    const MessageCapture log;
    const std::unique_ptr<SyncServer> server = startServer(limits);
    QVERIFY(server);
    QCOMPARE((QList<int> {server->tableWorkers(), server->lockWaitSeconds()}), expected);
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

QTEST_GUILESS_MAIN(tst_SyncServerFairness)
#include "tst_syncserverfairness.moc"
