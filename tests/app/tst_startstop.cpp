/*
 * Starts the program as a child process, waits for its log lines and stops it with a signal,
 * expecting a normal exit with status 0. The tests share one database and write a configuration of
 * their own into a temporary directory. Peers are either only named in the configuration or played
 * by a CannedSite, whose request count tells the test when a pull has really begun.
 */
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "cannedsite.h"
#include "siteconfig.h"
#include "siteprocess.h"
#include "testdatabase.h"

// The program as a process: what it says at start and how it stops.
class tst_StartStop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startLinesAndCleanStop_data();
    void startLinesAndCleanStop();
    void stopsWithWorkInFlight();
    void pullsOnlyWithoutPort();

private:
    QString dbName;
};

// The database gets no tables: these tests look at log lines, requests and exit status, not at
// rows.
void tst_StartStop::initTestCase()
{
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("startstop"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
}

void tst_StartStop::cleanupTestCase()
{
    TestDatabase::drop(dbName);
}

void tst_StartStop::startLinesAndCleanStop_data()
{
    QTest::addColumn<QString>("serversXml");
    QTest::addColumn<QStringList>("serverLines");
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("serves only, SIGTERM")
        << QString() << QStringList {"No servers configured: this site serves only"} << SIGTERM;
    // The two servers cover the variants of the line: a table under its own name, a table stored
    // under another local name, and a server with no tables.
    QTest::newRow("two servers, SIGINT")
        << SiteConfig::servers(
               {SiteConfig::server("a", "site-a", "127.0.0.1", "1",
                    SiteConfig::table("orders", {{"sync_time", "5"}})
                        + SiteConfig::table(
                            "items", {{"sync_time", "15"}, {"client_table_name", "local_items"}})),
                   SiteConfig::server("b", "site-b", "192.0.2.7", "8080", QString())})
        << QStringList {"Pulls from server \"site-a\" at 127.0.0.1:1: orders every 5 min, items "
                        "into local_items every 15 min",
               "Pulls from server \"site-b\" at 192.0.2.7:8080: no tables"}
        << SIGINT;
}

void tst_StartStop::startLinesAndCleanStop()
{
    QFETCH(QString, serversXml);
    QFETCH(QStringList, serverLines);
    QFETCH(int, signalNumber);

    QTemporaryDir dir;
    QString config = TestDatabase::writeConfig(dir.path(), dbName, serversXml);
    // A password the test cluster does not ask for, so it must show nowhere.
    QFile file(config);
    // The configuration is read back and rewritten with the password filled in. The replacement
    // relies on writeConfig leaving the value empty in exactly this spelling.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray xml
        = file.readAll().replace("name=\"pass\" value=\"\"", "name=\"pass\" value=\"Secret-Pa55\"");
    file.close();
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(xml);
    file.close();

    SiteProcess site(QStringLiteral("site"));
    QString error;
    const quint16 port = SiteProcess::freePort();
    QVERIFY2(site.start(config, port, &error), qPrintable(error));
    // The log arrives from another process, so the counts are retried while the event loop runs,
    // not read once.
    QTRY_COMPARE(
        site.count(QStringLiteral("Info: Serving sync requests on port %1 ").arg(port)), 1);
    QTRY_COMPARE(site.count(QStringLiteral(" Info: Database \"%1\" on %2 port %3 as user \"%4\" ")
                                .arg(dbName, TestDatabase::host())
                                .arg(TestDatabase::port())
                                .arg(TestDatabase::user())),
        1);
    // The " (" behind each line is where the source location begins, so the message has to end
    // there: "no tables" followed by more words would not match.
    for (const QString &line : serverLines)
        QTRY_COMPARE(site.count(QStringLiteral("CLIENT: Info: ") + line + " ("), 1);

    site.signal(signalNumber);
    QTRY_VERIFY_WITH_TIMEOUT(!site.isRunning(), 5000);
    // A process killed by the unhandled signal would also have stopped running; the normal exit
    // and the status 0 show that it ended by itself.
    QVERIFY(site.exitedNormally());
    QCOMPARE(site.exitCode(), 0);
    const QString name = signalNumber == SIGINT ? "SIGINT" : "SIGTERM";
    QCOMPARE(site.count(" Info: Stopping on " + name + " ("), 1);
    // Checked after the exit, so that the lines written while stopping are covered too.
    QVERIFY(!site.log().contains("Secret-Pa55"));
}

// A pass waiting for a peer that never answers and a connection whose request never ends hold
// up neither the stop nor the exit status.
void tst_StartStop::stopsWithWorkInFlight()
{
    CannedSite stalled;
    stalled.setStalled(true);
    QTemporaryDir dir;
    const QString config = TestDatabase::writeConfig(dir.path(), dbName,
        SiteConfig::servers({SiteConfig::server("a", "stalled", "127.0.0.1",
            QString::number(stalled.serverPort()), SiteConfig::table("items"))}));
    SiteProcess site(QStringLiteral("site"));
    QString error;
    QVERIFY2(site.start(config, SiteProcess::freePort(), &error), qPrintable(error));
    // The signal must not be sent before the pull's request has arrived, or there would be no
    // waiting pass to interrupt.
    QTRY_COMPARE(stalled.requestCount(), 1);
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, site.port());
    QVERIFY(idle.waitForConnected(5000));
    // The empty line that closes an HTTP header is left out, so the server keeps waiting for the
    // rest. The socket stays open until the test returns, well after the site has to be gone.
    idle.write("GET /GetTableData?table=items HTTP/1.0\r\n");
    QVERIFY(idle.waitForBytesWritten(5000));

    site.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!site.isRunning(), 5000);
    QVERIFY(site.exitedNormally());
    QCOMPARE(site.exitCode(), 0);
    QCOMPARE(site.count(" Info: Stopping on SIGTERM ("), 1);
}

