/*
 * Runs a ClientManager against a canned HTTP site and a scratch database, and judges it by its
 * timers, its log lines, the requests the site counted and the passes recorded in sync.sync_table.
 * A test first writes the server list with configure() and sets the site's answers, then creates
 * the manager, which works from the event loop while the test polls. A message handler copies the
 * log with its times into file-wide lists that init() clears, so counts cover one test. Many tests
 * shorten the scheduler's minute, a static setting that init() restores, to see back-off and due
 * times within seconds.
 */
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "cannedsite.h"
#include "client/client.h"
#include "client/manager.h"
#include "closedport.h"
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
    void oneMinuteTablePassesEveryMinute();
    void failingTableBacksOff_data();
    void failingTableBacksOff();
    void tableGivenAKeyIsPulledAgain();
    void backoffDoublesUpToItsLongest_data();
    void backoffDoublesUpToItsLongest();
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

// Filled in step with logTimes: the entry at one index in both lists belongs to the same message,
// so they have to be cleared together.
static QStringList logLines;
static QList<qint64> logTimes; // msecs on logClock of each line
static QElapsedTimer logClock;
// The handler that Qt Test had installed before initTestCase() ran. Warnings must reach it, or
// QTest::ignoreMessage() would not see them and would report the expected message as missing.
static QtMessageHandler previousHandler = nullptr;

// Keeps every line with its time; hands all but info lines on to the test framework.
static void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Anything that is neither info nor warning gets "C: ", so debug output would be counted among
    // the critical lines too.
    const char *level = type == QtInfoMsg ? "I: " : type == QtWarningMsg ? "W: " : "C: ";
    logLines << QLatin1String(level) + text;
    logTimes << logClock.elapsed();
    if (type != QtInfoMsg)
        previousHandler(type, context, text);
}

// Counts lines equal to the whole text, including the "I: ", "W: " or "C: " put in front by
// captureMessage().
static int logged(const QString &line)
{
    return logLines.count(line);
}

static int loggedStartingWith(const QString &prefix)
{
    int n = 0;
    // qAsConst keeps the loop from detaching the list, which a range-for over a non-const Qt
    // container may do.
    for (const QString &line : qAsConst(logLines))
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// The times at which lines starting with prefix were logged.
static QList<qint64> timesOf(const QString &prefix)
{
    QList<qint64> times;
    for (int i = 0; i < logLines.size(); ++i) {
        if (logLines.at(i).startsWith(prefix))
            times << logTimes.at(i);
    }
    return times;
}

// All rows share one modified time, so a table's content differs between tests by the number of
// rows alone.
static QJsonObject row(int i)
{
    return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
        {"modified", "2024-01-01 10:00:00.000"}};
}

// With the default sync_time of 0 a table is due again at once after a successful pass, so passes
// follow each other without a wait. After a failure the back-off sets the pace.
static QString oneTable(quint16 port, const QString &syncTime = QStringLiteral("0"))
{
    return SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1", QString::number(port),
        SiteConfig::table("items", {{"sync_time", syncTime}}))});
}

static QTimer *timerOf(ClientManager &manager)
{
    // Searches without a name and takes the first timer found, which has to be the scheduler's
    // own. The timers of the servers carry the server id as object name and are looked up by it,
    // as in findChild with "s1".
    return manager.findChild<QTimer *>();
}

