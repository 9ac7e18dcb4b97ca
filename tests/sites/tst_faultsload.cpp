#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include "faultsitepair.h"
#include "faultsiteproc.h"
#include "faultsitetable.h"
#include "hostilerequests.h"
#include "server/answers.h"
#include "siteprocess.h"
#include "syncserverpeer.h"
#include "testdatabase.h"

using namespace SyncServer_NS;

// 200 raw connections at once to a running site: valid requests, hostile ones and idle ones.
class tst_FaultsLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void mixedConnectionStorm();
    void floodUnderDefaultLimits();
    void descriptorsRunOut();

private:
    int pgConnections();

    QString nameA;
    QSqlDatabase dbA, monitor;
};

namespace {

const int Rows = 1200; // kept; rows 1201..1210 are deleted before the storm
const int IdleTimeoutMs = 30000;
const int Workers = 16; // the default pool

// Open descriptors of a process.
int descriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
        .size();
}

const QByteArray dataHead = HTTP_HEADER_JSON.toUtf8();
const QByteArray dataHeadGz = HTTP_HEADER_JSON_GZ.toUtf8();

// What one kind of connection sends, and what it must get back: an empty string when the
// answer is right, otherwise what is wrong with it.
struct Kind
{
    enum Role { Valid, Hostile, Idle };
    QByteArray name;
    Role role;
    QByteArray request;
    QByteArray later; // sent one second after the request
    std::function<QString(const QByteArray &)> check;
};

QString describe(const QByteArray &answer)
{
    return QString::fromLatin1(answer.left(160).toPercentEncoding(" /:;=,\"<>"));
}

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: storm\r\n\r\n";
}

// A data answer whose array holds the rows first..last (by id), or the deleted keys of them.
std::function<QString(const QByteArray &)> rows(
    bool compressed, int first, int last, bool deleted = false)
{
    return [=](const QByteArray &answer) -> QString {
        const QByteArray head = compressed ? dataHeadGz : dataHead;
        if (!answer.startsWith(head))
            return QStringLiteral("not a data answer: ") + describe(answer);
        QByteArray body = answer.mid(head.size());
        if (compressed)
            body = qUncompress(body);
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (!doc.isArray())
            return QStringLiteral("body is not a JSON array: ") + describe(body);
        const QJsonArray array = doc.array();
        const int expected = last >= first ? last - first + 1 : 0;
        if (array.size() != expected)
            return QStringLiteral("%1 elements instead of %2").arg(array.size()).arg(expected);
        for (int i = 0; i < array.size(); ++i) {
            const QJsonObject object = array.at(i).toObject();
            const int id = deleted ? object.value("keys").toObject().value("id").toInt()
                                   : object.value("id").toInt();
            if (id != first + i)
                return QStringLiteral("element %1 has id %2").arg(i).arg(id);
            if (!deleted && object.value("label").toString() != QStringLiteral("label %1").arg(id))
                return QStringLiteral("row %1 has label %2")
                    .arg(id)
                    .arg(object.value("label").toString());
        }
        return QString();
    };
}

std::function<QString(const QByteArray &)> exactly(const QByteArray &expected)
{
    return [=](const QByteArray &answer) {
        return answer == expected ? QString() : QStringLiteral("answer: ") + describe(answer);
    };
}

std::function<QString(const QByteArray &)> oneOf(const QList<QByteArray> &allowed)
{
    return [=](const QByteArray &answer) {
        return allowed.contains(answer) ? QString() : QStringLiteral("answer: ") + describe(answer);
    };
}

QList<Kind> ownKinds(qint64 oneDayAgoMs);

std::function<QString(const QByteArray &)> startingWith(const QByteArray &head)
{
    return [=](const QByteArray &answer) {
        const bool right = head.isEmpty() ? answer.isEmpty() : answer.startsWith(head);
        return right ? QString() : QStringLiteral("answer: ") + describe(answer);
    };
}

QList<Kind> kinds(qint64 oneDayAgoMs)
{
    QList<Kind> shared;
    for (const HostileRequests::Request &hostile : HostileRequests::list(FaultSiteTable::name()))
        shared.append(
            {hostile.name, Kind::Hostile, hostile.request, {}, startingWith(hostile.answerHead)});
    return shared + ownKinds(oneDayAgoMs);
}

