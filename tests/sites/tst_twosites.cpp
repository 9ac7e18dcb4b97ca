#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "cannedsite.h"
#include "siteconfig.h"
#include "sitepair.h"
#include "siteprocess.h"
#include "testdatabase.h"

// Two processes of the real program, each against its own database of the test cluster,
// serving and pulling from each other.
class tst_TwoSites : public QObject, private SitePair
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pullsChangesFromOtherSite();
    void remoteDownAndBack();
    void sitesPullFromEachOther();
    void schemaQualifiedTable();
    void badRemotesDoNotStopGoodOnes();

private:
    // These sites pass by their timer, which the tests count passes of: no long poll.
    void startTimedSite(SiteProcess &site, QTemporaryDir &dir, const QString &dbName,
        const QString &serversXml, quint16 port)
    {
        startSite(site, dir, dbName, withoutLongPoll() + serversXml, port);
    }
    QString dumpArt(QSqlDatabase db) { return value(db, artDump); }

    static const QString artDump;

    QTemporaryDir dirA, dirB;
    QDateTime testStart;
};

static const char artTable[] = "CREATE TABLE art (id bigint PRIMARY KEY, branch integer NOT NULL, "
                               "name text, price numeric(12,2), big bigint, precise numeric, "
                               "at timestamp, flag boolean, "
                               "modified timestamp NOT NULL DEFAULT localtimestamp)";
static const char noteTable[] = "(id integer PRIMARY KEY, branch integer, body text, "
                                "modified timestamp NOT NULL DEFAULT localtimestamp)";

// Rows first..last of every kind of value: NULLs, timestamps with milliseconds, numerics,
// bigints beyond what a double holds exactly.
static QString fillArt(int first, int last)
{
    return QStringLiteral(
        "INSERT INTO art SELECT i, i % 3, CASE WHEN i % 10 = 0 THEN NULL ELSE 'name ' || i END, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1.25 END, "
        "CASE i % 1000 WHEN 1 THEN 9007199254740993 WHEN 2 THEN -9223372036854775807 "
        "WHEN 3 THEN 9223372036854775807 ELSE i::bigint * 1000003 END, "
        "CASE i % 1000 WHEN 4 THEN 12345678901234567890.0123456789 WHEN 5 THEN 0.1 END, "
        "CASE WHEN i % 5 = 0 THEN NULL "
        "ELSE timestamp '2024-05-06 07:08:09.123' + i * interval '1 second' END, "
        "CASE WHEN i % 4 = 0 THEN NULL ELSE i % 2 = 0 END, "
        "localtimestamp - interval '1 day' + i * interval '1 millisecond' "
        "FROM generate_series(%1, %2) i")
        .arg(first)
        .arg(last);
}

// Every column but modified, which travels with milliseconds only.
const QString tst_TwoSites::artDump = QStringLiteral(
    "SELECT count(*) || E'\\n' || coalesce(string_agg(row(id, branch, name, price, big, precise, "
    "at, flag)::text, E'\\n' ORDER BY id), '') FROM art");

void tst_TwoSites::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dirA.isValid() && dirB.isValid());
}

void tst_TwoSites::init()
{
    QString error;
    QVERIFY2(createSites(QStringLiteral("site"), this, &error), qPrintable(error));
    for (QSqlDatabase db : {dbA, dbB}) {
        run(db, artTable);
        run(db, QStringLiteral("CREATE TABLE note %1").arg(noteTable));
        run(db, QStringLiteral("CREATE TABLE note_local %1").arg(noteTable));
    }
    testStart = QDateTime::currentDateTime();
}

void tst_TwoSites::cleanup()
{
    const QStringList broken = removeSites();
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(", ") + " reported memory or UB errors"));
}

static QString server(const QString &id, quint16 port, const QString &tablesXml)
{
    return SiteConfig::server(
        id, id, QStringLiteral("127.0.0.1"), QString::number(port), tablesXml);
}

static QString everyTick(const QString &table, const SiteConfig::Params &more = {})
{
    return SiteConfig::table(table, SiteConfig::Params {{"sync_time", "0"}} + more);
}

