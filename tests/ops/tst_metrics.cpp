/*
 * Runs one sync server and, in some tests, a puller in the same process against a scratch
 * database, then compares the metrics registry's text with figures known in advance. The text is
 * parsed by a small strict reader into a map from sample key to value, taken either straight from
 * the registry or from the body of GET /metrics. The server and its counters live through the
 * whole run while the registry is cleared before each test, so the server's counts are compared as
 * differences between two readings. Puller tests write a configuration first and then build the
 * manager, since its starting samples come from that configuration.
 */
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTimer>
#include <QtTest>

#include "cannedsite.h"
#include "client/manager.h"
#include "closedport.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "ops/metrics.h"
#include "server/countermetrics.h"
#include "server/server.h"
#include "siteconfig.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

namespace {

// Reads the Prometheus text format (0.0.4): samples by their name and labels as written in
// key form name{a="x",b="y"}, label values unescaped. Every sample's metric must have been
// typed before it; anything malformed fails the read.
struct Exposition
{
    // Keys are plain text, so a lookup must give the labels in the order the exposition writes
    // them. A key that occurs twice keeps the later value.
    QMap<QString, double> samples;
    // Filled by the "# TYPE" lines and consulted for every sample, which is how a sample standing
    // before its type is caught.
    QMap<QString, QString> types;
    // Empty after a good read, otherwise the first malformed line, because reading stops there.
    QString error;

    // Nothing is cleared first, so each reading needs a fresh object. On failure the samples taken
    // before the bad line stay in the map. Other comment lines, such as "# HELP", are skipped.
    bool read(const QByteArray &text)
    {
        const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (line.isEmpty())
                continue;
            if (line.startsWith(QLatin1String("# TYPE "))) {
                // The 7 is the length of "# TYPE " with its trailing blank. Exactly a name and a
                // type must follow, so a doubled blank gives a third, empty part and fails.
                const QStringList parts = line.mid(7).split(QLatin1Char(' '));
                if (parts.size() != 2)
                    return fail(line);
                types.insert(parts[0], parts[1]);
            } else if (!line.startsWith(QLatin1Char('#')) && !readSample(line)) {
                return fail(line);
            }
        }
        return true;
    }

    // Moves the index `at` through the line: metric name, optional labels, one blank, value. For
    // m{a="x"} 2 it stands at 1 on the brace, at 7 on the closing brace and at 8 on the blank, and
    // stores 2 under m{a="x"}. It only returns false on bad input; read() records the line.
    bool readSample(const QString &line)
    {
        static const QRegularExpression name("^[a-zA-Z_:][a-zA-Z0-9_:]*");
        const QString metric = name.match(line).captured();
        if (metric.isEmpty() || !types.contains(metric))
            return false;
        int at = metric.size();
        QStringList labels;
        // mid() gives an empty string past the end of the line where indexing would be out of
        // range, so a cut-off line ends in an ordinary false.
        if (line.mid(at, 1) == QLatin1String("{")) {
            ++at;
            while (line.mid(at, 1) != QLatin1String("}")) {
                // Also what ends the loop on a line without a closing brace: no further =" is
                // found and the read fails.
                const int eq = line.indexOf(QLatin1String("=\""), at);
                if (eq < 0)
                    return false;
                QString value;
                int i = eq + 2;
                for (; i < line.size() && line[i] != QLatin1Char('"'); ++i) {
                    if (line[i] == QLatin1Char('\\') && i + 1 < line.size()) {
                        ++i;
                        value += line[i] == QLatin1Char('n') ? QLatin1Char('\n') : line[i];
                    } else {
                        value += line[i];
                    }
                }
                // The line ran out before the closing quote.
                if (i >= line.size())
                    return false;
                // The value goes into the key unescaped, so tests can build keys from the original
                // label text, even when it holds quotes or line feeds.
                labels << line.mid(at, eq - at) + QStringLiteral("=\"") + value + '"';
                at = i + 1;
                if (line.mid(at, 1) == QLatin1String(","))
                    ++at;
            }
            ++at;
        }
        if (line.mid(at, 1) != QLatin1String(" "))
            return false;
        // All the rest of the line must be one number. A second field after the value, such as a
        // timestamp, makes the conversion fail.
        bool ok = false;
        const double value = line.mid(at + 1).toDouble(&ok);
        if (!ok)
            return false;
        const QString key
            = labels.isEmpty() ? metric : metric + '{' + labels.join(QLatin1Char(',')) + '}';
        samples.insert(key, value);
        return true;
    }

