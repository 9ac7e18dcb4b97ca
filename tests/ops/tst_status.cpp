/*
 * Runs scripts/status as a child process and compares its output and exit code with a table of
 * cases. initTestCase() prepares one database for the whole run; each row of report_data() then
 * passes through report(), which empties the sync table, writes a configuration and, where the row
 * asks for them, a recorded pass, a log or a metrics file. The script finds the database through
 * the configuration, and the log and metrics through options. Since the rows share the database,
 * the truncation in report() is what keeps them independent of each other.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

// scripts/status against a real database: what it reports per table, and its first line and exit
// status as a monitoring check (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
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

// report() truncates sync.sync_table for each row, even one without a recorded pass, so the table
// must exist before the first row runs.
void tst_Status::initTestCase()
{
    QString error;
    QVERIFY2(fixture.setUp(QStringLiteral("status"), &error), qPrintable(error));
    {
        // The inner block destroys the manager before removeDatabase() is called, because Qt warns
        // and breaks open queries when a connection is removed while still in use.
        DbManager db(QStringLiteral("status_setup"), false, TestConfig::database());
        QVERIFY(SchemaSetup(db).checkCreateSyncTable());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_status_setup"));
}

void tst_Status::cleanupTestCase()
{
    fixture.tearDown();
}

// Returns one complete line, newline included, so that several calls can be joined with + into a
// longer log.
static QString logLine(const QString &time, const QString &level, const QString &text)
{
    return time + " 55a76b38a460 CLIENT: " + level + ": " + text
        + " (src/client/manager.cpp:158, void ClientManager::f())\n";
}

// The configuration the check reads: "pulls" items from s1, "serves" nothing, "db down" pulls
// with a database port where nothing listens, "missing" is no file at all.
static QString writeSite(const QString &dir, const QString &database, const QString &site)
{
    // Nothing is created here. The path is still non-empty, so it passes the check in report(),
    // where an empty path means a failed write.
    if (site == "missing")
        return dir + "/missing.xml";
    // The sync_time of 5 set here comes back as "5 min" in the table line that the "never passed"
    // row expects.
    const QString servers = site == "serves"
        ? QString()
        : SiteConfig::servers({SiteConfig::server(
            "a", "s1", "127.0.0.1", "1", SiteConfig::table("items", {{"sync_time", "5"}}))});
    const QString path = TestDatabase::writeConfig(dir, database, servers);
    if (site == "db down") {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            return QString();
        // The closing quote is left out of both texts, so only the digits change: with port 5432,
        // value="5432" becomes value="1".
        const QByteArray port = "name=\"port\" value=\"" + QByteArray::number(TestDatabase::port());
        const QByteArray xml = file.readAll().replace(port, "name=\"port\" value=\"1");
        // After readAll() the position is at the end of the file. Shrinking to zero also moves it
        // back to the start, so the write replaces the old text.
        file.resize(0);
        file.write(xml);
    }
    return path;
}

// Returns the path, or an empty string when the file cannot be opened. The QFile closes on return,
// which flushes the text before report() starts the script.
static QString writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(text.toUtf8());
    return file.fileName();
}

void tst_Status::report_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("passAgo"); // an interval, empty: never passed
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("metrics"); // a scrape of the metrics endpoint, empty: none
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("firstLine"); // its beginning
    QTest::addColumn<QStringList>("expected");

    const QString failed = logLine("2026-05-01T10:00:00", "Warning",
        "ERROR: syncronization failed! Table: \"items\" Client: \"s1\" Error: \"Connection "
        "refused\"");
    // A clientFinished line without a date counts as one more failed attempt, and its time is the
    // one expected after "still failing at". The line in passed ends with a date and marks a
    // success.
    const QString failedAgain
        = logLine("2026-05-01T10:00:05", "Info", "clientFinished \"s1\" \"items\" 0");
    const QString passed = logLine("2026-05-01T10:01:00", "Info",
                               "Pass of items from s1 done: 5 rows and 1 deleted keys applied, 2 "
                               "pages, 0.1 s; due again from 2026-05-01 10:06:00")
        + logLine("2026-05-01T10:01:00", "Info",
            "clientFinished \"s1\" \"items\" 0 QDateTime(2026-05-01 10:00:59.000 UTC "
            "Qt::LocalTime)");
    const QString failures = "rz_sync_failed_passes_total{server=\"s1\",table=\"items\"} 3\n";
    // 1777629659 is 2026-05-01 10:00:59 UTC, the same moment as in the passed log line; rows,
    // deleted keys and duration match that log too.
    const QString success
        = "rz_sync_last_success_timestamp_seconds{server=\"s1\",table=\"items\"} 1777629659\n"
          "rz_sync_last_pass_duration_seconds{server=\"s1\",table=\"items\"} 0.1\n"
          "rz_sync_last_pass_rows{server=\"s1\",table=\"items\"} 5\n"
          "rz_sync_last_pass_deleted_keys{server=\"s1\",table=\"items\"} 1\n";
    const QString stillFailing = "table items of s1 still failing since 2026-05-01T10:00:00: "
                                 "Connection refused";

    QTest::newRow("serves only") << "serves" << QString() << QString() << QString()
                                 << QStringList {"--max-age", "5"} << 0 << "OK: serves only"
                                 << QStringList();
    // Under an age limit a table without any pass is critical; the next row has the same state
    // without a limit and is OK.
    QTest::newRow("never passed") << "pulls" << QString() << QString() << QString()
                                  << QStringList {"--max-age", "5"} << 2
                                  << "CRITICAL: table items of s1 has never passed (max 5)"
                                  << QStringList {"s1      items  items        5 min  never"};
    QTest::newRow("never passed, no age limit")
        << "pulls" << QString() << QString() << QString() << QStringList() << 0
        << "OK: 1 table, 1 never passed" << QStringList();
    QTest::newRow("passed recently")
        << "pulls"
        << "2 minutes" << QString() << QString() << QStringList {"--max-age", "10"} << 0
        << "OK: 1 table in step, oldest pass 2 min " << QStringList {" 2 min "};
    // 20 minutes lies between the limits of 10 and 30, hence the warning. The 2 hours of the next
    // row, 120 minutes, exceed both, and the critical limit decides.
    QTest::newRow("older than the warning age")
        << "pulls"
        << "20 minutes" << QString() << QString()
        << QStringList {"--warn-age", "10", "--max-age", "30"} << 1
        << "WARNING: table items of s1 last passed 20 min "
        << QStringList {"  WARNING  table items of s1 last passed 20 min "};
    QTest::newRow("passed too long ago")
        << "pulls"
        << "2 hours" << QString() << QString()
        << QStringList {"--warn-age", "10", "--max-age", "30"} << 2
        << "CRITICAL: table items of s1 last passed 2 h 0 min ago (max 30)" << QStringList();
    // No age limit is given, so exit code 2 comes from the log alone, although a pass is recorded
    // in the database.
    QTest::newRow("still failing")
        << "pulls"
        << "2 hours" << failed + failedAgain << QString() << QStringList() << 2
        << "CRITICAL: " + stillFailing
        << QStringList {"last failed attempts:",
               "s1/items at 2026-05-01T10:00:00: Connection refused (still failing at "
               "2026-05-01T10:00:05)"};
    // With two problems the first line names the failure and only counts the other, so the age
    // problem is looked for in the rest of the output.
    QTest::newRow("still failing and too old")
        << "pulls"
        << "2 hours" << failed + failedAgain << QString() << QStringList {"--max-age", "30"} << 2
        << "CRITICAL: " + stillFailing + ", and 1 more"
        << QStringList {"  CRITICAL table items of s1 last passed 2 h 0 min ago (max 30)"};
    QTest::newRow("recovered") << "pulls"
                               << "1 minute" << failed + failedAgain + passed << QString()
                               << QStringList {"--max-age", "5"} << 0 << "OK: 1 table in step"
                               << QStringList {"5 rows and 1 deleted keys applied, 2 pages, 0.1 s",
                                      "s1/items at 2026-05-01T10:00:00: Connection refused "
                                      "(recovered since)"};
    // The recorded pass is 1 minute old and within the limit of 5, yet 3 failures without a
    // success time in the metrics make the result critical. The next row adds the success time and
    // is OK.
    QTest::newRow("failing since the service started")
        << "pulls"
        << "1 minute" << QString() << failures << QStringList {"--max-age", "5"} << 2
        << "CRITICAL: table items of s1 failed 3 passes and none succeeded since the service "
           "started"
        << QStringList();
    QTest::newRow("failed before its last success")
        << "pulls"
        << "1 minute" << QString() << failures + success << QStringList {"--max-age", "5"} << 0
        << "OK: 1 table in step"
        << QStringList {"5 rows, 1 deleted keys, 0.1 s",
               "s1/items: 3 failed passes since the service started"};
    QTest::newRow("database down")
        << "db down" << QString() << QString() << QString() << QStringList {"--max-age", "5"} << 2
        << "CRITICAL: database " << QStringList {"cannot be reached"};
    QTest::newRow("missing configuration")
        << "missing" << QString() << QString() << QString() << QStringList {"--max-age", "5"} << 3
        << "UNKNOWN: cannot read " << QStringList();
    // The path is passed directly as an argument, because text in the log column would make
    // report() write a readable file.
    QTest::newRow("unreadable log")
        << "pulls"
        << "1 minute" << QString() << QString() << QStringList {"--log", "/nonexistent/service.log"}
        << 3 << "UNKNOWN: cannot read /nonexistent/service.log" << QStringList();
    QTest::newRow("bad usage") << "pulls" << QString() << QString() << QString()
                               << QStringList {"--max-age", "soon"} << 3
                               << "UNKNOWN: usage: " << QStringList();
    QTest::newRow("warning age above the maximum")
        << "pulls" << QString() << QString() << QString()
        << QStringList {"--warn-age", "30", "--max-age", "10"} << 3
        << "UNKNOWN: --warn-age 30 is above --max-age 10" << QStringList();
}

void tst_Status::report()
{
    QFETCH(QString, site);
    QFETCH(QString, passAgo);
    QFETCH(QString, log);
    QFETCH(QString, metrics);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, firstLine);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    const QString config = writeSite(dir.path(), fixture.name(), site);
    QVERIFY(!config.isEmpty());
    // Without this, a pass left by an earlier row would make an empty passAgo mean something other
    // than "never passed".
    QVERIFY(fixture.exec("TRUNCATE sync.sync_table"));
    // The database subtracts the interval from its own local time, so the age comes out the same
    // whenever the test runs.
    if (!passAgo.isEmpty())
        QVERIFY(fixture.exec("INSERT INTO sync.sync_table (server_id, \"schema\", table_to_sync, "
                             "sync_time) VALUES ('s1', 'public', 'items', localtimestamp - "
                             "interval '"
            + passAgo + "')"));
    if (!log.isEmpty())
        arguments << "--log" << writeFile(dir.filePath("service.log"), log);
    if (!metrics.isEmpty())
        arguments << "--metrics"
                  << "file://" + writeFile(dir.filePath("metrics"), metrics);

    QProcess status;
    // With both streams merged, a message on standard error ahead of the verdict also fails the
    // first-line check.
    status.setProcessChannelMode(QProcess::MergedChannels);
    status.start(TestDatabase::sourceDir() + "/scripts/status", arguments << config);
    QVERIFY(status.waitForFinished(30000));
    const QString output = QString::fromUtf8(status.readAll());
    // The exit code has a meaning only after a normal exit, so this check comes first.
    QVERIFY2(status.exitStatus() == QProcess::NormalExit, qPrintable(output));
    QVERIFY2(status.exitCode() == exitCode, qPrintable(output));
    // Monitoring shows the first line only: it must carry the verdict.
    QVERIFY2(output.startsWith(firstLine), qPrintable(firstLine + "\nnot first in:\n" + output));
    for (const QString &text : expected)
        QVERIFY2(output.contains(text), qPrintable(text + "\nnot in:\n" + output));
    // An OK verdict must not be contradicted by a list of problems further down.
    if (exitCode == 0)
        QVERIFY2(!output.contains("problems:"), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_Status)
#include "tst_status.moc"
