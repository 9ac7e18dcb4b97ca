#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "cannedsite.h"
#include "client/client.h"
#include "client/manager.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

// The scheduler against canned HTTP sites: timer states, ticks, recording of pass times and
// the log it writes.
class tst_ClientManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void timerStates();
    void reconnectsDatabase();
    void repeatedFailuresLoggedOnce();
    void failuresAndRecoveryReportedPerTable();
    void stalledPeerDoesNotStopScheduler();
    void twoTablesOneTickRecordedUnderLocalNames();
    void badServerEntries_data();
    void badServerEntries();
    void serverWithoutTables();

private:
    void exec(const QString &sql);
    QStringList recorded();
    void configure(const QString &serversXml);

    QTemporaryDir dir;
    QString dbName;
    DbManager *db = nullptr;
};

static QStringList logLines;
static QtMessageHandler previousHandler = nullptr;

// Keeps every line; hands all but info lines on to the test framework.
static void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const char *level = type == QtInfoMsg ? "I: " : type == QtWarningMsg ? "W: " : "C: ";
    logLines << QLatin1String(level) + text;
    if (type != QtInfoMsg)
        previousHandler(type, context, text);
}

static int logged(const QString &line)
{
    return logLines.count(line);
}

static int loggedStartingWith(const QString &prefix)
{
    int n = 0;
    for (const QString &line : qAsConst(logLines))
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

static QJsonObject row(int i)
{
    return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
        {"modified", "2024-01-01 10:00:00.000"}};
}

// A loopback port that refuses connections for as long as the test runs: bound by a socket that
// never listens, so no other test running at the same time can take it.
static quint16 closedPort()
{
    static int descriptor = -1;
    static quint16 port = 0;
    if (descriptor < 0) {
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (descriptor >= 0
            && ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
            && ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    return port;
}

static QString oneTable(quint16 port, const QString &syncTime = QStringLiteral("0"))
{
    return SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1", QString::number(port),
        SiteConfig::table("items", {{"sync_time", syncTime}}))});
}

static QTimer *timerOf(ClientManager &manager)
{
    return manager.findChild<QTimer *>();
}

void tst_ClientManager::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("clientmanager"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QVERIFY(dir.isValid());
    configure(QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("scheduler"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    exec("CREATE TABLE items (id integer PRIMARY KEY, name text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
    exec("CREATE TABLE local_items (LIKE items INCLUDING ALL)");
    exec("CREATE TABLE extra (LIKE items INCLUDING ALL)");
}

void tst_ClientManager::cleanupTestCase()
{
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_scheduler"));
    TestDatabase::drop(dbName);
    qInstallMessageHandler(previousHandler);
}

void tst_ClientManager::init()
{
    exec("TRUNCATE items, local_items, extra");
    exec("DELETE FROM sync.sync_table");
    logLines.clear();
    Client::setTransferTimeout(Client::DefaultTransferTimeout);
}

void tst_ClientManager::exec(const QString &sql)
{
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec(sql));
}

void tst_ClientManager::configure(const QString &serversXml)
{
    QVERIFY(!SiteConfig::writeFresh(dir.path(), dbName, serversXml).isEmpty());
}

// "server_id table_to_sync" of every recorded pass.
QStringList tst_ClientManager::recorded()
{
    QSqlQuery query(*db);
    QStringList rows;
    if (!query.exec("SELECT server_id, table_to_sync FROM sync.sync_table ORDER BY 2"))
        return {QStringLiteral("query failed")};
    while (query.next())
        rows << query.value(0).toString() + QLatin1Char(' ') + query.value(1).toString();
    return rows;
}

void tst_ClientManager::timerStates()
{
    configure(QString());
    {
        ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
        QTimer *timer = timerOf(manager);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 60000000);
    }
    configure(SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1", "1",
        SiteConfig::table("a", {{"sync_time", "15"}})
            + SiteConfig::table("b", {{"sync_time", "5"}}))}));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTimer *timer = timerOf(manager);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 5);
}

void tst_ClientManager::reconnectsDatabase()
{
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(2, row));
    configure(oneTable(site.serverPort()));
    QTest::ignoreMessage(QtWarningMsg, "Failed to start the Client, problem with the DB!");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LastError : .*Connection refused"));
    QTest::ignoreMessage(QtWarningMsg, "Fail to start the Client, problem recconecting the DB!");
    {
        DbManager closed(QStringLiteral("scheduler_reconnect"), false, TestConfig::database());
        closed.close();
        // The pulling side reads the database settings again at every reconnection attempt.
        QVERIFY(
            TestConfig::config().setParam(AppConfigUris_NS::DBPort, QString::number(closedPort())));

        ClientManager manager(nullptr, &closed, *TestConfig::settings(), TestConfig::metrics());
        QTimer *timer = timerOf(manager);
        QCOMPARE(logged("W: Failed to start the Client, problem with the DB!"), 1);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 5000);

        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QCOMPARE(logged("W: Fail to start the Client, problem recconecting the DB!"), 1);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 5000);
        QCOMPARE(site.requestCount(), 0);

        QVERIFY(TestConfig::config().setParam(
            AppConfigUris_NS::DBPort, QString::number(TestDatabase::port())));
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QVERIFY(closed.isDBOpen());
        QCOMPARE(timer->interval(), 0); // sync time 0: an interval of 0 minutes
        QTRY_VERIFY(recorded().contains("s1 items"));
        QCOMPARE(logged("W: Fail to start the Client, problem recconecting the DB!"), 1);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_scheduler_reconnect"));
}

