#include <QSqlQuery>
#include <QtTest>

#include "faultsitepair.h"
#include "faultsiteproc.h"
#include "faultsitetable.h"
#include "siteprocess.h"
#include "testdatabase.h"

// Site B killed outright (SIGKILL) in the middle of its first pull of a table of many pages,
// then started again.
class tst_FaultsKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedInFirstPullConvergesAfterRestart();

private:
    FaultSitePair sites;
};

static const int Rows = 12000; // 24 pages

void tst_FaultsKill::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY2(sites.create(QStringLiteral("faults_kill"), Rows, &error), qPrintable(error));
}

void tst_FaultsKill::cleanupTestCase()
{
    sites.remove();
}

void tst_FaultsKill::killedInFirstPullConvergesAfterRestart()
{
    // GIVEN site A serving 12,000 rows and site B pulling them, page by page
    const QSqlDatabase dbA = sites.a(), dbB = sites.b();
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QString error;
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));

    // WHEN B is killed once it holds some of the pages, most likely in the middle of one
    QTRY_VERIFY_WITH_TIMEOUT(FaultSiteTable::count(dbB) >= 2250, 60000);
    const qint64 pid = FaultSiteProc::pidOf(sites.configB());
    QVERIFY(pid > 0);
    QVERIFY(FaultSiteProc::kill(pid));
    QTRY_VERIFY(!siteB.isRunning());
    const int rowsAtKill = FaultSiteTable::count(dbB);
    qInfo() << "site B killed holding" << rowsAtKill << "of" << Rows << "rows";
    QVERIFY2(rowsAtKill < Rows, "the pull ended before the kill");

    // THEN the cut pass recorded nothing
    const QString records = QStringLiteral("SELECT count(*) FROM sync.sync_table");
    QCOMPARE(FaultSiteTable::value(dbB, records), QStringLiteral("0"));

    // WHEN B starts again THEN it pulls the table anew and holds exactly A's rows
    const QDateTime restarted = QDateTime::currentDateTime();
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 120000);
    QCOMPARE(FaultSiteTable::value(dbB,
                 QStringLiteral("SELECT count(DISTINCT id) || ' ' || min(id) || ' ' || max(id) "
                                "FROM %1")
                     .arg(FaultSiteTable::name())),
        QStringLiteral("%1 1 %1").arg(Rows));

    // and one record, of a pass of the restarted process
    QTRY_COMPARE(FaultSiteTable::value(dbB, records), QStringLiteral("1"));
    QSqlQuery recorded(dbB);
    QVERIFY_SQL(recorded, exec("SELECT server_id, table_to_sync, sync_time FROM sync.sync_table"));
    QVERIFY(recorded.next());
    QCOMPARE(recorded.value(0).toString(), QStringLiteral("siteA"));
    QCOMPARE(recorded.value(1).toString(), FaultSiteTable::name());
    QVERIFY(recorded.value(2).toDateTime() >= restarted.addSecs(-1));
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
    QVERIFY(siteA.isRunning());
}

QTEST_GUILESS_MAIN(tst_FaultsKill)
#include "tst_faultskill.moc"