void tst_ClientManager::initTestCase()
{
    logClock.start();
    // Installed before any database or scheduler work, so that nothing logged later is missed.
    previousHandler = qInstallMessageHandler(captureMessage);
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("clientmanager"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QVERIFY(dir.isValid());
    // The configuration file has to exist before the connection below is opened with the settings
    // from TestConfig::database().
    configure(QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("scheduler"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    exec("CREATE TABLE items (id integer PRIMARY KEY, name text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
    // INCLUDING ALL copies the primary key as well, so rows can be applied to these two tables.
    // The table loose has no key on purpose: failingTableBacksOff() needs one that cannot take
    // rows.
    exec("CREATE TABLE local_items (LIKE items INCLUDING ALL)");
    exec("CREATE TABLE extra (LIKE items INCLUDING ALL)");
    exec("CREATE TABLE loose (id integer, name text, modified timestamp)");
}

void tst_ClientManager::cleanupTestCase()
{
    // The order matters: the DbManager has to go before its connection is removed, as Qt complains
    // about connections still in use, and PostgreSQL refuses to drop a database that still has
    // sessions.
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_scheduler"));
    TestDatabase::drop(dbName);
    qInstallMessageHandler(previousHandler);
}

void tst_ClientManager::init()
{
    // The table loose is not emptied, because its one test expects that no rows are applied to it;
    // keyless is created anew by the test that uses it.
    exec("TRUNCATE items, local_items, extra");
    // A pass recorded by an earlier test would make a table count as pulled already, so it might
    // not be due when the next manager starts.
    exec("DELETE FROM sync.sync_table");
    logLines.clear();
    logTimes.clear();
    // Both settings are static and outlive a manager. A test that fails halfway returns without
    // restoring them, so they are put back here.
    Client::setTransferTimeout(Client::DefaultTransferTimeout);
    ClientManager::setMinuteLength(60000);
}

void tst_ClientManager::exec(const QString &sql)
{
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec(sql));
}

void tst_ClientManager::configure(const QString &serversXml)
{
    // A failed QVERIFY leaves this helper and not the calling test, which runs on although it is
    // already marked as failed.
    QVERIFY(!SiteConfig::writeFresh(dir.path(), dbName, serversXml).isEmpty());
}

// "server_id table_to_sync" of every recorded pass.
QStringList tst_ClientManager::recorded()
{
    QSqlQuery query(*db);
    QStringList rows;
    // Sorted by table name, so expected lists are alphabetical, as in "s1 extra", "s1 items". A
    // failed query gives a line of text instead of an empty list, or a check that nothing was
    // recorded would pass.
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
        // The inner scope destroys this manager before the file is rewritten and the second one is
        // created.
        ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
        QTimer *timer = timerOf(manager);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
        QVERIFY(timer->isActive());
        // Until the first tick the timer runs on the plain figure in milliseconds, here the
        // default of 1000. After it the figure counts as minutes: 1000 times 60000 ms is 60000000.
        QCOMPARE(timer->interval(), 60000000);
    }
    configure(SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1", "1",
        SiteConfig::table("a", {{"sync_time", "15"}})
            + SiteConfig::table("b", {{"sync_time", "5"}}))}));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTimer *timer = timerOf(manager);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    // The smaller of 15 and 5, still as milliseconds: the first tick comes almost at once,
    // whatever sync times are set.
    QCOMPARE(timer->interval(), 5);
}