void tst_ClientManager::repeatedFailuresLoggedOnce()
{
    CannedSite site;
    QByteArray answer = CannedSite::jsonAnswer(QByteArray("{}"));
    site.setResponder([&](const CannedSite::Request &) { return answer; });
    configure(oneTable(site.serverPort()));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    const QString info = QStringLiteral("I: clientFinished \"s1\" \"items\" 0");
    const QString notArray
        = QStringLiteral("W: ERROR: syncronization failed! Table: \"items\" "
                         "Client: \"s1\" Error: \"Invalid JSON Array received\"");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(notArray.mid(3)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("server replied: Broken\"$"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(notArray.mid(3)));
    QTRY_VERIFY(logged(info) >= 3);
    QCOMPARE(logged(notArray), 1);
    QVERIFY(logged("I: \"s1\" \"items\" 0 1") >= 3);

    // A different text brings the warning back, once.
    answer = QByteArray("HTTP/1.0 500 Broken\r\n\r\n");
    QTRY_COMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 2);
    const int infos = logged(info);
    QTRY_VERIFY(logged(info) >= infos + 3);
    QCOMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 2);
    QVERIFY(logLines.filter("Error:").last().endsWith("server replied: Broken\""));

    // And so does the first text again.
    answer = CannedSite::jsonAnswer(QByteArray("{}"));
    QTRY_COMPARE(logged(notArray), 2);

    QCOMPARE(recorded(), QStringList());
    // Every pass asks from the same old time: there is none.
    for (const CannedSite::Request &request : site.requests())
        QVERIFY(!request.query.hasQueryItem(QStringLiteral("timestamp")));
}

void tst_ClientManager::failuresAndRecoveryReportedPerTable()
{
    CannedSite site;
    bool broken = true;
    site.setResponder([&](const CannedSite::Request &request) {
        return broken ? CannedSite::jsonAnswer(QByteArray("{}"))
                      : CannedSite::pagedRows(2, row)(request);
    });
    configure(SiteConfig::servers(
        {SiteConfig::server("main", "s1", "127.0.0.1", QString::number(site.serverPort()),
            SiteConfig::table("items", {{"sync_time", "0"}})
                + SiteConfig::table("extra", {{"sync_time", "0"}}))}));
    const QString failed = QStringLiteral("ERROR: syncronization failed! Table: \"%1\" Client: "
                                          "\"s1\" Error: \"Invalid JSON Array received\"");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(failed.arg("items")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(failed.arg("extra")));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    // GIVEN both tables failing the same way for several ticks
    QTRY_VERIFY(loggedStartingWith("I: clientFinished \"s1\" \"items\"") >= 3
        && loggedStartingWith("I: clientFinished \"s1\" \"extra\"") >= 3);
    // THEN each is warned about once
    QCOMPARE(logged("W: " + failed.arg("items")), 1);
    QCOMPARE(logged("W: " + failed.arg("extra")), 1);
    QCOMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 2);
    QCOMPARE(loggedStartingWith("I: synchronisation of"), 0);

    // WHEN the peer answers again, each recovery is logged once
    broken = false;
    QTRY_VERIFY_WITH_TIMEOUT(recorded() == QStringList({"s1 extra", "s1 items"}), 20000);
    const int passes = loggedStartingWith("I: clientFinished \"s1\" \"items\"");
    QTRY_VERIFY(loggedStartingWith("I: clientFinished \"s1\" \"items\"") >= passes + 3);
    QCOMPARE(logged("I: synchronisation of items from s1 works again"), 1);
    QCOMPARE(logged("I: synchronisation of extra from s1 works again"), 1);

    // and a new failure is news again
    QTest::ignoreMessage(QtWarningMsg, qPrintable(failed.arg("items")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(failed.arg("extra")));
    broken = true;
    QTRY_COMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 4);
}

void tst_ClientManager::stalledPeerDoesNotStopScheduler()
{
    CannedSite site;
    site.setStalled(true);
    Client::setTransferTimeout(200);
    configure(oneTable(site.serverPort()));
    QTest::ignoreMessage(QtWarningMsg,
        "ERROR: syncronization failed! Table: \"items\" Client: \"s1\" Error: \"Operation "
        "canceled\"");
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    QTRY_VERIFY_WITH_TIMEOUT(site.requestCount() >= 3, 10000);
    QCOMPARE(logged("W: ERROR: syncronization failed! Table: \"items\" Client: \"s1\" Error: "
                    "\"Operation canceled\""),
        1);
    QCOMPARE(recorded(), QStringList());

    // A peer that answers again is pulled at the next tick.
    site.setResponder(CannedSite::pagedRows(4, row));
    site.setStalled(false);
    QTRY_VERIFY(recorded().contains("s1 items"));
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec("SELECT count(*) FROM items"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 4);
}