QList<Kind> ownKinds(qint64 oneDayAgoMs)
{
    const QByteArray table = "table=" + FaultSiteTable::name().toUtf8();
    const QByteArray failedExport = dataHead;
    const QByteArray failedExportGz = dataHeadGz + QByteArray(4, '\0');
    QByteArray binary;
    for (int i = 0; i < 512; ++i)
        binary += char(i * 37 % 256);
    return {
        {"first page, compressed", Kind::Valid,
            get("/GetTableData?" + table + "&filter=&compress=true"), {}, rows(true, 1, 500)},
        {"second page, plain", Kind::Valid, get("/GetTableData?" + table + "&offset=500"), {},
            rows(false, 501, 1000)},
        {"last page", Kind::Valid, get("/GetTableData?" + table + "&compress=true&offset=1000"), {},
            rows(true, 1001, Rows)},
        {"deleted keys", Kind::Valid, get("/GetDeletedData?" + table + "&compress=true"), {},
            rows(true, Rows + 1, Rows + 10, true)},
        {"nothing since yesterday", Kind::Valid,
            get("/GetTableData?" + table
                + "&compress=true&timestamp=" + QByteArray::number(oneDayAgoMs)),
            {}, rows(true, 1, 0)},
        {"filtered", Kind::Valid,
            get("/GetTableData?" + table
                + "&filter=id%20%3C%3D%2010%20AND%20active%20%3D%20TRUE&compress=true"),
            {},
            [](const QByteArray &answer) -> QString {
                // ids 1..10 without the multiples of 3, which are inactive
                const QJsonArray array
                    = QJsonDocument::fromJson(qUncompress(answer.mid(dataHeadGz.size()))).array();
                QList<int> ids;
                for (const QJsonValue &row : array)
                    ids << row.toObject().value("id").toInt();
                if (!answer.startsWith(dataHeadGz) || ids != QList<int> {1, 2, 4, 5, 7, 8, 10})
                    return QStringLiteral("answer: ") + describe(answer);
                return QString();
            }},
        {"split head", Kind::Valid, "GET /GetTableData?" + table + "&compress=true&offset=1000",
            " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", rows(true, 1001, Rows)},

        {"lower-case method", Kind::Hostile, get("/GetTableData?" + table).replace(0, 3, "get"), {},
            exactly(HTML_NOT_ALLOWED_METHOD_ERROR.toUtf8())},
        {"unknown path", Kind::Hostile, get("/GetTableData/../../etc/passwd"), {},
            exactly(HTTP_HEADER_NOT_FOUND.toUtf8() + HTML_NOT_FOUND.toUtf8())},
        {"no table", Kind::Hostile, get("/GetTableData?filter=x"), {},
            exactly(HTTP_HEADER.toUtf8() + "Missing table parameter")},
        {"injected filter", Kind::Hostile,
            get("/GetTableData?" + table + "&filter=1%3D1%3B%20DROP%20TABLE%20" + table.mid(6)), {},
            exactly(failedExport)},
        {"system table", Kind::Hostile, get("/GetTableData?table=pg_authid&compress=true"), {},
            exactly(failedExportGz)},
        {"quoted table name", Kind::Hostile,
            get("/GetTableData?table=" + table.mid(6) + "%22%3B--&compress=true"), {},
            exactly(failedExportGz)},
        {"negative offset", Kind::Hostile,
            get("/GetTableData?" + table + "&compress=true&offset=-5"), {},
            exactly(failedExportGz)},
        {"absurd timestamp", Kind::Hostile,
            get("/GetTableData?" + table + "&compress=true&timestamp=99999999999999999999999"), {},
            rows(true, 1, 500)},
        {"binary", Kind::Hostile, binary + "\r\n\r\n", {},
            oneOf({QByteArray(), HTML_NOT_ALLOWED_METHOD_ERROR.toUtf8()})},
        {"NUL bytes", Kind::Hostile, QByteArray(300, '\0') + "\r\n\r\n", {},
            oneOf({QByteArray(), HTML_NOT_ALLOWED_METHOD_ERROR.toUtf8()})},
        {"blank line first", Kind::Hostile, "\r\n" + get("/GetTableData?" + table), {},
            exactly(QByteArray())},
        {"head over 64 KiB", Kind::Hostile,
            "GET /GetTableData?" + table + "&x=" + QByteArray(70 * 1024, 'a'), {},
            exactly(QByteArray())},
        {"pipelined", Kind::Hostile,
            get("/GetTableData?" + table + "&compress=true&offset=1000")
                + get("/GetTableData?" + table + "&compress=true&offset=1000"),
            {}, rows(true, 1001, Rows)},

        {"silent", Kind::Idle, {}, {}, exactly(QByteArray())},
        {"unfinished head", Kind::Idle, "GET /GetTableData?" + table + " HTTP/1.0\r\n", {},
            exactly(QByteArray())},
    };
}