void tst_ClientManager::reconnectsDatabase()
{
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(2, row));
    configure(oneTable(site.serverPort()));
    // Has to be announced before the manager exists, because the constructor itself logs the
    // warning; the count a few lines below is taken before the event loop runs.
    QTest::ignoreMessage(QtWarningMsg, "Failed to start the Client, problem with the DB!");
    {
        DbManager closed(QStringLiteral("scheduler_reconnect"), false, TestConfig::database());
        // The connection is opened with the right port and closed afterwards, and then the
        // configured port is changed to a closed one. The manager thus starts with a closed
        // database and cannot reopen it.
        closed.close();
        // The pulling side reads the database settings again at every reconnection attempt.
        QVERIFY(TestConfig::config().setParam(
            AppConfigUris_NS::DBPort, QString::number(ClosedPort::port())));

        ClientManager::setMinuteLength(20);
        // Restores the minute on every way out of the block, including the early return of a
        // failed QVERIFY.
        const auto fullMinute = qScopeGuard([] { ClientManager::setMinuteLength(60000); });
        ClientManager manager(nullptr, &closed, *TestConfig::settings(), TestConfig::metrics());
        QTimer *timer = timerOf(manager);
        QCOMPARE(logged("W: Failed to start the Client, problem with the DB!"), 1);
        QVERIFY(timer->isActive());
        // The wait between reconnection attempts is a fixed 5 seconds; the shortened minute does
        // not scale it. The test calls the attempts itself instead of waiting for them.
        QCOMPARE(timer->interval(), 5000);

        // An attempt that fails while the outage is young says nothing; one after ten minutes
        // (of 20 ms here) says it lasts, once.
        const int linesBefore = logLines.size();
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QCOMPARE(logLines.size(), linesBefore);
        // With a minute of 20 ms, ten minutes are 200 ms. After 250 ms the outage has lasted at
        // least 12 such minutes, which the pattern "1\d min" accepts up to 19.
        QTest::qWait(250);
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^Database still unreachable after 1\\d min: .*Connection refused"));
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        // The second attempt in a row has to stay silent, as the count of 1 below shows.
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QCOMPARE(loggedStartingWith("W: Database still unreachable"), 1);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 5000);
        QCOMPARE(site.requestCount(), 0);

        QVERIFY(TestConfig::config().setParam(
            AppConfigUris_NS::DBPort, QString::number(TestDatabase::port())));
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QVERIFY(closed.isDBOpen());
        QCOMPARE(timer->interval(), 0); // sync time 0: an interval of 0 minutes
        QTRY_VERIFY(recorded().contains("s1 items"));
        QCOMPARE(loggedStartingWith("I: Database reachable again after "), 1);
        // The two warnings are the failed start and the lasting outage; neither the silent
        // attempts nor the recovery add one.
        QCOMPARE(loggedStartingWith("W: "), 2);
    }
    // Done after the block, when the DbManager named closed, which used this connection, is gone.
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_scheduler_reconnect"));
}

void tst_ClientManager::repeatedFailuresLoggedOnce()
{
    CannedSite site;
    // The responder holds this by reference, so assigning a new answer changes what the site
    // replies while the manager keeps running. "{}" is valid JSON but an object, which the client
    // rejects because it expects an array.
    QByteArray answer = CannedSite::jsonAnswer(QByteArray("{}"));
    site.setResponder([&](const CannedSite::Request &) { return answer; });
    configure(oneTable(site.serverPort()));
    // Failures are tried again after a back-off that a 3 s minute keeps short.
    ClientManager::setMinuteLength(3000);
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    const QString info = QStringLiteral("I: clientFinished \"s1\" \"items\" 0");
    const QString notArray
        = QStringLiteral("W: ERROR: syncronization failed! Table: \"items\" "
                         "Client: \"s1\" Error: \"Invalid JSON Array received\"");
    // The three expected warnings in order: first text, second text, first text again. mid(3) cuts
    // off the "W: " that captureMessage() adds, since the framework sees the bare message.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(notArray.mid(3)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("server replied: Broken\"$"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(notArray.mid(3)));
    QTRY_VERIFY(logged(info) >= 3);
    // Three or more passes have failed by now, each with its info line, but the warning was given
    // once.
    QCOMPARE(logged(notArray), 1);
    QVERIFY(logged("I: \"s1\" \"items\" 0 1") >= 3);

    // A different text brings the warning back, once.
    answer = QByteArray("HTTP/1.0 500 Broken\r\n\r\n");
    QTRY_COMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 2);
    // Three more passes are awaited from this count on, so that a repeated warning would have had
    // time to appear before the number is checked again.
    const int infos = logged(info);
    QTRY_VERIFY(logged(info) >= infos + 3);
    QCOMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 2);
    QVERIFY(logLines.filter("Error:").last().endsWith("server replied: Broken\""));

    // And so does the first text again.
    answer = CannedSite::jsonAnswer(QByteArray("{}"));
    // The comparison is with the text logged last and not with all earlier ones: the first error
    // counts as new after the second.
    QTRY_COMPARE(logged(notArray), 2);

    // Failed passes leave no record, and the next request therefore carries no timestamp to start
    // from.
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
    // A second is then 3000 / 60 = 50 ms, so the pauses after failures run 50, 100, 200 ms and so
    // on, up to the 3000 ms minute.
    ClientManager::setMinuteLength(3000);
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    // GIVEN both tables failing the same way for several ticks
    QTRY_VERIFY(loggedStartingWith("I: clientFinished \"s1\" \"items\"") >= 3
        && loggedStartingWith("I: clientFinished \"s1\" \"extra\"") >= 3);
    // THEN each is warned about once
    QCOMPARE(logged("W: " + failed.arg("items")), 1);
    QCOMPARE(logged("W: " + failed.arg("extra")), 1);
    QCOMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 2);
    // No recovery may be reported before there was one.
    QCOMPARE(loggedStartingWith("I: synchronisation of"), 0);

    // WHEN the peer answers again, each recovery is logged once
    broken = false;
    // The longer time-out leaves room for the back-off: a table that has failed for a while may
    // wait up to a whole minute of 3 s before it is tried again.
    QTRY_VERIFY_WITH_TIMEOUT(recorded() == QStringList({"s1 extra", "s1 items"}), 20000);
    // Waiting for three further passes shows that later successes do not repeat the message about
    // the recovery.
    const int passes = loggedStartingWith("I: clientFinished \"s1\" \"items\"");
    QTRY_VERIFY(loggedStartingWith("I: clientFinished \"s1\" \"items\"") >= passes + 3);
    QCOMPARE(logged("I: synchronisation of items from s1 works again"), 1);
    QCOMPARE(logged("I: synchronisation of extra from s1 works again"), 1);

    // and a new failure is news again
    QTest::ignoreMessage(QtWarningMsg, qPrintable(failed.arg("items")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(failed.arg("extra")));
    broken = true;
    // Two warnings from the first outage and two from this one, as the successful passes between
    // them cleared what had been reported.
    QTRY_COMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 4);
}

