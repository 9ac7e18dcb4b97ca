#include <QSqlQuery>
#include <QtTest>

#include "faultsitecluster.h"
#include "faultsitepair.h"
#include "faultsitetable.h"
#include "siteprocess.h"
#include "testdatabase.h"

// Site A's PostgreSQL server goes down and comes back while site B is in the middle of pulling
// from A. A's database lives in a cluster of this test's own, so the shared cluster is untouched.
class tst_FaultsDbRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteDatabaseRestartedInPass();

private:
    FaultSiteCluster cluster;
    FaultSitePair sites {&cluster, nullptr};
};

static const int Rows = 12000;

void tst_FaultsDbRestart::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(sites.create(QStringLiteral("faults_restart"), Rows, &error), qPrintable(error));
}

void tst_FaultsDbRestart::cleanupTestCase()
{
    sites.remove();
}

void tst_FaultsDbRestart::remoteDatabaseRestartedInPass()
{
    // GIVEN site A on its own cluster and site B pulling A's 12,000 rows
    QSqlDatabase dbA = sites.a(), dbB = sites.b();
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QString error;
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(FaultSiteTable::count(dbB) >= 2250, 60000);

    // WHEN A's PostgreSQL server stops in the middle of that pass
    const QDateTime halted = QDateTime::currentDateTime();
    QVERIFY2(cluster.halt(&error), qPrintable(error));

    // THEN the pass fails with one warning, later passes fail with the info line alone,
    // and nothing is recorded while A's database is away
    const QString failed = QStringLiteral(
        "CLIENT: Warning: ERROR: syncronization failed! Table: \"fault_rows\" Client: \"siteA\" "
        "Error:");
    const QString passReport
        = QStringLiteral("CLIENT: Info: clientFinished \"siteA\" \"fault_rows\" 0 (");
    QTRY_VERIFY_WITH_TIMEOUT(siteB.count(failed) == 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(siteB.count(passReport) >= 3, 30000);
    QCOMPARE(siteB.count(failed), 1);
    qInfo().noquote() << "site B:" << siteB.lines(failed).value(0).section(failed, 1);
    QCOMPARE(siteB.count(QStringLiteral("start updateSyncTable")), 0);
    QCOMPARE(FaultSiteTable::value(dbB, QStringLiteral("SELECT count(*) FROM sync.sync_table")),
        QStringLiteral("0"));
    QVERIFY(FaultSiteTable::count(dbB) < Rows);

    // WHEN the server is back THEN a following pass brings B level with A, and only a pass that
    // began after the stop is recorded
    QVERIFY2(cluster.resume(&error), qPrintable(error));
    dbA.close();
    QVERIFY(dbA.open());
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 120000);
    QTRY_COMPARE(FaultSiteTable::value(dbB, QStringLiteral("SELECT count(*) FROM sync.sync_table")),
        QStringLiteral("1"));
    QSqlQuery recorded(dbB);
    QVERIFY_SQL(recorded, exec("SELECT sync_time FROM sync.sync_table"));
    QVERIFY(recorded.next());
    QVERIFY(recorded.value(0).toDateTime() >= halted);
    QVERIFY(siteA.isRunning() && siteB.isRunning());
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
}

QTEST_GUILESS_MAIN(tst_FaultsDbRestart)
#include "tst_faultsdbrestart.moc"
