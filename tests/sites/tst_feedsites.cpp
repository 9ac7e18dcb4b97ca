#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "siteconfig.h"
#include "sitepair.h"
#include "siteprocess.h"
#include "testdatabase.h"

// The change feed between processes of the real program: rows reach every site whatever their
// modified says, and nothing is sent back where it came from.
class tst_FeedSites : public QObject, private SitePair
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hopsThroughASiteThatPulls();
    void longOpenTransactionReachesPuller();
    void sitesPullingFromEachOtherSendNothingBack();
    void expiredCursorMakesOneFullPass();
    void plainRequestsAnsweredAsBefore();

private:
    // These sites pass by their timer, which the tests count passes of: no long poll.
    void startTimedSite(SiteProcess &site, QTemporaryDir &dir, const QString &dbName,
        const QString &serversXml, quint16 port)
    {
        startSite(site, dir, dbName, withoutLongPoll() + serversXml, port);
    }
    // Passes B finished so far.
    int passesOfB() { return siteB->count(QStringLiteral("end updateSyncTable")); }
    QString dump(QSqlDatabase db) { return value(db, artDump); }

    static const QString artDump;
    QTemporaryDir dirA, dirB, dirC;
};

static const char artTable[]
    = "CREATE TABLE art (id bigint PRIMARY KEY, name text, price numeric(12,2), at timestamp, "
      "flag boolean, modified timestamp(3) NOT NULL DEFAULT localtimestamp)";

// Every column, modified too (held in milliseconds at both ends).
const QString tst_FeedSites::artDump
    = QStringLiteral("SELECT count(*) || E'\\n' || coalesce(string_agg(row(id, name, price, at, "
                     "flag, modified)::text, E'\\n' ORDER BY id), '') FROM art");

static QString fillArt(int first, int last, const QString &modified)
{
    return QStringLiteral("INSERT INTO art SELECT i, 'name ' || i, i * 1.25, timestamp "
                          "'2024-05-06 07:08:09.123' + i * interval '1 second', i % 2 = 0, %3 "
                          "FROM generate_series(%1, %2) i")
        .arg(first)
        .arg(last)
        .arg(modified);
}

static QString server(const QString &id, quint16 port)
{
    return SiteConfig::server(id, id, QStringLiteral("127.0.0.1"), QString::number(port),
        SiteConfig::table(QStringLiteral("art"), SiteConfig::Params {{"sync_time", "0"}}));
}

void tst_FeedSites::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dirA.isValid() && dirB.isValid() && dirC.isValid());
}

void tst_FeedSites::init()
{
    QString error;
    QVERIFY2(createSites(QStringLiteral("feed"), this, &error), qPrintable(error));
    for (QSqlDatabase db : {dbA, dbB})
        run(db, artTable);
}

void tst_FeedSites::cleanup()
{
    const QStringList broken = removeSites();
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(", ") + " reported memory or UB errors"));
}

// C -> A -> B: C's rows, stamped years back, reach B through A although A takes them long after
// B's passes began.
void tst_FeedSites::hopsThroughASiteThatPulls()
{
    const QString nameC = TestDatabase::uniqueName(QStringLiteral("feed_c"));
    QString error;
    QVERIFY2(TestDatabase::create(nameC, &error), qPrintable(error));
    {
        QSqlDatabase dbC = TestDatabase::open(QStringLiteral("c"), nameC);
        QVERIFY(dbC.isOpen());
        run(dbC, artTable);
        run(dbC, fillArt(1, 1200, "timestamp '2015-03-04 05:06:07.891' + i * interval '1 ms'"));
        SiteProcess siteC(QStringLiteral("site C"));

        // GIVEN B pulling from A for a while, A empty
        const quint16 portA = SiteProcess::freePort();
        const quint16 portC = SiteProcess::freePort();
        startTimedSite(*siteB, dirB, nameB, SiteConfig::servers({server("siteA", portA)}),
            SiteProcess::freePort());
        startTimedSite(*siteA, dirA, nameA, QString(), portA);
        QTRY_VERIFY_WITH_TIMEOUT(passesOfB() >= 3, 30000);

        // WHEN A starts pulling from C
        startTimedSite(siteC, dirC, nameC, QString(), portC);
        siteA->stop();
        startTimedSite(*siteA, dirA, nameA, SiteConfig::servers({server("siteC", portC)}), portA);

        // THEN B ends equal to C, every column
        QTRY_COMPARE_WITH_TIMEOUT(dump(dbA), dump(dbC), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbC), 60000);
        // and a change at C still travels both hops
        run(dbC,
            "UPDATE art SET name = 'changed at C', modified = timestamp '2016-01-01' "
            "WHERE id = 7");
        QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbC), 60000);
        QCOMPARE(siteB->count("Critical:"), 0);
        siteC.stop();
        dbC.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("c"));
    TestDatabase::drop(nameC);
}