void tst_ClientManager::stalledPeerDoesNotStopScheduler()
{
    CannedSite site;
    site.setStalled(true);
    // The stalled site accepts requests and never answers, so this limit is what ends a pass; Qt
    // then reports "Operation canceled".
    Client::setTransferTimeout(200);
    configure(oneTable(site.serverPort()));
    QTest::ignoreMessage(QtWarningMsg,
        "ERROR: syncronization failed! Table: \"items\" Client: \"s1\" Error: \"Operation "
        "canceled\"");
    ClientManager::setMinuteLength(3000);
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
        // Different numbers of rows for the two tables, chosen by the table named in the request.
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
    // Still the plain figure in milliseconds, so the first tick comes 60 ms after the start and
    // not an hour.
    QCOMPARE(timer->interval(), 60);

    QTRY_COMPARE(recorded(), QStringList({"s1 extra", "s1 local_items"}));
    // The server's own schedule takes over from the first tick.
    QTimer *serverTimer = manager.findChild<QTimer *>(QStringLiteral("s1"));
    QVERIFY(serverTimer);
    QTRY_VERIFY(serverTimer->isActive());
    // Armed for an hour after the earlier pass start.
    QVERIFY2(serverTimer->interval() > 3600000 - 10000 && serverTimer->interval() <= 3600000,
        qPrintable(QString::number(serverTimer->interval())));
    QVERIFY(!timer->isActive());
    // The line at the start of a pass names the table as the server knows it, "items", while the
    // lines at its end use the local name "local_items".
    QCOMPARE(logged("I: \"s1\" \"items\" 60 1"), 1);
    QCOMPARE(logged("I: \"s1\" \"extra\" 60 2"), 1);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" \"local_items\" "), 1);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" \"extra\" "), 1);
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" "), 2);
    // The two passes may end in either order, so the sum accepts the 0 in either table's line, but
    // in exactly one of them.
    QCOMPARE(loggedStartingWith("I: clientFinished \"s1\" \"extra\" 0 ")
            + loggedStartingWith("I: clientFinished \"s1\" \"local_items\" 0 "),
        1);
    QCOMPARE(logged("I: start updateSyncTable \"s1\" \"local_items\""), 1);
    QCOMPARE(logged("I: end updateSyncTable \"s1\" \"local_items\""), 1);

    // Each pass records its own start, taken before its first request.
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec("SELECT min(sync_time), max(sync_time) FROM sync.sync_table"));
    QVERIFY(query.next());
    // The recorded start may read up to one millisecond earlier than the time taken in the test.
    QVERIFY(query.value(0).toDateTime() >= before.addMSecs(-1));
    QVERIFY(query.value(1).toDateTime() <= QDateTime::currentDateTime());

    // Recorded under the local name, and found there: nothing is due at the next tick.
    const int requests = site.requestCount();
    QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
    QVERIFY(serverTimer->isActive());
    QCOMPARE(logged("I: \"s1\" \"items\" 60 1"), 1);
    QCOMPARE(site.requestCount(), requests);
}