// A site whose configuration says it only pulls needs no port: it listens nowhere and pulls.
void tst_StartStop::pullsOnlyWithoutPort()
{
    CannedSite remote;
    QTemporaryDir dir;
    const QString config = TestDatabase::writeConfig(dir.path(), dbName,
        QStringLiteral("<DataParam name=\"pull_only\" value=\"true\"/>")
            + SiteConfig::servers({SiteConfig::server("a", "remote", "127.0.0.1",
                QString::number(remote.serverPort()), SiteConfig::table("items"))}));
    // A bare QProcess is used here because SiteProcess::start takes a port, and this site must run
    // without one.
    QProcess site;
    // Both channels are merged, so that readAll further down returns standard error as well as
    // standard output.
    site.setProcessChannelMode(QProcess::MergedChannels);
    site.start(TestDatabase::programPath(), {QStringLiteral("-c"), config});
    QVERIFY(site.waitForStarted(10000));
    // The retry also runs the event loop, which the canned peer in this process needs to accept
    // the request.
    QTRY_VERIFY_WITH_TIMEOUT(remote.requestCount() >= 1, 20000);
    // The site must still be running after its first request, so pulling alone is enough to keep
    // it alive.
    QVERIFY(site.state() == QProcess::Running);

    ::kill(pid_t(site.processId()), SIGTERM);
    QVERIFY(site.waitForFinished(5000));
    QCOMPARE(site.exitStatus(), QProcess::NormalExit);
    QCOMPARE(site.exitCode(), 0);
    // Read only after the process has ended, so the absence of a serving line holds for its whole
    // life.
    const QString log = QString::fromUtf8(site.readAll());
    QVERIFY2(log.contains(" Info: Pulling only (pull_only): not listening for sync requests ("),
        qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("Serving sync requests")), qPrintable(log));
}

QTEST_GUILESS_MAIN(tst_StartStop)
#include "tst_startstop.moc"