// The value once it has stayed the same for half a second (connections of the start-up probe
// and of the warm-up request are gone by then).
int settled(const std::function<int()> &read)
{
    int value = read();
    int unchanged = 0;
    for (int round = 0; round < 100 && unchanged < 5; ++round) {
        QTest::qWait(100);
        const int now = read();
        unchanged = now == value ? unchanged + 1 : 0;
        value = now;
    }
    return value;
}

} // namespace

void tst_FaultsLoad::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    nameA = TestDatabase::uniqueName(QStringLiteral("faults_load"));
    QVERIFY2(TestDatabase::create(nameA, &error), qPrintable(error));
    dbA = TestDatabase::open(QStringLiteral("a"), nameA);
    monitor = TestDatabase::open(QStringLiteral("monitor"), QStringLiteral("postgres"));
    QVERIFY(dbA.isOpen() && monitor.isOpen());
    QVERIFY2(TestDatabase::exec(dbA, FaultSiteTable::createStatement(), &error), qPrintable(error));
    QVERIFY2(TestDatabase::exec(dbA, FaultSiteTable::fillStatement(1, Rows + 10), &error),
        qPrintable(error));
}

void tst_FaultsLoad::cleanupTestCase()
{
    dbA.close();
    monitor.close();
    dbA = monitor = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("a"));
    QSqlDatabase::removeDatabase(QStringLiteral("monitor"));
    TestDatabase::drop(nameA);
}