// Each pass starts a minute after the one before, however long the passes take: the server's
// timer is armed for the moment the table is due, from the recorded pass start.
void tst_ClientManager::oneMinuteTablePassesEveryMinute()
{
    // The tolerance below is one such second, 6000 / 60 = 100 ms, so starts have to lie 5900 to
    // 6100 ms apart. With answers delayed by 300 ms, a timer armed from the end of a pass would
    // give at least 6300 ms and fail.
    const int minute = 6000; // a sixtieth of it stands for a second
    ClientManager::setMinuteLength(minute);
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(2, row));
    site.setAnswerDelay(300); // passes of well over a "second"
    configure(oneTable(site.serverPort(), QStringLiteral("1")));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    Client *client = manager.findChild<Client *>();
    QVERIFY(client);
    QList<QDateTime> starts;
    connect(client, &Client::replayFinished, this,
        [&starts](Client *, const QString &, const QDateTime &syncStart) { starts << syncStart; });

    // The third start comes about two minutes after the first; four are allowed.
    QTRY_VERIFY_WITH_TIMEOUT(starts.size() >= 3, 4 * minute);
    for (int i = 1; i < 3; ++i) {
        const qint64 apart = starts.at(i - 1).msecsTo(starts.at(i));
        QVERIFY2(apart >= minute - minute / 60 && apart <= minute + minute / 60,
            qPrintable(
                QStringLiteral("passes %1 and %2: %3 ms apart").arg(i).arg(i + 1).arg(apart)));
    }
    QCOMPARE(recorded(), QStringList({"s1 items"}));
}

void tst_ClientManager::failingTableBacksOff_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<bool>("peerAnswers");
    QTest::addColumn<QString>("error");
    // The critical line that the database side logs in addition to the warning. The tables nosuch
    // and loose have one, since their rows arrive but cannot be applied.
    QTest::addColumn<QString>("critical"); // empty: none

    const QString noKey = QStringLiteral("No primary key found, rows not applied to table \"%1\"");
    QTest::newRow("refused") << "items" << false << "Connection refused" << QString();
    QTest::newRow("not an array") << "items" << true << "Invalid JSON Array received" << QString();
    QTest::newRow("missing") << "nosuch" << true << "DB Error"
                             << "Pages not applied to nosuch: table nosuch does not exist at this "
                                "site";
    QTest::newRow("no key") << "loose" << true << "DB Error" << noKey.arg("loose");
}