void tst_ClientManager::twoTablesOneTickRecordedUnderLocalNames()
{
    CannedSite site;
    site.setResponder([](const CannedSite::Request &request) {
        const int rows = request.query.queryItemValue("table") == QLatin1String("items") ? 3 : 2;
        return CannedSite::pagedRows(rows, row)(request);
    });
    configure(SiteConfig::servers(
        {SiteConfig::server("main", "s1", "127.0.0.1", QString::number(site.serverPort()),
            SiteConfig::table("items", {{"client_table_name", "local_items"}, {"sync_time", "60"}})
                + SiteConfig::table("extra", {{"sync_time", "60"}}))}));
    const QDateTime before = QDateTime::currentDateTime();
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTimer *timer = timerOf(manager);
    QCOMPARE(timer->interval(), 60);

    QTRY_COMPARE(recorded(), QStringList({"s1 extra", "s1 local_items"}));
    // The server's own schedule takes over from the first tick.
    QTimer *serverTimer = manager.findChild<QTimer *>(QStringLiteral("s1"));
    QVERIFY(serverTimer);
    QTRY_VERIFY(serverTimer->isActive());
    QCOMPARE(serverTimer->interval(), 3600000);
    QVERIFY(!timer->isActive());
    QCOMPARE(logged("I: \"s1\" \"items\" 60 1"), 1);
    QCOMPARE(logged("I: \"s1\" \"extra\" 60 2"), 1);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" \"local_items\" "), 1);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" \"extra\" "), 1);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" "), 2);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" \"extra\" 0 ")
            + loggedStartingWith("I: clientFinished \"s1\" \"local_items\" 0 "),
        1);
    QCOMPARE(logged("I: start updateSyncTable \"s1\" \"local_items\""), 1);
    QCOMPARE(logged("I: end updateSyncTable \"s1\" \"local_items\""), 1);

    // Each pass records its own start, taken before its first request.
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec("SELECT min(sync_time), max(sync_time) FROM sync.sync_table"));
    QVERIFY(query.next());
    QVERIFY(query.value(0).toDateTime() >= before.addMSecs(-1));
    QVERIFY(query.value(1).toDateTime() <= QDateTime::currentDateTime());

    // Recorded under the local name, and found there: nothing is due at the next tick.
    const int requests = site.requestCount();
    QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
    QVERIFY(serverTimer->isActive());
    QCOMPARE(logged("I: \"s1\" \"items\" 60 1"), 1);
    QCOMPARE(site.requestCount(), requests);
}

void tst_ClientManager::badServerEntries_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("error"); // a pattern

    QTest::newRow("nothing listening")
        << "127.0.0.1" << QString::number(closedPort()) << "^Connection refused$";
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "http"
                                       << "^Connection refused$";
    QTest::newRow("port missing") << "127.0.0.1" << QString() << "^Connection refused$";
    QTest::newRow("ip missing") << QString() << "80"
                                << ".";
}

void tst_ClientManager::badServerEntries()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, error);

    configure(SiteConfig::servers({SiteConfig::server(
        "main", "s1", ip, port, SiteConfig::table("items", {{"sync_time", "0"}}))}));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: syncronization failed! "));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTRY_VERIFY(logged("I: clientFinished \"s1\" \"items\" 0") >= 2);
    const QStringList warnings = logLines.filter("W: ERROR: syncronization failed!");
    QCOMPARE(warnings.size(), 1);
    const QString text = warnings.first().section("Error: \"", 1).chopped(1);
    QVERIFY2(QRegularExpression(error).match(text).hasMatch(), qPrintable(text));
    QCOMPARE(recorded(), QStringList());
    // A server that fails at once is not asked again without pause, even with sync_time 0.
    QCOMPARE(manager.findChild<QTimer *>(QStringLiteral("s1"))->interval(), 200);
}

void tst_ClientManager::serverWithoutTables()
{
    configure(SiteConfig::servers({"<DataSet name=\"bare\"><DataParam name=\"id\" value=\"s1\"/>"
                                   "<DataParam name=\"ip\" value=\"127.0.0.1\"/></DataSet>"}));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTimer *timer = timerOf(manager);
    QCOMPARE(timer->interval(), 1000);
    QTimer *serverTimer = manager.findChild<QTimer *>(QStringLiteral("s1"));
    QVERIFY(serverTimer);
    QTRY_COMPARE_WITH_TIMEOUT(serverTimer->interval(), 60000000, 5000);
    QVERIFY(serverTimer->isActive());
    QCOMPARE(loggedStartingWith("I: "), 0);
    QCOMPARE(recorded(), QStringList());
}

QTEST_GUILESS_MAIN(tst_ClientManager)
#include "tst_clientmanager.moc"