    bool fail(const QString &line)
    {
        error = QStringLiteral("malformed: ") + line;
        return false;
    }
};

// The 4 skips the CR LF CR LF that ends the response head.
QByteArray body(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

// What a scrape would show now.
Exposition scrape()
{
    // Reads the registry directly, so it works whether or not the endpoint is switched on. A
    // malformed text only warns here and the partial result is returned, so callers check `error`
    // or look samples up with a default of -1.
    Exposition read;
    if (!read.read(TestConfig::metrics().exposition()))
        qWarning("%s", qPrintable(read.error));
    return read;
}

// Server first, then table: the order is part of the key. The three arguments are substituted in
// one go, so a percent sign in a name is not taken for a placeholder.
QString tableKey(const QString &name, const QString &server, const QString &table)
{
    return QStringLiteral("%1{server=\"%2\",table=\"%3\"}").arg(name, server, table);
}

} // namespace

// The metrics registry, its text exposition and GET /metrics on the sync port.
class tst_Metrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void expositionReadsBack();
    void endpointAccess_data();
    void endpointAccess();
    void countersMoveByAPass();
    void schedulerSamplesFromStart();
    void lagSmallAfterAPassGrowingWhilePassesFail();
    void lagOfAPassRecordedBeforeTheStart();
    void databaseGaugeFollowsTheChecks();

private:
    QByteArray get(const QByteArray &path);

    DbTestFixture fixture;
    // Created once in initTestCase() and shared by all tests, so its counters carry over from one
    // test to the next.
    SyncServer *server = nullptr;
};