// A transaction that stamps rows two hours back (over rows of a day ago, so that they are newer)
// and stays open across several passes of B: B gets its rows in the pass after the commit.
void tst_FeedSites::longOpenTransactionReachesPuller()
{
    run(dbA, fillArt(1, 300, "localtimestamp(3) - interval '1 day'"));
    const quint16 portA = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    startTimedSite(*siteB, dirB, nameB, SiteConfig::servers({server("siteA", portA)}),
        SiteProcess::freePort());
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbA), 60000);

    QSqlDatabase writer = QSqlDatabase::cloneDatabase(dbA, QStringLiteral("writer"));
    QVERIFY(writer.open());
    {
        QSqlQuery open(writer);
        QVERIFY(open.exec("BEGIN"));
        QVERIFY(open.exec("UPDATE art SET name = 'late', modified = localtimestamp(3) - interval "
                          "'2 hours' WHERE id BETWEEN 10 AND 19"));
        const int before = passesOfB();
        QTRY_VERIFY_WITH_TIMEOUT(passesOfB() >= before + 3, 30000);
        QCOMPARE(value(dbB, "SELECT count(*) FROM art WHERE name = 'late'"), QStringLiteral("0"));
        QVERIFY(open.exec("COMMIT"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT count(*) FROM art WHERE name = 'late'"), QStringLiteral("10"), 30000);
    QCOMPARE(dump(dbB), dump(dbA));
    writer.close();
    writer = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));
}

// A change made at A reaches B once and is not sent back to A.
void tst_FeedSites::sitesPullingFromEachOtherSendNothingBack()
{
    run(dbA, fillArt(1, 100, "localtimestamp(3)"));
    const quint16 portA = SiteProcess::freePort();
    const quint16 portB = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, SiteConfig::servers({server("siteB", portB)}), portA);
    startTimedSite(*siteB, dirB, nameB, SiteConfig::servers({server("siteA", portA)}), portB);
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbA), 60000);
    // Both captures are in place once each side has answered the other.
    QTRY_VERIFY_WITH_TIMEOUT(value(dbB,
                                 "SELECT count(*) FROM pg_trigger WHERE tgname = "
                                 "'tg_sync'")
            == QStringLiteral("1"),
        30000);

    const QString sinceA = value(dbA, "SELECT coalesce(max(id), 0) FROM sync.change_log");
    const QString sinceB = value(dbB, "SELECT coalesce(max(id), 0) FROM sync.change_log");
    run(dbA, "UPDATE art SET name = 'from A' WHERE id = 5");
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT name FROM art WHERE id = 5"), QStringLiteral("from A"), 30000);
    // a few more passes each way
    const int passes = passesOfB();
    QTRY_VERIFY_WITH_TIMEOUT(passesOfB() >= passes + 3, 30000);

    // THEN B applied it once, A logged only its own change, and A's passes from B moved nothing
    QCOMPARE(value(dbB, "SELECT count(*) FROM sync.change_log WHERE id > " + sinceB),
        QStringLiteral("1"));
    QCOMPARE(value(dbB,
                 "SELECT origin LIKE '%/' || current_database() FROM sync.change_log "
                 "WHERE id > "
                     + sinceB),
        QStringLiteral("false"));
    QVERIFY(value(dbB, "SELECT origin FROM sync.change_log WHERE id > " + sinceB).endsWith(nameA));
    QCOMPARE(value(dbA, "SELECT count(*) FROM sync.change_log WHERE id > " + sinceA),
        QStringLiteral("1"));
    QCOMPARE(value(dbA, "SELECT origin IS NULL FROM sync.change_log WHERE id > " + sinceA),
        QStringLiteral("true"));
    const QStringList passesOfA = siteA->lines(QStringLiteral("Pass of art from siteB done:"));
    QVERIFY(!passesOfA.isEmpty());
    QCOMPARE(siteA->count(QStringLiteral("Pass of art from siteB done: 1 rows")), 0);
}

