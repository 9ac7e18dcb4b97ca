#include <QtTest>

#include "faultsitecluster.h"
#include "faultsitepair.h"
#include "faultsitetable.h"
#include "siteprocess.h"
#include "testdatabase.h"

// Site B's own PostgreSQL server restarts while B runs. Its pulling connection then looks open but
// answers nothing; B must notice, reconnect and go on pulling. B's database lives in a cluster of
// this test's own, so the shared cluster is untouched.
class tst_FaultsLocalRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void localDatabaseRestartedWhileRunning();
    void quickRestartReconnectsApplyConnections();

private:
    void startBoth(SiteProcess &siteA, SiteProcess &siteB);

    FaultSiteCluster cluster;
    FaultSitePair sites {nullptr, &cluster};
};

static const int Rows = 2000;

void tst_FaultsLocalRestart::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(sites.create(QStringLiteral("faults_local"), Rows, &error), qPrintable(error));
}

void tst_FaultsLocalRestart::cleanupTestCase()
{
    sites.remove();
}

void tst_FaultsLocalRestart::startBoth(SiteProcess &siteA, SiteProcess &siteB)
{
    QString error;
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));
}

void tst_FaultsLocalRestart::localDatabaseRestartedWhileRunning()
{
    // GIVEN site B in step with site A
    QSqlDatabase dbA = sites.a(), dbB = sites.b();
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QString error;
    startBoth(siteA, siteB);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);

    // WHEN B's PostgreSQL server stops, stays away for a moment and comes back, and A changes
    QVERIFY2(cluster.halt(&error), qPrintable(error));
    const QString lost = QStringLiteral("Warning: Lost the connection to the DB, reconnecting!");
    QTRY_VERIFY_WITH_TIMEOUT(siteB.count(lost) >= 1, 30000);
    QTest::qWait(6000); // an attempt to reconnect fails meanwhile, without a word
    QVERIFY2(cluster.resume(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(
        siteB.count(QStringLiteral("Info: Database reachable again after ")) == 1, 30000);
    dbB.close();
    QVERIFY(dbB.open());
    // New rows, changed now: the fill dates its rows two days back.
    QVERIFY2(TestDatabase::exec(dbA, FaultSiteTable::fillStatement(Rows + 1, Rows + 500), &error),
        qPrintable(error));
    QVERIFY2(TestDatabase::exec(dbA,
                 QStringLiteral("UPDATE %1 SET modified = localtimestamp(3) WHERE id > %2")
                     .arg(FaultSiteTable::name())
                     .arg(Rows),
                 &error),
        qPrintable(error));

    // THEN B reconnects on its own and pulls A's new rows
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);
    QCOMPARE(FaultSiteTable::count(dbB), Rows + 500);
    QVERIFY(siteA.isRunning() && siteB.isRunning());
}

// A restart quick enough that B's own connection never sees it: the next pages find their apply
// connections dead, open them again and are applied, and B says what happened (no false "No
// primary key found").
void tst_FaultsLocalRestart::quickRestartReconnectsApplyConnections()
{
    QSqlDatabase dbA = sites.a(), dbB = sites.b();
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QString error;
    startBoth(siteA, siteB);
    if (QTest::currentTestFailed())
        return;
    // (pages applied, so that B's apply connections are open)
    const QString change
        = QStringLiteral("UPDATE %1 SET modified = localtimestamp(3), note = '%2' WHERE id <= 700");
    QVERIFY2(TestDatabase::exec(dbA, change.arg(FaultSiteTable::name(), "before"), &error),
        qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);

    // WHEN B's PostgreSQL server restarts at once, and then A changes rows
    QVERIFY2(cluster.halt(&error) && cluster.resume(&error), qPrintable(error));
    dbB.close();
    QVERIFY(dbB.open());
    QVERIFY2(TestDatabase::exec(dbA, change.arg(FaultSiteTable::name(), "again"), &error),
        qPrintable(error));

    // THEN B applies them, having reopened its apply connections, and names the cause
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);
    QVERIFY(siteB.count(QStringLiteral("connection to the database lost, reconnected")) >= 1);
    QCOMPARE(siteB.count(QStringLiteral("No primary key found")), 0);
}

QTEST_GUILESS_MAIN(tst_FaultsLocalRestart)
#include "tst_faultslocalrestart.moc"
