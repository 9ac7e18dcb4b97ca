#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "siteconfig.h"
#include "sitepair.h"
#include "siteprocess.h"
#include "syncserverpeer.h"
#include "testdatabase.h"

namespace {

// A change reaches a long-polling puller this soon after its commit; under the sanitizers, which
// slow every step, the bound is wider, and still far below the sync time of a minute.
#ifdef __SANITIZE_ADDRESS__
const int ArrivalMs = 5000;
#else
const int ArrivalMs = 1000;
#endif

} // namespace

// Long poll between processes of the real program: a puller with a sync time of a minute holds
// one request open at its server and has each change within a second of its commit; a puller
// that does not ask to wait gets it at its next pass as before.
class tst_LiveSites : public QObject, private SitePair
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void changesArriveWithinASecond();
    void pullerKeepsUpAcrossARestartOfItsServer();
    void sitesPullingFromEachOtherWaitQuietly();
    void tableWithoutFeedLeavesOthersLive();
    void pullerWithoutLongPollGetsChangesAtItsPass();

private:
    // Waits until B has taken A's rows and its next request waits at A.
    void waitUntilBWaits();
    // Milliseconds from running sql at A until B shows what check returns at A; -1 when it does
    // not within ArrivalMs * 10.
    qint64 arrival(const QString &sql, const QString &check);
    static QString pulling(quint16 portA, const QString &syncTime, const QString &extraXml = {});

    QTemporaryDir dirA, dirB, dirC;
    quint16 portA = 0;
};

static const char noteTable[]
    = "CREATE TABLE note (id bigint PRIMARY KEY, body text, modified timestamp(3) NOT NULL "
      "DEFAULT localtimestamp)";

void tst_LiveSites::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dirA.isValid() && dirB.isValid() && dirC.isValid());
}

void tst_LiveSites::init()
{
    QString error;
    QVERIFY2(createSites(QStringLiteral("live"), this, &error), qPrintable(error));
    for (QSqlDatabase db : {dbA, dbB})
        run(db, noteTable);
    run(dbA, "INSERT INTO note SELECT i, 'note ' || i FROM generate_series(1, 100) i");
    portA = SiteProcess::freePort();
    startSite(
        *siteA, dirA, nameA, QStringLiteral("<DataParam name=\"metrics\" value=\"true\"/>"), portA);
}

void tst_LiveSites::cleanup()
{
    const QStringList broken = removeSites();
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(", ") + " reported memory or UB errors"));
}

QString tst_LiveSites::pulling(quint16 portA, const QString &syncTime, const QString &extraXml)
{
    return extraXml
        + SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"), QStringLiteral("siteA"),
            QStringLiteral("127.0.0.1"), QString::number(portA),
            SiteConfig::table(QStringLiteral("note"), {{"sync_time", syncTime}}))});
}

