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
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));

    // THEN it says so once and tries again every 5 seconds
    const QString startFailed
        = QStringLiteral("CLIENT: Warning: Failed to start the Client, problem with the DB!");
    const QString retryFailed
        = QStringLiteral("CLIENT: Warning: Fail to start the Client, problem recconecting the DB!");
    QTRY_COMPARE_WITH_TIMEOUT(siteB.count(startFailed), 1, 10000);
    QList<qint64> retries;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QTRY_VERIFY_WITH_TIMEOUT(siteB.count(retryFailed) >= attempt, 10000);
        retries << clock.elapsed();
    }
    qInfo() << "reconnection attempts failed at" << retries << "ms after start";
    QVERIFY2(retries.at(0) >= 3500 && retries.at(0) <= 7500, "first retry not after 5 s");
    for (int i = 1; i < retries.size(); ++i)
        QVERIFY2(
            retries.at(i) - retries.at(i - 1) >= 4000 && retries.at(i) - retries.at(i - 1) <= 7000,
            "retries not 5 s apart");
    QCOMPARE(siteB.count(retryFailed), 3);
    QCOMPARE(siteB.count(QStringLiteral("clientFinished")), 0);

    // WHEN the database server is back THEN the next attempt reconnects and B catches up at
    // once, since the table's sync time of 0 leaves no wait before the first tick
    QVERIFY2(cluster.resume(&error), qPrintable(error));
    const qint64 resumed = clock.elapsed();
    const int failedRetries = siteB.count(retryFailed);
    QVERIFY(dbB.open());
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);
    qInfo() << "caught up" << clock.elapsed() - resumed << "ms after the database was back";
    QVERIFY(siteB.count(retryFailed) <= failedRetries + 1);
    QTRY_VERIFY(siteB.count(QStringLiteral("CLIENT: Info: end updateSyncTable \"siteA\"")) > 0);
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
    QVERIFY(siteA.isRunning() && siteB.isRunning());
}

QTEST_GUILESS_MAIN(tst_FaultsDbDown)
#include "tst_faultsdbdown.moc"