int tst_FaultsLoad::pgConnections()
{
    return FaultSiteTable::value(monitor,
        QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1'").arg(nameA))
        .toInt();
}

void tst_FaultsLoad::mixedConnectionStorm()
{
    // GIVEN site A at rest, after one request that created its triggers, and 10 rows deleted
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SiteProcess site(QStringLiteral("site A"));
    QString error;
    // Room for all 200 at once: this storm is about the workers, not the connection cap.
    const QString config = TestDatabase::writeConfig(dir.path(), nameA,
        QStringLiteral("<DataSet name=\"server\"><DataParam name=\"max_connections\" "
                       "value=\"256\"/></DataSet>"));
    QVERIFY2(site.start(config, SiteProcess::freePort(), &error), qPrintable(error));
    const qint64 pid = FaultSiteProc::pidOf(config);
    QVERIFY(pid > 0);
    const QByteArray warmUp = SyncServerPeer::exchange(
        site.port(), get("/GetTableData?table=" + FaultSiteTable::name().toUtf8()));
    QVERIFY2(warmUp.startsWith(dataHead), qPrintable(describe(warmUp)));
    QVERIFY(TestDatabase::exec(
        dbA, QStringLiteral("DELETE FROM %1 WHERE id > %2").arg(FaultSiteTable::name()).arg(Rows)));
    const int restingThreads = settled([pid] { return FaultSiteProc::threads(pid); });
    const int restingConnections = settled([this] { return pgConnections(); });
    QVERIFY(restingThreads > 0 && restingConnections > 0);

    // WHEN 200 connections are open at once: 50 idle ones, then 100 valid requests and 50
    // hostile ones arriving together
    const QList<Kind> all = kinds(QDateTime::currentMSecsSinceEpoch() - 24 * 3600 * 1000);
    QList<Kind> valid, hostile, idle;
    for (const Kind &kind : all)
        (kind.role == Kind::Valid ? valid : kind.role == Kind::Hostile ? hostile : idle) << kind;
    struct Connection
    {
        const Kind *kind;
        std::unique_ptr<SyncServerPeer> peer;
        qint64 closedAt = -1;
    };
    std::vector<Connection> connections;
    connections.reserve(200);
    QElapsedTimer clock;
    clock.start();
    auto open = [&](const Kind *kind) {
        connections.push_back({kind, std::make_unique<SyncServerPeer>(site.port()), -1});
        SyncServerPeer *peer = connections.back().peer.get();
        const size_t index = connections.size() - 1;
        connect(peer->socket(), &QTcpSocket::disconnected, this,
            [&connections, index, &clock] { connections[index].closedAt = clock.elapsed(); });
        if (!kind->request.isEmpty())
            peer->send(kind->request);
        if (!kind->later.isEmpty())
            QTimer::singleShot(1000, peer, [peer, kind] { peer->send(kind->later); });
    };
    // The listener's backlog holds 50 handshakes; a silent peer whose handshake the kernel
    // dropped in a larger burst would never reach the site at all. So the idle ones come in
    // groups, each taken by the site before the next.
    const int restingDescriptors = descriptors(pid);
    for (int group = 1; group <= 2; ++group) {
        for (int i = 0; i < 25; ++i)
            open(&idle.at(i % idle.size()));
        QTRY_VERIFY_WITH_TIMEOUT(descriptors(pid) >= restingDescriptors + 25 * group, 10000);
    }
    for (int i = 0; i < 150; ++i)
        open(i % 3 < 2 ? &valid.at((i / 3) % valid.size()) : &hostile.at((i / 3) % hostile.size()));

    // THEN every valid and hostile connection is answered and closed while the idle ones are
    // still held open
    int peakThreads = 0, peakConnections = 0;
    auto validAndHostileClosed = [&] {
        peakThreads = qMax(peakThreads, FaultSiteProc::threads(pid));
        peakConnections = qMax(peakConnections, pgConnections());
        for (const Connection &connection : connections) {
            if (connection.kind->role != Kind::Idle && !connection.peer->isClosed())
                return false;
        }
        return true;
    };
    QVERIFY2(QTest::qWaitFor(validAndHostileClosed, IdleTimeoutMs - 5000),
        "valid or hostile connections still open");
    const qint64 answeredAt = clock.elapsed();
    for (const Connection &connection : connections) {
        if (connection.kind->role == Kind::Idle)
            QVERIFY2(!connection.peer->isClosed(),
                qPrintable(connection.kind->name + " closed after "
                    + QByteArray::number(connection.closedAt) + " ms"));
    }

    // and the idle ones are closed by the time-out, without an answer
    auto stillOpen = [&connections] {
        QStringList open;
        for (const Connection &connection : connections) {
            if (!connection.peer->isClosed())
                open << QString::fromUtf8(connection.kind->name);
        }
        return open;
    };
    if (!QTest::qWaitFor([&] { return stillOpen().isEmpty(); }, IdleTimeoutMs + 20000))
        QFAIL(qPrintable(QStringLiteral("connections still open: ") + stillOpen().join(", ")));
    qInfo() << "answered in" << answeredAt << "ms; peak" << peakThreads << "threads and"
            << peakConnections << "database connections; resting" << restingThreads << "and"
            << restingConnections;
    for (const Connection &connection : connections) {
        const QString wrong = connection.kind->check(connection.peer->received());
        QVERIFY2(wrong.isEmpty(), qPrintable(connection.kind->name + ": " + wrong));
        if (connection.kind->role == Kind::Idle)
            QVERIFY2(connection.closedAt >= IdleTimeoutMs - 2000,
                qPrintable(connection.kind->name + " closed after "
                    + QByteArray::number(connection.closedAt) + " ms"));
    }

    // and the site still serves, and gives back its threads and database connections
    QCOMPARE(rows(true, 1, 500)(SyncServerPeer::exchange(site.port(),
                 get("/GetTableData?table=" + FaultSiteTable::name().toUtf8() + "&compress=true"))),
        QString());
    // The workers are the only threads and database connections that requests cost, and they
    // are started once: the threads never change, the database connections stay within the
    // pool and the puller's.
    // (The puller's database connection, and the test's own.)
    QCOMPARE(peakThreads, restingThreads);
    QVERIFY2(peakConnections <= Workers + 2, qPrintable(QString::number(peakConnections)));
    QTRY_COMPARE_WITH_TIMEOUT(FaultSiteProc::threads(pid), restingThreads, 10000);
    QVERIFY(pgConnections() <= Workers + 2);
    QTRY_VERIFY_WITH_TIMEOUT(descriptors(pid) <= restingDescriptors + Workers, 10000);
    QCOMPARE(FaultSiteTable::count(dbA), Rows);
    QVERIFY(site.isRunning());
    QCOMPARE(site.lines(QStringLiteral("tcpSocket = 0")), QStringList());
}

namespace {

// A reader that asks for a large page and then takes nothing of it.
std::unique_ptr<QTcpSocket> slowReader(quint16 port, const QByteArray &request)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->setReadBufferSize(1024);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->write(request);
    return socket;
}

// User and system time the process has used.
qint64 cpuMilliseconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which is in parentheses: utime and stime are the 12th
    // and 13th of them.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

qint64 residentKiB(qint64 pid)
{
    return FaultSiteProc::status(pid, "VmRSS");
}

} // namespace

