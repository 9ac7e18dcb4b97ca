#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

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
    QString nameA, nameB;
    QSqlDatabase dbA, dbB;
};

static const int Rows = 12000; // 24 pages

void tst_FaultsKill::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    nameA = TestDatabase::uniqueName(QStringLiteral("faults_kill_a"));
    nameB = TestDatabase::uniqueName(QStringLiteral("faults_kill_b"));
    QVERIFY2(TestDatabase::create(nameA, &error), qPrintable(error));
    QVERIFY2(TestDatabase::create(nameB, &error), qPrintable(error));
    dbA = TestDatabase::open(QStringLiteral("a"), nameA);
    dbB = TestDatabase::open(QStringLiteral("b"), nameB);
    QVERIFY(dbA.isOpen() && dbB.isOpen());
    QVERIFY2(TestDatabase::exec(dbA, FaultSiteTable::createStatement(), &error), qPrintable(error));
    QVERIFY2(TestDatabase::exec(dbB, FaultSiteTable::createStatement(), &error), qPrintable(error));
    QVERIFY2(
        TestDatabase::exec(dbA, FaultSiteTable::fillStatement(1, Rows), &error), qPrintable(error));
}

void tst_FaultsKill::cleanupTestCase()
{
    dbA.close();
    dbB.close();
    dbA = dbB = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("a"));
    QSqlDatabase::removeDatabase(QStringLiteral("b"));
    TestDatabase::drop(nameA);
    TestDatabase::drop(nameB);
}

void tst_FaultsKill::killedInFirstPullConvergesAfterRestart()
{
    // GIVEN site A serving 12,000 rows and site B pulling them, page by page
    QTemporaryDir dirA, dirB;
    QVERIFY(dirA.isValid() && dirB.isValid());
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QString error;
    const quint16 portA = SiteProcess::freePort();
    QVERIFY2(siteA.start(TestDatabase::writeConfig(dirA.path(), nameA), portA, &error),
        qPrintable(error));
    const QString configB = TestDatabase::writeConfig(
        dirB.path(), nameB, FaultSiteTable::serversXml(QStringLiteral("siteA"), portA));
    QVERIFY2(siteB.start(configB, SiteProcess::freePort(), &error), qPrintable(error));

    // WHEN B is killed once it holds some of the pages, most likely in the middle of one
    QTRY_VERIFY_WITH_TIMEOUT(FaultSiteTable::count(dbB) >= 2250, 60000);
    const qint64 pid = FaultSiteProc::pidOf(configB);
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
    QVERIFY2(siteB.start(configB, SiteProcess::freePort(), &error), qPrintable(error));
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
