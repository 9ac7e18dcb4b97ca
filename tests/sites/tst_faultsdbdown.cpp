#include <QElapsedTimer>
#include <QtTest>

#include "faultsitecluster.h"
#include "faultsitepair.h"
#include "faultsitetable.h"
#include "siteprocess.h"
#include "testdatabase.h"

// Site B starts while its own database server is down, and catches up once it is back. B's
// database lives in a cluster of this test's own, so the shared cluster is untouched.
class tst_FaultsDbDown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void localDatabaseDownAtStart();

private:
    FaultSiteCluster cluster;
    FaultSitePair sites {nullptr, &cluster};
};

static const int Rows = 3000;

void tst_FaultsDbDown::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(sites.create(QStringLiteral("faults_down"), Rows, &error), qPrintable(error));
    sites.b().close();
}

void tst_FaultsDbDown::cleanupTestCase()
{
    sites.remove();
}

void tst_FaultsDbDown::localDatabaseDownAtStart()
{
    // GIVEN site A serving its rows, and site B's database server down
    QSqlDatabase dbA = sites.a(), dbB = sites.b();
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QString error;
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));
    QVERIFY2(cluster.halt(&error), qPrintable(error));

    // WHEN B starts
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));

    // THEN it says so once, and its attempts every 5 seconds say nothing more
    const QString startFailed
        = QStringLiteral("CLIENT: Warning: Failed to start the Client, problem with the DB!");
    QTRY_COMPARE_WITH_TIMEOUT(siteB.count(startFailed), 1, 10000);
    QTest::qWait(12000);
    QCOMPARE(siteB.lines(QStringLiteral("Warning:")).size(), 2); // the start line, LastError
    QCOMPARE(siteB.count(QStringLiteral("clientFinished")), 0);

    // WHEN the database server is back THEN the next attempt, within 5 s, reconnects and says
    // so once, and B catches up at once, since the table's sync time of 0 leaves no wait
    QVERIFY2(cluster.resume(&error), qPrintable(error));
    QElapsedTimer resumed;
    resumed.start();
    const QString back = QStringLiteral("CLIENT: Info: Database reachable again after ");
    QTRY_COMPARE_WITH_TIMEOUT(siteB.count(back), 1, 10000);
    qInfo() << "reconnected" << resumed.elapsed() << "ms after the database was back";
    QVERIFY2(resumed.elapsed() <= 7500, "no attempt within 5 s of the database's return");
    QVERIFY(dbB.open());
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);
    qInfo() << "caught up" << resumed.elapsed() << "ms after the database was back";
    QTRY_VERIFY(siteB.count(QStringLiteral("CLIENT: Info: end updateSyncTable \"siteA\"")) > 0);
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
    QVERIFY(siteA.isRunning() && siteB.isRunning());
}

QTEST_GUILESS_MAIN(tst_FaultsDbDown)
#include "tst_faultsdbdown.moc"