// Site A under systemd's default of 1,024 descriptors and the default limits, flooded by 2,000
// connections that never send a request and by slow readers of a page of several megabytes,
// while site B pulls from it at every tick.
void tst_FaultsLoad::floodUnderDefaultLimits()
{
    // GIVEN site A serving a table and a large one, its descriptors limited to 1,024, and site
    // B holding A's rows
    FaultSitePair sites;
    QString error;
    QVERIFY2(sites.create(QStringLiteral("faults_flood"), 1000, &error), qPrintable(error));
    const auto removeSites = qScopeGuard([&sites] { sites.remove(); });
    QSqlDatabase a = sites.a(), b = sites.b();
    QVERIFY(TestDatabase::exec(a,
        QStringLiteral("CREATE TABLE big (id integer PRIMARY KEY, payload text, modified "
                       "timestamp DEFAULT localtimestamp);"
                       "INSERT INTO big SELECT g, repeat(md5(g::text), 250) "
                       "FROM generate_series(1, 500) g"),
        &error));
    SiteProcess siteA(QStringLiteral("site A")), siteB(QStringLiteral("site B"));
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));
    const qint64 pid = FaultSiteProc::pidOf(sites.configA());
    QVERIFY(pid > 0);
    const struct rlimit systemdDefault = {1024, 1024};
    QVERIFY(::prlimit(pid_t(pid), RLIMIT_NOFILE, &systemdDefault, nullptr) == 0);
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(b), FaultSiteTable::fingerprint(a), 60000);
    const QByteArray large = get("/GetTableData?table=big");
    QVERIFY(SyncServerPeer::exchange(siteA.port(), large).size() > 4000000);
    const QString backends = QStringLiteral(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    auto connectionsA = [&a, &backends] { return FaultSiteTable::value(a, backends).toInt(); };
    const int restingThreads = settled([pid] { return FaultSiteProc::threads(pid); });
    const int restingConnections = settled(connectionsA);
    const qint64 restingKiB = residentKiB(pid);
    const int passesBefore = siteB.count(QStringLiteral("end updateSyncTable"));

    // WHEN 2,000 idle connections arrive as fast as they can be opened, and 20 slow readers of
    // the large page, and rows keep changing at A for 15 seconds
    struct rlimit own;
    QVERIFY(getrlimit(RLIMIT_NOFILE, &own) == 0);
    own.rlim_cur = own.rlim_max;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &own) == 0);
    QVERIFY2(own.rlim_cur > 2200, "the test needs more than 2,200 descriptors");
    std::vector<std::unique_ptr<QTcpSocket>> readers, idle;
    for (int i = 0; i < 20; ++i)
        readers.push_back(slowReader(siteA.port(), large));
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, siteA.port());
    }
    int peakThreads = 0, peakConnections = 0, peakDescriptors = 0;
    qint64 peakKiB = 0;
    QElapsedTimer window;
    window.start();
    for (int round = 1; window.elapsed() < 15000; ++round) {
        QVERIFY(TestDatabase::exec(a,
            QStringLiteral("UPDATE %1 SET label = 'round %2' WHERE id = %2")
                .arg(FaultSiteTable::name())
                .arg(round)));
        QTest::qWait(1000);
        peakThreads = qMax(peakThreads, FaultSiteProc::threads(pid));
        peakConnections = qMax(peakConnections, connectionsA());
        peakKiB = qMax(peakKiB, residentKiB(pid));
        peakDescriptors = qMax(peakDescriptors, descriptors(pid));
        QVERIFY(siteA.isRunning());
    }
    const int passesDuring = siteB.count(QStringLiteral("end updateSyncTable")) - passesBefore;

    // THEN A stayed up with its threads and database connections within the pool, B's passes
    // all succeeded and B holds every change
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(b), FaultSiteTable::fingerprint(a), 30000);
    readers.clear();
    idle.clear();
    QTRY_COMPARE_WITH_TIMEOUT(FaultSiteProc::threads(pid), restingThreads, 20000);
    const qint64 afterKiB = settled([pid] { return int(residentKiB(pid)); });
    qInfo() << "site A: threads" << restingThreads << "at rest," << peakThreads << "at most;"
            << "database connections" << restingConnections << "at rest," << peakConnections
            << "at most," << connectionsA() << "after; resident KiB" << restingKiB << "at rest,"
            << peakKiB << "at most," << afterKiB << "after; descriptors" << peakDescriptors
            << "at most;" << passesDuring << "passes of B meanwhile";
    qInfo() << siteA.lines(QStringLiteral("Connection cap of"));
    QVERIFY(siteA.isRunning());
    QCOMPARE(peakThreads, restingThreads);
    QVERIFY(peakConnections <= Workers + 1);
    QCOMPARE(siteB.lines(QStringLiteral("syncronization failed")), QStringList());
    QVERIFY2(passesDuring >= 5, qPrintable(QString::number(passesDuring)));
    const QStringList refused = siteA.lines(QStringLiteral("too many clients"))
        + siteB.lines(QStringLiteral("too many clients"));
    QCOMPARE(refused, QStringList());
    // A warning for a burst, not one per connection (connections whose handshakes the kernel
    // retried may come as a second burst).
    QVERIFY(siteA.count(QStringLiteral("reached: closing the connections that wait")) <= 2);
    QVERIFY(siteA.count(QStringLiteral("reached: closing new connections at once")) <= 2);
    // Memory back near rest: far below the 20 answers of 4 MiB held meanwhile. (AddressSanitizer
    // keeps freed memory in quarantine on purpose.)