void tst_TwoSites::pullsChangesFromOtherSite()
{
    // GIVEN site A with 1,234 rows of art and some notes; site B pulls both from A
    run(dbA, fillArt(1, 1234));
    run(dbA,
        "INSERT INTO note (id, branch, body) SELECT i, i % 3, 'note ' || i "
        "FROM generate_series(1, 20) i");
    const quint16 portA = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    startTimedSite(*siteB, dirB, nameB,
        SiteConfig::servers({server("siteA", portA,
            everyTick("art")
                + everyTick(
                    "note", {{"client_table_name", "note_local"}, {"filter", "branch = 1"}}))}),
        SiteProcess::freePort());

    // THEN B holds A's rows, value for value, and the notes of branch 1 in its own table
    const QString noteDump
        = QStringLiteral("SELECT string_agg(row(id, branch, body)::text, ',' ORDER BY id) FROM %1");
    QTRY_COMPARE_WITH_TIMEOUT(dumpArt(dbB), dumpArt(dbA), 60000);
    QTRY_COMPARE(
        value(dbB, noteDump.arg("note_local")), value(dbA, noteDump.arg("note WHERE branch = 1")));
    QCOMPARE(value(dbB, "SELECT count(*) FROM note"), QStringLiteral("0"));
    QCOMPARE(value(dbB, "SELECT big || ' ' || precise FROM art WHERE id = 4"),
        value(dbA, "SELECT big || ' ' || precise FROM art WHERE id = 4"));
    QCOMPARE(value(dbB, "SELECT big FROM art WHERE id = 1"), QStringLiteral("9007199254740993"));

    // and B has recorded the pass times under the local table names
    const QString recorded = QStringLiteral(
        "SELECT string_agg(server_id || ' ' || table_to_sync, ',' ORDER BY table_to_sync) "
        "FROM sync.sync_table");
    QTRY_COMPARE(value(dbB, recorded), QStringLiteral("siteA art,siteA note_local"));
    QSqlQuery times(dbB);
    QVERIFY_SQL(times, exec("SELECT min(sync_time), max(sync_time) FROM sync.sync_table"));
    QVERIFY(times.next());
    QVERIFY(times.value(0).toDateTime() >= testStart.addSecs(-1));
    QVERIFY(times.value(1).toDateTime() <= QDateTime::currentDateTime());
    // and the two tables of the one server went in one tick
    QVERIFY(siteB->count("CLIENT: Info: \"siteA\" \"art\" 0 1 (") > 0);
    QVERIFY(siteB->count("CLIENT: Info: \"siteA\" \"note\" 0 2 (") > 0);

    // WHEN A changes, deletes and adds rows, and B holds a newer version of one of them
    run(dbB,
        "UPDATE art SET name = 'newer in B', modified = localtimestamp + interval '1 hour' "
        "WHERE id = 6");
    run(dbA, "BEGIN");
    run(dbA, "UPDATE art SET name = 'changed in A' WHERE id IN (5, 6, 7)");
    run(dbA, "DELETE FROM art WHERE id = 8");
    run(dbA, "INSERT INTO art (id, branch, name) VALUES (5000, 1, 'new in A')");
    run(dbA, "COMMIT");
    run(dbA, "INSERT INTO note (id, branch, body) VALUES (100, 1, 'one'), (101, 2, 'two')");

    // THEN B follows, but keeps its newer row
    const QString row = QStringLiteral("SELECT coalesce(name, 'null') FROM art WHERE id = %1");
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, row.arg(7)), QStringLiteral("changed in A"), 30000);
    QTRY_COMPARE(value(dbB, "SELECT count(*) FROM art WHERE id = 8"), QStringLiteral("0"));
    QTRY_COMPARE(value(dbB, row.arg(5000)), QStringLiteral("new in A"));
    QCOMPARE(value(dbB, row.arg(5)), QStringLiteral("changed in A"));
    QCOMPARE(value(dbB, row.arg(6)), QStringLiteral("newer in B"));
    QTRY_COMPARE(
        value(dbB, noteDump.arg("note_local")), value(dbA, noteDump.arg("note WHERE branch = 1")));
    QVERIFY(siteA->isRunning() && siteB->isRunning());
    QCOMPARE(siteB->count("Critical:"), 0);
}

void tst_TwoSites::remoteDownAndBack()
{
    run(dbA, fillArt(1, 300));
    const quint16 portA = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    startTimedSite(*siteB, dirB, nameB,
        SiteConfig::servers({server("siteA", portA, everyTick("art"))}), SiteProcess::freePort());
    QTRY_COMPARE_WITH_TIMEOUT(dumpArt(dbB), dumpArt(dbA), 60000);

    // WHEN A goes down and its data changes meanwhile
    siteA->stop();
    run(dbA, "UPDATE art SET name = 'while down' WHERE id = 10");
    run(dbA, "DELETE FROM art WHERE id = 11");

    // THEN B warns once and then only notes each failed pass
    const QString refused = QStringLiteral(
        "CLIENT: Warning: ERROR: syncronization failed! Table: \"art\" Client: \"siteA\" "
        "Error: \"Connection refused\"");
    const QString failedPass = QStringLiteral("CLIENT: Info: clientFinished \"siteA\" \"art\" 0 (");
    QTRY_VERIFY_WITH_TIMEOUT(siteB->count(failedPass) >= 5, 20000);
    QCOMPARE(siteB->count(refused), 1);
    QVERIFY(siteB->count("ERROR: syncronization failed!") <= 2); // a pass cut by the stop

    // WHEN A comes back on its port THEN B catches up, with no further warning
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    QTRY_COMPARE_WITH_TIMEOUT(dumpArt(dbB), dumpArt(dbA), 30000);
    QCOMPARE(value(dbB, "SELECT name FROM art WHERE id = 10"), QStringLiteral("while down"));
    QCOMPARE(siteB->count(refused), 1);
}

