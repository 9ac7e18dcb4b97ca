#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

// scripts/status against a real database: what it reports per table and its exit status as a
// monitoring check.
class tst_Status : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void report_data();
    void report();

private:
    DbTestFixture fixture;
};

void tst_Status::initTestCase()
{
    QString error;
    QVERIFY2(fixture.setUp(QStringLiteral("status"), &error), qPrintable(error));
    {
        DbManager db(QStringLiteral("status_setup"), false, TestConfig::database());
        QVERIFY(SchemaSetup(db).checkCreateSyncTable());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_status_setup"));
}

void tst_Status::cleanupTestCase()
{
    fixture.tearDown();
}

static QString logLine(const QString &time, const QString &level, const QString &text)
{
    return time + " 55a76b38a460 CLIENT: " + level + ": " + text
        + " (src/client/manager.cpp:158, void ClientManager::f())\n";
}

void tst_Status::report_data()
{
    QTest::addColumn<bool>("withServer");
    QTest::addColumn<QString>("passAgo"); // an interval, empty: never passed
    QTest::addColumn<QString>("log");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expected");

    const QString failed = logLine("2026-05-01T10:00:00", "Warning",
        "ERROR: syncronization failed! Table: \"items\" Client: \"s1\" Error: \"Connection "
        "refused\"");
    const QString failedAgain
        = logLine("2026-05-01T10:00:05", "Info", "clientFinished \"s1\" \"items\" 0");
    const QString passed = logLine("2026-05-01T10:01:00", "Info",
                               "Pass of items from s1 done: 5 rows and 1 deleted keys applied, 2 "
                               "pages, 0.1 s; due again from 2026-05-01 10:06:00")
        + logLine("2026-05-01T10:01:00", "Info",
            "clientFinished \"s1\" \"items\" 0 QDateTime(2026-05-01 10:00:59.000 UTC "
            "Qt::LocalTime)");

    QTest::newRow("serves only") << false << QString() << QString()
                                 << QStringList {"--max-age", "5"} << 0
                                 << QStringList {"serves only"};
    QTest::newRow("never passed") << true << QString() << QString()
                                  << QStringList {"--max-age", "5"} << 3
                                  << QStringList {"STALE", "s1/items has never passed"};
    QTest::newRow("passed recently")
        << true << "2 minutes" << QString() << QStringList {"--max-age", "10"} << 0
        << QStringList {" 2 min "};
    QTest::newRow("passed too long ago")
        << true << "2 hours" << QString() << QStringList {"--max-age", "30"} << 3
        << QStringList {"STALE", "s1/items last passed 2 h 0 min ago"};
    QTest::newRow("still failing")
        << true << "2 hours" << failed + failedAgain << QStringList() << 0
        << QStringList {"last failed attempts:",
               "s1/items at 2026-05-01T10:00:00: Connection refused (still failing at "
               "2026-05-01T10:00:05)"};
    QTest::newRow("recovered") << true << "1 minute" << failed + failedAgain + passed
                               << QStringList {"--max-age", "5"} << 0
                               << QStringList {"5 rows and 1 deleted keys applied, 2 pages, 0.1 s",
                                      "s1/items at 2026-05-01T10:00:00: Connection refused "
                                      "(recovered since)"};
}

void tst_Status::report()
{
    QFETCH(bool, withServer);
    QFETCH(QString, passAgo);
    QFETCH(QString, log);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    const QString servers = withServer
        ? SiteConfig::servers({SiteConfig::server(
            "a", "s1", "127.0.0.1", "1", SiteConfig::table("items", {{"sync_time", "5"}}))})
        : QString();
    const QString config = TestDatabase::writeConfig(dir.path(), fixture.name(), servers);
    QVERIFY(fixture.exec("TRUNCATE sync.sync_table"));
    if (!passAgo.isEmpty())
        QVERIFY(fixture.exec("INSERT INTO sync.sync_table (server_id, \"schema\", table_to_sync, "
                             "sync_time) VALUES ('s1', 'public', 'items', localtimestamp - "
                             "interval '"
            + passAgo + "')"));
    if (!log.isEmpty()) {
        QFile file(dir.filePath("service.log"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(log.toUtf8());
        arguments << "--log" << file.fileName();
    }

    QProcess status;
    status.setProcessChannelMode(QProcess::MergedChannels);
    status.start(TestDatabase::sourceDir() + "/scripts/status", arguments << config);
    QVERIFY(status.waitForFinished(30000));
    const QString output = QString::fromUtf8(status.readAll());
    QVERIFY2(status.exitStatus() == QProcess::NormalExit, qPrintable(output));
    QVERIFY2(status.exitCode() == exitCode, qPrintable(output));
    for (const QString &text : expected)
        QVERIFY2(output.contains(text), qPrintable(text + "\nnot in:\n" + output));
    if (exitCode == 0)
        QVERIFY2(!output.contains("STALE"), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_Status)
#include "tst_status.moc"