#ifndef __SANITIZE_ADDRESS__
    QVERIFY2(afterKiB < restingKiB + 32 * 1024, qPrintable(QString::number(afterKiB)));
#endif
}

// A site left with a handful of free descriptors and a crowd of connections: accepting fails
// for a while, and goes on once descriptors are free again.
void tst_FaultsLoad::descriptorsRunOut()
{
    // GIVEN site A at rest with six descriptors to spare
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SiteProcess site(QStringLiteral("site A"));
    QString error;
    const QString config = TestDatabase::writeConfig(dir.path(), nameA);
    QVERIFY2(site.start(config, SiteProcess::freePort(), &error), qPrintable(error));
    const qint64 pid = FaultSiteProc::pidOf(config);
    QVERIFY(pid > 0);
    const QByteArray notFound = HTTP_HEADER_NOT_FOUND.toUtf8() + HTML_NOT_FOUND.toUtf8();
    QCOMPARE(SyncServerPeer::exchange(site.port(), get("/")), notFound);
    const rlim_t spare = rlim_t(settled([pid] { return descriptors(pid); }) + 6);
    const struct rlimit few = {spare, spare};
    QVERIFY(::prlimit(pid_t(pid), RLIMIT_NOFILE, &few, nullptr) == 0);

    // WHEN 100 connections arrive at once
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->connectToHost(QHostAddress::LocalHost, site.port());
    }
    QTRY_VERIFY_WITH_TIMEOUT(site.count(QStringLiteral("Cannot accept connections:")) >= 1, 20000);
    // and waits without spinning on the connections it cannot take
    const qint64 cpuBefore = cpuMilliseconds(pid);
    QTest::qWait(1000);
    const qint64 cpuSpent = cpuMilliseconds(pid) - cpuBefore;
    QVERIFY2(cpuSpent < 300, qPrintable(QString::number(cpuSpent)));
    crowd.clear();

    // THEN the site accepts again once they are gone, and has told of the burst once
    QTRY_COMPARE_WITH_TIMEOUT(
        SyncServerPeer::exchange(site.port(), get("/"), nullptr, 2000), notFound, 30000);
    QVERIFY(site.isRunning());
    QCOMPARE(site.count(QStringLiteral("Cannot accept connections:")), 1);
}

QTEST_GUILESS_MAIN(tst_FaultsLoad)
#include "tst_faultsload.moc"