void tst_TwoSites::sitesPullFromEachOther()
{
    // GIVEN A and B with rows of their own, each pulling art from the other
    run(dbA, fillArt(1, 600));
    run(dbB, fillArt(100001, 100600));
    const quint16 portA = SiteProcess::freePort();
    const quint16 portB = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA,
        SiteConfig::servers({server("siteB", portB, everyTick("art"))}), portA);
    startTimedSite(*siteB, dirB, nameB,
        SiteConfig::servers({server("siteA", portA, everyTick("art"))}), portB);

    // THEN both hold all 1,200 rows
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbA, "SELECT count(*) FROM art"), QStringLiteral("1200"), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(dumpArt(dbB), dumpArt(dbA), 60000);
    // (A may have warned that B was not up yet)
    const int warningsA = siteA->count("CLIENT: Warning:");
    const int warningsB = siteB->count("CLIENT: Warning:");

    // WHEN each side changes a row and B deletes one THEN the other side follows
    run(dbA, "UPDATE art SET name = 'from A' WHERE id = 5");
    run(dbB, "UPDATE art SET name = 'from B' WHERE id = 100005");
    run(dbB, "DELETE FROM art WHERE id = 100006");
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT name FROM art WHERE id = 5"), QStringLiteral("from A"), 30000);
    QTRY_COMPARE(value(dbA, "SELECT name FROM art WHERE id = 100005"), QStringLiteral("from B"));
    QTRY_COMPARE(value(dbA, "SELECT count(*) FROM art WHERE id = 100006"), QStringLiteral("0"));
    QTRY_COMPARE(dumpArt(dbB), dumpArt(dbA));

    // THEN the rows come to rest: further passes on both sides change no modified time
    const QString stamps
        = QStringLiteral("SELECT md5(string_agg(id || ' ' || modified, ',' ORDER BY id)) FROM art");
    const QString passDone = QStringLiteral("CLIENT: Info: end updateSyncTable");
    const auto settle = [&] {
        const int a = siteA->count(passDone), b = siteB->count(passDone);
        QTRY_VERIFY_WITH_TIMEOUT(
            siteA->count(passDone) >= a + 3 && siteB->count(passDone) >= b + 3, 30000);
    };
    settle();
    const QString restA = value(dbA, stamps), restB = value(dbB, stamps);
    settle();
    QCOMPARE(value(dbA, stamps), restA);
    QCOMPARE(value(dbB, stamps), restB);
    QSqlQuery a(dbA), b(dbB);
    QVERIFY_SQL(a, exec("SELECT modified FROM art WHERE id = 5"));
    QVERIFY_SQL(b, exec("SELECT modified FROM art WHERE id = 5"));
    QVERIFY(a.next() && b.next());
    QVERIFY(qAbs(a.value(0).toDateTime().msecsTo(b.value(0).toDateTime())) <= 1);
    QCOMPARE(siteA->count("CLIENT: Warning:"), warningsA);
    QCOMPARE(siteB->count("CLIENT: Warning:"), warningsB);
}