// A table that fails at every pass, with a sync_time of 0, is tried again after one second, then
// after two, and its failure is logged once.
void tst_ClientManager::failingTableBacksOff()
{
    QFETCH(QString, table);
    QFETCH(bool, peerAnswers);
    QFETCH(QString, error);
    QFETCH(QString, critical);

    CannedSite site;
    // Rows for the tables that cannot take them; for items, an answer that is not an array.
    site.setResponder([&](const CannedSite::Request &request) {
        return table == QLatin1String("items") ? CannedSite::jsonAnswer(QByteArray("{}"))
                                               : CannedSite::pagedRows(3, row)(request);
    });
    // A closed port gives the refused connection; the site exists in that case too, but no request
    // reaches it.
    const quint16 port = peerAnswers ? site.serverPort() : ClosedPort::port();
    configure(SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1",
        QString::number(port), SiteConfig::table(table, {{"sync_time", "0"}}))}));
    const QString warning
        = QStringLiteral("ERROR: syncronization failed! Table: \"%1\" Client: \"s1\" Error: \"%2\"")
              .arg(table, error);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    const QString tried = QStringLiteral("I: clientFinished \"s1\" \"%1\" 0").arg(table);
    QTRY_VERIFY_WITH_TIMEOUT(timesOf(tried).size() >= 3, 10000);
    const QList<qint64> times = timesOf(tried);
    const qint64 first = times.at(1) - times.at(0);
    const qint64 second = times.at(2) - times.at(1);
    // init() has set the full minute, so these are real seconds. The gaps run from one failure to
    // the next and include the pass itself, hence a wide margin above 1000 and 2000 ms and just 5
    // ms below.
    QVERIFY2(first >= 995 && first < 1500, qPrintable(QString::number(first)));
    QVERIFY2(second >= 1995 && second < 2500, qPrintable(QString::number(second)));
    QCOMPARE(logged("W: " + warning), 1);
    QCOMPARE(loggedStartingWith("W: ERROR: syncronization failed!"), 1);
    QCOMPARE(loggedStartingWith("C: "), critical.isEmpty() ? 0 : 1);
    // Only the first pass asked the peer for rows that the table could not take.
    if (!critical.isEmpty())
        QCOMPARE(site.requestCount(), 1);
    QCOMPARE(recorded(), QStringList());
}

// Passes into a table without a key stop at the first failure, until the table has a key.
void tst_ClientManager::tableGivenAKeyIsPulledAgain()
{
    exec("DROP TABLE IF EXISTS keyless");
    // LIKE without INCLUDING ALL copies the columns but not the primary key. The table is dropped
    // first in case an earlier run of this test left it with a key.
    exec("CREATE TABLE keyless (LIKE items)");
    ClientManager::setMinuteLength(3000);
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(3, row));
    configure(SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1",
        QString::number(site.serverPort()), SiteConfig::table("keyless", {{"sync_time", "0"}}))}));
    QTest::ignoreMessage(
        QtCriticalMsg, "No primary key found, rows not applied to table \"keyless\"");
    QTest::ignoreMessage(QtWarningMsg,
        "ERROR: syncronization failed! Table: \"keyless\" Client: \"s1\" Error: \"DB Error\"");
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTRY_VERIFY(logged("I: clientFinished \"s1\" \"keyless\" 0") >= 3);
    // At least three passes were tried, yet the site was asked once: while the key is missing,
    // later passes fail before they send a request.
    QCOMPARE(site.requestCount(), 1);

    // The running manager has to notice the new key by itself at its next attempt; it is neither
    // restarted nor configured again.
    exec("ALTER TABLE keyless ADD PRIMARY KEY (id)");
    QTRY_COMPARE(recorded(), QStringList({"s1 keyless"}));
    QCOMPARE(logged("I: synchronisation of keyless from s1 works again"), 1);
    // The missing key was logged at the first failure and not at those that followed.
    QCOMPARE(loggedStartingWith("C: "), 1);
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec("SELECT count(*) FROM keyless"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 3);
}

void tst_ClientManager::backoffDoublesUpToItsLongest_data()
{
    QTest::addColumn<QString>("syncTime");
    // A second is 600 / 60 = 10 ms. With sync_time 0 the doubling would reach 640 and is held at
    // the minute, 600. With sync_time 3 the limit is 3 times 600 = 1800, so 1280 is followed by
    // 1800 and not 2560.
    QTest::addColumn<QList<int>>("pauses"); // in msecs of a 600 ms minute

    QTest::newRow("sync_time 0: at most a minute")
        << "0" << QList<int> {10, 20, 40, 80, 160, 320, 600, 600};
    QTest::newRow("sync_time 3: at most its sync time")
        << "3" << QList<int> {10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800};
}