// The log trimmed past B's cursor: the next pass warns once, pulls the whole table and converges.
void tst_FeedSites::expiredCursorMakesOneFullPass()
{
    run(dbA, fillArt(1, 600, "localtimestamp(3)"));
    const quint16 portA = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    startTimedSite(*siteB, dirB, nameB, SiteConfig::servers({server("siteA", portA)}),
        SiteProcess::freePort());
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbA), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(
        value(dbB, "SELECT feed_cursor FROM sync.sync_table").contains(QLatin1Char(':')), 30000);

    // WHEN A's purge marks the log and trims it as it does once a day, with a horizon past B's
    // cursor (another session's transaction older than that cursor holds the horizon back: the
    // trim is tried again until B notices), and rows change
    const auto trim = [&] {
        run(dbA, "SELECT pg_current_xact_id()"); // an id past B's cursor
        run(dbA, "BEGIN");
        run(dbA, "UPDATE art SET name = 'after the trim' WHERE id IN (3, 4)");
        run(dbA,
            "INSERT INTO sync.change_log_marks (horizon, trimmed) "
            "SELECT pg_snapshot_xmin(pg_current_snapshot()), true");
        run(dbA,
            "DELETE FROM sync.change_log WHERE txid < (SELECT max(horizon) FROM "
            "sync.change_log_marks WHERE trimmed)");
        run(dbA, "COMMIT");
    };
    const QString expiredLine = QStringLiteral("cursor expired on the server");
    QElapsedTimer waited;
    waited.start();
    while (siteB->count(expiredLine) == 0 && waited.elapsed() < 30000) {
        trim();
        QTest::qWait(2000);
    }

    // THEN B warns once, makes a full pass and equals A; its fresh cursor holds
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbA), 60000);
    QCOMPARE(siteB->count(expiredLine), 1);
    run(dbA, "UPDATE art SET name = 'later' WHERE id = 5");
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB), dump(dbA), 30000);
    QCOMPARE(siteB->count(expiredLine), 1);
    QCOMPARE(siteB->count(QStringLiteral("ERROR: syncronization failed!")), 0);
}

// What a request of a plain peer gets does not change: no feed header; with the feed's item, the
// cursor comes along.
void tst_FeedSites::plainRequestsAnsweredAsBefore()
{
    run(dbA, fillArt(1, 3, "timestamp '2020-01-01'"));
    const quint16 portA = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    const auto get = [&](const QByteArray &target) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), portA);
        if (!socket.waitForConnected(5000))
            return QByteArray();
        socket.write("GET " + target + " HTTP/1.0\r\n\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer;
    };
    const QByteArray plain = get("/GetTableData?table=art");
    QVERIFY(plain.startsWith("HTTP/1.0 200 Ok\r\nContent-Type: application/json; "
                             "charset=UTF-8\r\n\r\n[\n    {\n"));
    QVERIFY(!plain.contains("X-Sync-"));
    QCOMPARE(plain.count("\"id\":"), 3);
    const QByteArray fed = get("/GetTableData?table=art&cursor=");
    QVERIFY(fed.contains("\r\nX-Sync-Cursor: "));
    QCOMPARE(fed.mid(fed.indexOf("\r\n\r\n")), plain.mid(plain.indexOf("\r\n\r\n")));
}

QTEST_GUILESS_MAIN(tst_FeedSites)
#include "tst_feedsites.moc"