static int waitingAt(quint16 port)
{
    const QByteArray metrics
        = SyncServerPeer::exchange(port, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const int at = metrics.indexOf("\nrz_sync_server_waiting ");
    return at < 0 ? -1 : metrics.mid(at + 24, 12).trimmed().split('\n').value(0).toInt();
}

void tst_LiveSites::waitUntilBWaits()
{
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT count(*) FROM note"), QStringLiteral("100"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(waitingAt(portA), 1, 30000);
}

qint64 tst_LiveSites::arrival(const QString &sql, const QString &check)
{
    run(dbA, sql);
    QElapsedTimer since;
    since.start();
    const QString expected = value(dbA, check);
    while (since.elapsed() < ArrivalMs * 10) {
        if (value(dbB, check) == expected)
            return since.elapsed();
        QTest::qWait(10);
    }
    return -1;
}

// Inserts, updates and deletes one after the other, each as soon as the one before arrived: the
// puller asks again at once after each.
void tst_LiveSites::changesArriveWithinASecond()
{
    startSite(*siteB, dirB, nameB, pulling(portA, QStringLiteral("1")), SiteProcess::freePort());
    waitUntilBWaits();
    const QString row = QStringLiteral("SELECT coalesce(string_agg(row(id, body)::text, ','"
                                       " ORDER BY id), '') FROM note WHERE id IN (7, 1000)");
    const QStringList changes {QStringLiteral("INSERT INTO note VALUES (1000, 'new at A')"),
        QStringLiteral("UPDATE note SET body = 'changed at A' WHERE id = 7"),
        QStringLiteral("DELETE FROM note WHERE id = 1000"),
        QStringLiteral("UPDATE note SET body = 'changed again' WHERE id = 7")};
    for (const QString &change : changes) {
        const qint64 ms = arrival(change, row);
        qInfo().noquote() << change << "arrived after" << ms << "ms";
        QVERIFY2(ms >= 0 && ms <= ArrivalMs,
            qPrintable(QStringLiteral("%1: arrived after %2 ms").arg(change).arg(ms)));
        QTRY_COMPARE_WITH_TIMEOUT(waitingAt(portA), 1, 10000);
    }
    QCOMPARE(siteB->count("Warning:"), 0);
    QCOMPARE(siteB->count("Critical:"), 0);
}

// The puller's waiting pass fails while A is down, and the next is tried after the back-off of a
// failure, not a minute later at the table's sync time.
void tst_LiveSites::pullerKeepsUpAcrossARestartOfItsServer()
{
    startSite(*siteB, dirB, nameB, pulling(portA, QStringLiteral("1")), SiteProcess::freePort());
    waitUntilBWaits();
    siteA->stop();
    QTRY_VERIFY_WITH_TIMEOUT(siteB->count("syncronization failed") > 0, 10000);
    startSite(
        *siteA, dirA, nameA, QStringLiteral("<DataParam name=\"metrics\" value=\"true\"/>"), portA);
    run(dbA, "INSERT INTO note VALUES (2000, 'after the restart')");
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, "SELECT body FROM note WHERE id = 2000"),
        QStringLiteral("after the restart"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(waitingAt(portA), 1, 20000);
}

// Each site holds a request open at the other. A change at A reaches B, is logged at B with A's
// name, and leaves A's request at B waiting: nothing is sent back, and no pass follows another.
void tst_LiveSites::sitesPullingFromEachOtherWaitQuietly()
{
    run(dbB, "INSERT INTO note SELECT i, 'note ' || i FROM generate_series(1, 100) i");
    const quint16 portB = SiteProcess::freePort();
    startSite(*siteB, dirB, nameB,
        pulling(portA, QStringLiteral("1"),
            QStringLiteral("<DataParam name=\"metrics\" value=\"true\"/>")),
        portB);
    siteA->stop();
    startSite(*siteA, dirA, nameA,
        pulling(portB, QStringLiteral("1"),
            QStringLiteral("<DataParam name=\"metrics\" value=\"true\"/>")),
        portA);
    QTRY_COMPARE_WITH_TIMEOUT(waitingAt(portA), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(waitingAt(portB), 1, 30000);
    const QString passDone = QStringLiteral("end updateSyncTable");
    const int passesA = siteA->count(passDone), passesB = siteB->count(passDone);
    // B's request failed while A restarted.
    const int warnings = siteA->count("Warning:") + siteB->count("Warning:");
    run(dbA, "UPDATE note SET body = 'changed at A' WHERE id = 5");
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT body FROM note WHERE id = 5"), QStringLiteral("changed at A"), 10000);
    QTest::qWait(2000);
    QCOMPARE(siteA->count(passDone), passesA);
    QVERIFY2(siteB->count(passDone) <= passesB + 2, qPrintable(siteB->log().right(3000)));
    QCOMPARE(waitingAt(portA), 1);
    QCOMPARE(waitingAt(portB), 1);
    QCOMPARE(siteA->count("Warning:") + siteB->count("Warning:"), warnings);
}

// A serves one table with the capture and one with the triggers of earlier versions, made by
// hand: the second is pulled as before, by its timer, and the first keeps the feed and its long
// poll.
void tst_LiveSites::tableWithoutFeedLeavesOthersLive()
{
    run(dbA, "SELECT sync.install_capture('note')");
    for (QSqlDatabase db : {dbA, dbB})
        run(db,
            "CREATE TABLE plain (id bigint PRIMARY KEY, body text, modified timestamp(3) NOT "
            "NULL DEFAULT localtimestamp)");
    run(dbA,
        "CREATE TRIGGER tg_upd_plain BEFORE UPDATE ON plain FOR EACH ROW EXECUTE PROCEDURE "
        "sync.update_trig_func();"
        "CREATE TRIGGER tg_del_plain BEFORE DELETE ON plain FOR EACH ROW EXECUTE PROCEDURE "
        "sync.delete_sync_func();"
        "INSERT INTO plain VALUES (1, 'plain 1')");
    siteA->stop();
    startSite(*siteA, dirA, nameA,
        QStringLiteral("<DataParam name=\"metrics\" value=\"true\"/>"
                       "<DataParam name=\"createtablesandtriggers\" value=\"false\"/>")
            + TestDatabase::servedXml({QStringLiteral("note"), QStringLiteral("plain")}),
        portA);
    startSite(*siteB, dirB, nameB,
        SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"), QStringLiteral("siteA"),
            QStringLiteral("127.0.0.1"), QString::number(portA),
            SiteConfig::table(QStringLiteral("note"), {{"sync_time", "1"}})
                + SiteConfig::table(QStringLiteral("plain"), {{"sync_time", "0"}}))}),
        SiteProcess::freePort());
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, "SELECT count(*) FROM plain"), QStringLiteral("1"), 30000);
    waitUntilBWaits();
    QTest::qWait(2500); // B has passed plain again, as before, meanwhile
    const qint64 ms = arrival(QStringLiteral("UPDATE note SET body = 'live' WHERE id = 9"),
        QStringLiteral("SELECT body FROM note WHERE id = 9"));
    QVERIFY2(ms >= 0 && ms <= ArrivalMs, qPrintable(QString::number(ms)));
    run(dbA, "UPDATE plain SET body = 'plain again' WHERE id = 1");
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT body FROM plain WHERE id = 1"), QStringLiteral("plain again"), 30000);
}

// long_poll 0: the puller's passes do not wait at A, and the change comes with its next pass
// (sync time 0 here, so that the next pass comes soon).
void tst_LiveSites::pullerWithoutLongPollGetsChangesAtItsPass()
{
    startSite(*siteB, dirB, nameB,
        pulling(portA, QStringLiteral("0"),
            QStringLiteral("<DataSet name=\"pull\"><DataParam name=\"long_poll\" value=\"0\"/>"
                           "</DataSet>")),
        SiteProcess::freePort());
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT count(*) FROM note"), QStringLiteral("100"), 30000);
    run(dbA, "UPDATE note SET body = 'changed at A' WHERE id = 7");
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT body FROM note WHERE id = 7"), QStringLiteral("changed at A"), 30000);
    QCOMPARE(waitingAt(portA), 0);
    QCOMPARE(siteB->count("Warning:"), 0);
}

QTEST_GUILESS_MAIN(tst_LiveSites)
#include "tst_livesites.moc"