// The pause after each failure doubles from a second up to the table's sync time or a minute,
// whichever is longer, and starts again from a second after a successful pass.
void tst_ClientManager::backoffDoublesUpToItsLongest()
{
    QFETCH(QString, syncTime);
    QFETCH(QList<int>, pauses);

    ClientManager::setMinuteLength(600);
    CannedSite site;
    bool broken = true;
    site.setResponder([&](const CannedSite::Request &request) {
        return broken ? CannedSite::jsonAnswer(QByteArray("{}"))
                      : CannedSite::pagedRows(2, row)(request);
    });
    configure(oneTable(site.serverPort(), syncTime));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: syncronization failed! "));
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTimer *serverTimer = manager.findChild<QTimer *>(QStringLiteral("s1"));
    Client *client = manager.findChild<Client *>();
    QVERIFY(serverTimer && client);
    // Connected after the scheduler, so each failure's pause is set when it is read.
    QList<int> waited;
    connect(client, &Client::replayFinishedErr, this,
        [&] { waited << (serverTimer->isActive() ? serverTimer->interval() : -1); });

    QTRY_VERIFY_WITH_TIMEOUT(waited.size() >= pauses.size(), 20000);
    for (int i = 0; i < pauses.size(); ++i) {
        // A pause may be up to 2 ms short but never longer than the nominal value.
        QVERIFY2(waited.at(i) >= pauses.at(i) - 2 && waited.at(i) <= pauses.at(i),
            qPrintable(QStringLiteral("pause %1: %2 ms").arg(i + 1).arg(waited.at(i))));
    }

    broken = false;
    QTRY_VERIFY_WITH_TIMEOUT(recorded() == QStringList({"s1 items"}), 5000);
    broken = true;
    // The pauses of the first series are dropped, so the next entry is the first failure after the
    // success. It has to be near 10 ms; a back-off that had not started over would give 600 or
    // 1800.
    waited.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!waited.isEmpty(), 5000);
    QVERIFY2(
        waited.first() >= 8 && waited.first() <= 10, qPrintable(QString::number(waited.first())));
}

void tst_ClientManager::badServerEntries_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    // Matched against the bare error text. The "." for the missing ip accepts whatever message
    // comes, as long as it is not empty.
    QTest::addColumn<QString>("error"); // a pattern

    QTest::newRow("nothing listening")
        << "127.0.0.1" << QString::number(ClosedPort::port()) << "^Connection refused$";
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
    // Takes what follows the opening quote of the error and drops the closing one, so that the
    // patterns can use "^" and "$".
    const QString text = warnings.first().section("Error: \"", 1).chopped(1);
    QVERIFY2(QRegularExpression(error).match(text).hasMatch(), qPrintable(text));
    QCOMPARE(recorded(), QStringList());
    // A server that fails at once is not asked again without pause, even with sync_time 0: the
    // second failure is followed by two seconds of back-off.
    const int pause = manager.findChild<QTimer *>(QStringLiteral("s1"))->interval();
    QVERIFY2(pause > 1000 && pause <= 2000, qPrintable(QString::number(pause)));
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
    // The first tick comes after 1000 ms and, as no table sets a time, arms the server's timer for
    // the default 1000 minutes, which is 60000000 ms.
    QTRY_COMPARE_WITH_TIMEOUT(serverTimer->interval(), 60000000, 5000);
    QVERIFY(serverTimer->isActive());
    // Without tables no pass begins, so not even an info line may appear.
    QCOMPARE(loggedStartingWith("I: "), 0);
    QCOMPARE(recorded(), QStringList());
}

// Provides a main() with a QCoreApplication, which is enough for timers, network and database. The
// class is declared in this source file, so the moc output has to be included below it.
QTEST_GUILESS_MAIN(tst_ClientManager)
#include "tst_clientmanager.moc"