// Source and target tables share one database: the server offers items and the puller writes to
// local_items, which copies its columns, defaults and primary key. The table and trigger for
// deleted rows must exist before any test deletes from items, or those deletions would not be
// recorded.
void tst_Metrics::initTestCase()
{
    QString error;
    QVERIFY2(fixture.setUp(QStringLiteral("metrics"), &error), qPrintable(error));
    QVERIFY2(fixture.exec(QStringLiteral("CREATE TABLE items (id integer PRIMARY KEY, name text, "
                                         "modified timestamp NOT NULL DEFAULT localtimestamp);"
                                         "CREATE TABLE local_items (LIKE items INCLUDING ALL)"),
                 &error),
        qPrintable(error));
    {
        DbManager setup(QStringLiteral("metrics_setup"), false, TestConfig::database());
        QVERIFY(SchemaSetup(setup).checkCreateDeletedTable()
            && SchemaSetup(setup).checkCreateDeletedTrigger("items"));
    }
    // Comes after the block because Qt wants no user of a connection left when it is removed. The
    // manager's name carries the prefix server_sync_ here.
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_metrics_setup"));
    server = new SyncServer(
        nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    // Port 0 lets the system choose a free port; tests ask serverPort() for it.
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
}

// The server goes before the database it works on. If setup failed early the pointer is still
// null, and deleting null does nothing.
void tst_Metrics::cleanupTestCase()
{
    delete server;
    fixture.tearDown();
}

// Runs before every test function and every data row. The callback copies the server's running
// counts into the cleared registry when an exposition is made, so old counts reappear there and a
// test has to subtract its starting values.
void tst_Metrics::init()
{
    TestConfig::metrics().clear();
    TestConfig::metrics().addRefresh(
        [this] { SyncServerCounterMetrics::publish(server->counters(), TestConfig::metrics()); });
}

QByteArray tst_Metrics::get(const QByteArray &path)
{
    return SyncServerPeer::exchange(server->serverPort(), "GET " + path + " HTTP/1.0\r\n\r\n");
}

// Fills the registry by hand and reads it back. The awkward label holds a quote, a backslash and a
// line feed, the characters that need escaping in a label value.
void tst_Metrics::expositionReadsBack()
{
    Metrics *metrics = &TestConfig::metrics();
    const QString awkward = QStringLiteral("a \"quoted\" \\ back\nslash");
    metrics->add("rz_sync_rows_applied_total", {{"server", "s1"}, {"table", awkward}}, 500);
    // Same name and labels as the line above, so the amounts add up to 520. The next call gives no
    // amount and counts 1.
    metrics->add("rz_sync_rows_applied_total", {{"server", "s1"}, {"table", awkward}}, 20);
    metrics->add("rz_sync_rows_applied_total", {{"server", "s2"}, {"table", "t"}});
    metrics->set("rz_sync_last_pass_duration_seconds", {{"server", "s1"}, {"table", "t"}}, 2.5);
    // A point in time is stored, not an age. Set 90 seconds back, it must read as about 90 at the
    // scrape; the range from 89 to 150 leaves room for rounding and a slow machine.
    metrics->setAgeFrom("rz_sync_newest_row_age_seconds", {{"server", "s1"}, {"table", "t"}},
        QDateTime::currentDateTime().addSecs(-90));
    int scrapes = 0;
    // The counter shows that one exposition runs the callback exactly once: the sample must be 1.
    metrics->addRefresh([&] { metrics->set("rz_sync_server_queued", {}, ++scrapes); });

    Exposition read;
    QVERIFY2(read.read(metrics->exposition()), qPrintable(read.error));
    QCOMPARE(
        read.samples.value("rz_sync_rows_applied_total{server=\"s1\",table=\"" + awkward + "\"}"),
        520.0);
    QCOMPARE(read.samples.value("rz_sync_rows_applied_total{server=\"s2\",table=\"t\"}"), 1.0);
    QCOMPARE(
        read.samples.value("rz_sync_last_pass_duration_seconds{server=\"s1\",table=\"t\"}"), 2.5);
    const double age
        = read.samples.value("rz_sync_newest_row_age_seconds{server=\"s1\",table=\"t\"}");
    QVERIFY2(age >= 89 && age < 150, qPrintable(QString::number(age)));
    // Unlabelled metrics are there from the start.
    QVERIFY(read.samples.contains("rz_sync_connections_refused_total"));
    QCOMPARE(read.samples.value("rz_sync_server_queued"), 1.0); // brought up to date at a scrape
    QCOMPARE(read.types.value("rz_sync_rows_applied_total"), QStringLiteral("counter"));
    QCOMPARE(read.types.value("rz_sync_server_busy"), QStringLiteral("gauge"));
    for (const QString &name : read.types.keys()) {
        QVERIFY2(name.startsWith("rz_sync_"), qPrintable(name));
        // Reads as an implication: whatever is typed as a counter must end in _total, while other
        // types pass.
        QVERIFY2(read.types.value(name) != "counter" || name.endsWith("_total"), qPrintable(name));
    }
}

void tst_Metrics::endpointAccess_data()
{
    QTest::addColumn<QString>("configXml");
    QTest::addColumn<bool>("served");

    const QString on = QStringLiteral("<DataParam name=\"metrics\" value=\"true\"/>");
    QTest::newRow("off by default") << QString() << false;
    QTest::newRow("switched off") << "<DataParam name=\"metrics\" value=\"false\"/>" << false;
    QTest::newRow("on, loopback") << on << true;
    QTest::newRow("on in any case") << "<DataParam name=\"metrics\" value=\"True\"/>" << true;
    QTest::newRow("on, loopback not in the list")
        << on + "<DataParam name=\"metrics_allow\" value=\"192.0.2.0/24, 10.1.2.3\"/>" << false;
    const QString peers
        = QStringLiteral("<DataSet name=\"peers\"><DataSet name=\"site-b\">"
                         "<DataParam name=\"secret\" value=\"a-long-shared-secret\"/>"
                         "</DataSet></DataSet>");
    // A scraper cannot sign its requests.
    QTest::newRow("on, peers must sign") << on + peers << true;
    QTest::newRow("on, peers must sign, loopback not in the list")
        << on + peers + "<DataParam name=\"metrics_allow\" value=\"192.0.2.0/24\"/>" << false;
    QTest::newRow("on, loopback in the list")
        << on + "<DataParam name=\"metrics_allow\" value=\"10.1.2.3,127.0.0.0/8\"/>" << true;
}

// The configuration changes under the running server, and the next request must already follow it.
void tst_Metrics::endpointAccess()
{
    QFETCH(QString, configXml);
    QFETCH(bool, served);

    QVERIFY(fixture.configure(configXml));
    Exposition before;
    // Taken from the registry and not over HTTP, because in several rows the endpoint does not
    // answer.
    before.read(TestConfig::metrics().exposition());
    // What any other unknown path gets: not found, or no answer at all while peers must sign.
    const QByteArray notFound = get("/nothing-here");
    // Compares two truth values: the 404 must come exactly when no peers are configured.
    QCOMPARE(notFound.startsWith("HTTP/1.0 404 Not Found Ok\r\n"), !configXml.contains("peers"));

    const QByteArray answer = get("/metrics");
    if (!served) {
        // A metrics page that is off or not allowed must match the answer for an unknown path byte
        // for byte.
        QCOMPARE(answer, notFound);
        return;
    }
    QVERIFY2(answer.startsWith("HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4"),
        answer.constData());
    Exposition read;
    QVERIFY2(read.read(body(answer)), qPrintable(read.error));
    // The server's own counts, the scrapes left out: the request for an unknown path.
    QCOMPARE(read.samples.value("rz_sync_requests_refused_total")
            - before.samples.value("rz_sync_requests_refused_total"),
        1.0);
    QVERIFY(read.samples.contains("rz_sync_server_busy"));

    // A data request for a table that is not served counts as refused, not as answered.
    if (configXml.contains("peers"))
        return;
    get("/GetTableData?table=not_served_here");
    Exposition after;
    QVERIFY2(after.read(body(get("/metrics"))), qPrintable(after.error));
    // If this path has never been answered the sample may be absent. Both lookups then give 0 and
    // the comparison still holds.
    const QString answered
        = QStringLiteral("rz_sync_requests_answered_total{path=\"/GetTableData\"}");
    QCOMPARE(after.samples.value("rz_sync_requests_refused_total")
            - read.samples.value("rz_sync_requests_refused_total"),
        1.0);
    QCOMPARE(after.samples.value(answered), read.samples.value(answered));
}

// The configured site s1 is this test's own server, so one pass moves both sides: the puller's row
// counts and the server's request counts.
void tst_Metrics::countersMoveByAPass()
{
    QVERIFY(fixture.exec("TRUNCATE items, local_items"));
    // Each row gets its own time, one millisecond apart, starting five minutes ago. Deleting ids
    // 1201 to 1203 leaves 1200 rows to pull and three deleted keys. TRUNCATE fires no delete
    // triggers, so the emptying above adds no keys.
    QVERIFY(fixture.exec("INSERT INTO items (id, name, modified) SELECT g, 'row ' || g, "
                         "localtimestamp - interval '5 minutes' + g * interval '1 ms' "
                         "FROM generate_series(1, 1203) g"));
    QVERIFY(fixture.exec("DELETE FROM items WHERE id > 1200"));
    // The first pull goes by pages, whose requests the answered counts name.
    QVERIFY(fixture.configure("<DataParam name=\"metrics\" value=\"true\"/>"
                              "<DataSet name=\"pull\"><DataParam name=\"bulk\" value=\"false\"/>"
                              "</DataSet>"
        + SiteConfig::servers(
            {SiteConfig::server("a", "s1", "127.0.0.1", QString::number(server->serverPort()),
                SiteConfig::table(
                    "items", {{"client_table_name", "local_items"}, {"sync_time", "60"}}))})));
    Exposition before;
    QVERIFY2(before.read(body(get("/metrics"))), qPrintable(before.error));

    DbManager db(QStringLiteral("metrics_client"), false, TestConfig::database());
    {
        // The wait runs the event loop until the pass is recorded in sync.sync_table. The manager
        // is destroyed at the end of the block, before the figures are read, so no later pass can
        // move them.
        ClientManager manager(nullptr, &db, *TestConfig::settings(), TestConfig::metrics());
        QTRY_COMPARE_WITH_TIMEOUT(
            fixture.value("SELECT count(*) FROM sync.sync_table").toInt(), 1, 30000);
    }
    QCOMPARE(fixture.value("SELECT count(*) FROM local_items").toInt(), 1200);

    Exposition after;
    QVERIFY2(after.read(body(get("/metrics"))), qPrintable(after.error));
    const QString table = QStringLiteral("{server=\"s1\",table=\"local_items\"}");
    // A counter that had no sample before the pass counts from 0.
    const auto moved
        = [&](const QString &key) { return after.samples.value(key) - before.samples.value(key); };
    QCOMPARE(moved("rz_sync_rows_applied_total" + table), 1200.0);
    QCOMPARE(moved("rz_sync_deleted_keys_applied_total" + table), 3.0);
    QCOMPARE(moved("rz_sync_failed_passes_total" + table), 0.0);
    // Three pages of rows and one of deleted keys.
    QCOMPARE(moved("rz_sync_requests_answered_total{path=\"/GetTableData\"}"), 3.0);
    QCOMPARE(moved("rz_sync_requests_answered_total{path=\"/GetDeletedData\"}"), 1.0);
    const double last = after.samples.value("rz_sync_last_success_timestamp_seconds" + table);
    QVERIFY(qAbs(last - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);
    QVERIFY(after.samples.contains("rz_sync_last_pass_duration_seconds" + table));
    // The last-pass gauges describe one pass by themselves, so they are compared directly and not
    // as differences.
    QCOMPARE(after.samples.value("rz_sync_last_pass_rows" + table), 1200.0);
    QCOMPARE(after.samples.value("rz_sync_last_pass_deleted_keys" + table), 3.0);
    // The newest row applied was changed about five minutes ago.
    const double age = after.samples.value("rz_sync_newest_row_age_seconds" + table);
    // The newest row left is id 1200, dated 300 seconds back plus 1.2, so its age is at least
    // 298.8 seconds. That is why the lower bound is 298 and not 300.
    QVERIFY2(age >= 298 && age < 400, qPrintable(QString::number(age)));
}

// Before any pass: every counter of every configured table at 0, under the labels its counts get
// later, and the families of the scheduler's gauges.
void tst_Metrics::schedulerSamplesFromStart()
{
    QVERIFY(fixture.configure(SiteConfig::servers(
        {SiteConfig::server("a", "s1", "127.0.0.1", "1",
             SiteConfig::table("items", {{"client_table_name", "local_items"}, {"sync_time", "60"}})
                 + SiteConfig::table("extra", {{"sync_time", "60"}})),
            SiteConfig::server(
                "b", "s2", "127.0.0.1", "1", SiteConfig::table("items", {{"sync_time", "60"}}))})));
    DbManager db(QStringLiteral("metrics_start"), false, TestConfig::database());
    // No event loop runs between here and the scrape, so no timer can start a pass and the samples
    // come from the start alone.
    ClientManager manager(nullptr, &db, *TestConfig::settings(), TestConfig::metrics());

    const Exposition read = scrape();
    QVERIFY(read.error.isEmpty());
    const QStringList counters = {"rz_sync_rows_applied_total",
        "rz_sync_deleted_keys_applied_total", "rz_sync_failed_passes_total"};
    // The label is client_table_name where one is configured, otherwise the table's own name. Two
    // servers may use the same table name because the server label keeps them apart.
    const QList<QPair<QString, QString>> tables
        = {{"s1", "local_items"}, {"s1", "extra"}, {"s2", "items"}};
    for (const QString &counter : counters) {
        for (const auto &table : tables) {
            const QString key = tableKey(counter, table.first, table.second);
            QVERIFY2(read.samples.contains(key), qPrintable(key));
            QCOMPARE(read.samples.value(key), 0.0);
        }
    }
    // Only the configured tables, under their local names.
    QVERIFY(!read.samples.contains(tableKey("rz_sync_rows_applied_total", "s1", "items")));
    QCOMPARE(read.types.value("rz_sync_lag_seconds"), QStringLiteral("gauge"));
    QCOMPARE(read.types.value("rz_sync_server_last_pass_ok"), QStringLiteral("gauge"));
    QCOMPARE(read.types.value("rz_sync_database_up"), QStringLiteral("gauge"));
    // The default of -1 tells a missing sample from a gauge that really reads 0.
    QCOMPARE(read.samples.value("rz_sync_database_up", -1), 1.0);
}

// The lag is the age of the last successful pass's start: small while passes succeed, growing
// with the clock while they fail.
void tst_Metrics::lagSmallAfterAPassGrowingWhilePassesFail()
{
    QVERIFY(fixture.exec("TRUNCATE local_items"));
    // Without this, a pass recorded by an earlier test would satisfy the wait below before this
    // manager had done anything.
    QVERIFY(fixture.exec("DELETE FROM sync.sync_table"));
    CannedSite site;
    bool broken = false;
    // Holds `broken` by reference, so setting it later changes the answers of the running site. An
    // empty object in place of a page of rows makes the pass fail. The good rows are dated 2024,
    // yet the lag must stay below a second: it does not depend on row times.
    site.setResponder([&](const CannedSite::Request &request) {
        return broken
            ? CannedSite::jsonAnswer(QByteArray("{}"))
            : CannedSite::pagedRows(2, [](int i) {
                  return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
                      {"modified", "2024-01-01 10:00:00.000"}};
              })(request);
    });
    QVERIFY(fixture.configure(SiteConfig::servers({SiteConfig::server("a", "s1", "127.0.0.1",
        QString::number(site.serverPort()),
        SiteConfig::table("items", {{"client_table_name", "local_items"}, {"sync_time", "0"}}))})));
    DbManager db(QStringLiteral("metrics_lag"), false, TestConfig::database());
    ClientManager manager(nullptr, &db, *TestConfig::settings(), TestConfig::metrics());
    const QString lag = tableKey("rz_sync_lag_seconds", "s1", "local_items");
    const QString failed = tableKey("rz_sync_failed_passes_total", "s1", "local_items");
    const QString serverOk = QStringLiteral("rz_sync_server_last_pass_ok{server=\"s1\"}");

    // GIVEN passes that succeed
    QTRY_COMPARE_WITH_TIMEOUT(
        fixture.value("SELECT count(*) FROM sync.sync_table").toInt(), 1, 10000);
    Exposition read = scrape();
    // The presence check matters because a missing sample would read as 0 and pass the comparison.
    QVERIFY2(read.samples.contains(lag) && read.samples.value(lag) < 1.0,
        qPrintable(QString::number(read.samples.value(lag, -1))));
    QCOMPARE(read.samples.value(serverOk, -1), 1.0);

    // WHEN they fail (the second try a second after the first)
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: syncronization failed! "));
    broken = true;
    // Waiting for two failures guarantees at least a second since the last success began, which
    // the check for a lag of 1.0 or more relies on.
    QTRY_VERIFY_WITH_TIMEOUT(scrape().samples.value(failed) >= 2, 10000);
    const Exposition failing = scrape();
    // Started right after the scrape so that it covers the same interval as the lag. If the lag
    // goes from 2.1 to 3.4 while 1290 ms pass, the two differ by 0.01 s and the check holds; a lag
    // reset by a failure would come out far off.
    QElapsedTimer elapsed;
    elapsed.start();
    const double lagFailing = failing.samples.value(lag);
    QVERIFY2(lagFailing >= 1.0, qPrintable(QString::number(lagFailing)));
    QCOMPARE(failing.samples.value(serverOk, -1), 0.0);

    // THEN the lag keeps growing with the clock through further failures
    QTRY_VERIFY_WITH_TIMEOUT(scrape().samples.value(failed) >= 3, 10000);
    const Exposition later = scrape();
    const double grown = later.samples.value(lag) - lagFailing;
    QVERIFY2(qAbs(grown - elapsed.elapsed() / 1000.0) < 0.1,
        qPrintable(QStringLiteral("grew %1 s in %2 ms").arg(grown).arg(elapsed.elapsed())));
    QCOMPARE(later.samples.value(serverOk, -1), 0.0);
}

// A table passed before this process started has its lag from the first tick on, as recorded.
void tst_Metrics::lagOfAPassRecordedBeforeTheStart()
{
    QVERIFY(fixture.exec("DELETE FROM sync.sync_table"));
    // Stands in for a pass made by an earlier process, with the server and local table names the
    // lag is looked up by.
    QVERIFY(
        fixture.exec("INSERT INTO sync.sync_table (sync_time, server_id, schema, table_to_sync) "
                     "VALUES (localtimestamp - interval '10 minutes', 's1', 'public', "
                     "'local_items')"));
    QVERIFY(fixture.configure(SiteConfig::servers({SiteConfig::server("a", "s1", "127.0.0.1", "1",
        SiteConfig::table(
            "items", {{"client_table_name", "local_items"}, {"sync_time", "60"}}))})));
    DbManager db(QStringLiteral("metrics_recorded"), false, TestConfig::database());
    ClientManager manager(nullptr, &db, *TestConfig::settings(), TestConfig::metrics());
    const QString lag = tableKey("rz_sync_lag_seconds", "s1", "local_items");
    // Building the manager does not yet publish the lag; the tick below does.
    QVERIFY(!scrape().samples.contains(lag));

    // Calls the tick by name and at once, as both objects are in this thread, so the test need not
    // wait for the timer.
    QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
    const double seconds = scrape().samples.value(lag, -1);
    // Ten minutes are 600 seconds; the extra minute allows for a slow run.
    QVERIFY2(seconds >= 600 && seconds < 660, qPrintable(QString::number(seconds)));
    QVERIFY(fixture.exec("DELETE FROM sync.sync_table"));
}

// rz_sync_database_up follows the puller's checks of its own connection: at start, at every tick
// and at every reconnection attempt.
void tst_Metrics::databaseGaugeFollowsTheChecks()
{
    QVERIFY(fixture.configure());
    // The puller reads its database settings again at every reconnection attempt.
    const auto databaseAt = [](quint16 port) {
        return TestConfig::config().setParam(AppConfigUris_NS::DBPort, QString::number(port));
    };
    // A failing check returns from the test at once, so the guard is what puts the real port back
    // for whatever runs afterwards.
    const auto restorePort = qScopeGuard([&] { databaseAt(TestDatabase::port()); });
    const auto databaseUp = [] { return scrape().samples.value("rz_sync_database_up", -1); };
    // An attempt while nothing answers keeps the gauge at 0, one after the port is mended sets 1.
    const auto reconnectOnceMended = [&](ClientManager &manager) {
        // Expects the port to be dead on entry and leaves it mended. A failing check in here
        // returns from the lambda only.
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QCOMPARE(databaseUp(), 0.0);
        QVERIFY(databaseAt(TestDatabase::port()));
        QVERIFY(QMetaObject::invokeMethod(&manager, "reconnectDatabase"));
        QCOMPARE(databaseUp(), 1.0);
    };
    // Qt Test fails the test if an expected message does not appear, so these lines also assert
    // that all three warnings are given.
    QTest::ignoreMessage(QtWarningMsg, "Failed to start the Client, problem with the DB!");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LastError : "));
    QTest::ignoreMessage(QtWarningMsg, "Lost the connection to the DB, reconnecting!");
    {
        // GIVEN a puller whose database is on a port where nothing answers at start
        QVERIFY(databaseAt(ClosedPort::port()));
        // Built only after the port was changed, so the first connection attempt already meets a
        // port where nothing answers.
        DbManager db(QStringLiteral("metrics_dbup"), false, TestConfig::database());
        ClientManager manager(nullptr, &db, *TestConfig::settings(), TestConfig::metrics());
        QCOMPARE(databaseUp(), 0.0);
        reconnectOnceMended(manager);
        QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
        QCOMPARE(databaseUp(), 1.0);

        // WHEN the database is lost while it runs
        QVERIFY(databaseAt(ClosedPort::port()));
        // The port is dead before the connection is closed, so the tick that finds it closed
        // cannot simply open it again.
        db.close();

        // THEN the next tick's check shows it down until a reconnection succeeds
        QVERIFY(QMetaObject::invokeMethod(&manager, "syncronizeTables"));
        QCOMPARE(databaseUp(), 0.0);
        reconnectOnceMended(manager);
    }
    // Only after the block, when the manager and the connection's owner are gone.
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_metrics_dbup"));
}

// Provides an application object with an event loop but no display, which the timers and sockets
// need. The generated moc source is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