// A table served under its schema's name, beside a namesake in another schema whose deleted keys
// must not reach the puller.
void tst_TwoSites::schemaQualifiedTable()
{
    // GIVEN shop.items and public.items at A, the latter with sync triggers of its own
    for (QSqlDatabase db : {dbA, dbB}) {
        run(db, "CREATE SCHEMA shop");
        run(db,
            "CREATE TABLE shop.items (id integer PRIMARY KEY, name text, modified timestamp NOT "
            "NULL DEFAULT localtimestamp)");
    }
    run(dbA, "CREATE TABLE items (id integer PRIMARY KEY, modified timestamp)");
    run(dbA,
        "CREATE TRIGGER tg_del_items BEFORE DELETE ON items FOR EACH ROW EXECUTE PROCEDURE "
        "sync.delete_sync_func()");
    run(dbA,
        "INSERT INTO shop.items (id, name) SELECT i, 'item ' || i FROM generate_series(1, 5) i");
    run(dbA, "INSERT INTO items (id) SELECT i FROM generate_series(1, 5) i");
    const quint16 portA = SiteProcess::freePort();
    QString error;
    const QString configA = TestDatabase::writeConfig(
        dirA.path(), nameA, TestDatabase::servedXml({QStringLiteral("shop.items")}));
    QVERIFY2(siteA->start(configA, portA, &error), qPrintable(error));
    startTimedSite(*siteB, dirB, nameB,
        SiteConfig::servers({server("siteA", portA, everyTick("shop.items"))}),
        SiteProcess::freePort());
    const QString ids
        = QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY id) FROM shop.items");
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, ids), QStringLiteral("1,2,3,4,5"), 60000);
    // (and the service gave shop.items its triggers, named apart from the namesake's)
    QCOMPARE(value(dbA,
                 "SELECT string_agg(tgname, ' ' ORDER BY tgname) FROM pg_trigger WHERE tgrelid = "
                 "'shop.items'::regclass"),
        QStringLiteral("tg_del_shop_items tg_sync tg_sync_insert"));

    // WHEN A deletes a row of shop.items, and the namesake loses other rows
    run(dbA, "DELETE FROM items WHERE id IN (3, 4)");
    run(dbA, "DELETE FROM shop.items WHERE id = 2");

    // THEN B deletes that row only
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, ids), QStringLiteral("1,3,4,5"), 30000);
    const QString passDone = QStringLiteral("CLIENT: Info: end updateSyncTable");
    const int passes = siteB->count(passDone);
    QTRY_VERIFY_WITH_TIMEOUT(siteB->count(passDone) >= passes + 2, 30000);
    QCOMPARE(value(dbB, ids), QStringLiteral("1,3,4,5"));
}

void tst_TwoSites::badRemotesDoNotStopGoodOnes()
{
    // GIVEN B pulling from A, from a site that answers garbage, from a server entry with a
    // port that is not a number, one without tables and one where nothing listens
    run(dbA, fillArt(1, 50));
    run(dbB, "CREATE TABLE junk " + QString::fromLatin1(noteTable));
    CannedSite garbage;
    garbage.setResponder(
        [](const CannedSite::Request &) { return CannedSite::jsonAnswer(QByteArray("<html>")); });
    const quint16 portA = SiteProcess::freePort();
    startTimedSite(*siteA, dirA, nameA, QString(), portA);
    startTimedSite(*siteB, dirB, nameB,
        SiteConfig::servers({server("garbage", garbage.serverPort(), everyTick("junk")),
            SiteConfig::server("badport", "badport", "127.0.0.1", "eighty", everyTick("junk")),
            "<DataSet name=\"bare\"><DataParam name=\"id\" value=\"bare\"/></DataSet>",
            server("down", SiteProcess::freePort(), everyTick("junk")),
            server("siteA", portA, everyTick("art"))}),
        SiteProcess::freePort());

    // THEN A's table arrives, every bad remote fails at every tick and is warned about once
    // with its text, and only the good pass is recorded
    QTRY_COMPARE_WITH_TIMEOUT(dumpArt(dbB), dumpArt(dbA), 60000);
    QTRY_VERIFY(garbage.requestCount() >= 3);
    const QString failed = QStringLiteral("CLIENT: Warning: ERROR: syncronization failed! Table: "
                                          "\"junk\" Client: \"%1\" Error: \"%2\"");
    for (const char *bad : {"badport", "down"})
        QTRY_VERIFY(
            siteB->count(QStringLiteral("CLIENT: Info: clientFinished \"") + bad + "\" \"junk\" ")
            >= 3);
    QCOMPARE(siteB->count(failed.arg("garbage", "Invalid JSON received")), 1);
    QCOMPARE(siteB->count(failed.arg("badport", "Connection refused")), 1);
    QCOMPARE(siteB->count(failed.arg("down", "Connection refused")), 1);
    // Each server keeps its own schedule: the bad ones need not wait for A's pass to end.
    QTRY_COMPARE(value(dbB,
                     "SELECT string_agg(server_id || ' ' || table_to_sync, ',') "
                     "FROM sync.sync_table"),
        QStringLiteral("siteA art"));
    QCOMPARE(value(dbB, "SELECT count(*) FROM junk"), QStringLiteral("0"));
    QVERIFY(siteB->isRunning());
    QCOMPARE(siteB->count("Critical:"), 0);
}

QTEST_GUILESS_MAIN(tst_TwoSites)
#include "tst_twosites.moc"
