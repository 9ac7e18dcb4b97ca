/*
 * Drives single Client passes against a canned HTTP site and checks three things: the requests the
 * site saw, the rows left in a real local database, and the signal that ended the pass. A typical
 * test sets a responder that picks its answer by request path, /GetTableData for changed rows and
 * /GetDeletedData for deleted keys, then lets runPass() start the client and wait for the end. The
 * database and its connection are made once and shared; init() empties the tables and the recorded
 * sync times before each test and each data row, so that every pass begins as a first pull unless
 * the test sets up otherwise.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "cannedsite.h"
#include "client/client.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

// One Client pass against a canned HTTP site, applied to a real local database.
class tst_ClientPuller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void failures_data();
    void failures();
    void stalledPeerTimesOut();
    void paging_data();
    void paging();
    void firstRequest_data();
    void firstRequest();
    void plainServerAskedAsBefore();
    void clientTableName();
    void continuation_data();
    void continuation();
    void deletedKeysApplied();

private:
    int count(const QString &table);
    void exec(const QString &sql);
    // Runs one pass and waits for its one signal and the release of its network manager.
    void runPass(Client &client, const SyncTable &table, QSignalSpy &finished, QSignalSpy &failed);

    // Holds the config file of the run; the directory is deleted with the test object.
    QTemporaryDir dir;
    QString dbName;
    DbManager *db = nullptr;
};

// The id is the row's index, so the id in a continuation tells where the page before it ended: 499
// after the first 500 rows.
static QJsonObject row(int i)
{
    return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
        {"modified", "2024-01-01 10:00:00.000"}};
}

// The outer id belongs to the deletion entry and is part of the sort key when deleted keys are
// paged; the id inside "keys" names the row to delete. Both have the same value here.
static QJsonObject deletedKey(int i)
{
    return QJsonObject {{"id", i}, {"schema", "public"}, {"table", "items"},
        {"keys", QJsonObject {{"id", i}}}, {"deleted", "2024-01-02T10:00:00"}};
}

static SyncTable itemsTable()
{
    return SyncTable(QStringLiteral("items"), QString(), QString(), 0, QString());
}

// The encoding stands inside the Content-Type value and not in a header of its own, so Qt's
// network classes do not unpack the body themselves and the client gets the raw bytes. There is no
// Content-Length either: the body ends where the connection closes.
static const QByteArray gzHead = QByteArrayLiteral(
    "HTTP/1.0 200 Ok\r\nContent-Type: application/json; Content-Encoding: gzip; "
    "charset=UTF-8\r\n\r\n");

void tst_ClientPuller::initTestCase()
{
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("clientpuller"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QVERIFY(dir.isValid());
    // The config carries the name of the new database, so it is written and pointed to before
    // TestConfig::database() is used for the connection.
    SiteConfig::writeFresh(dir.path(), dbName, QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("puller"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    exec("CREATE TABLE items (id integer PRIMARY KEY, name text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
    // INCLUDING ALL brings the primary key along, which a plain LIKE would leave out; the client
    // takes its key columns from the local table.
    exec("CREATE TABLE local_items (LIKE items INCLUDING ALL)");
    // The key order (b, a) differs from the column order on purpose of the continuation test,
    // whose expected JSON lists the key members by name.
    exec("CREATE TABLE pairs (a integer, b text, modified timestamp NOT NULL, v integer, "
         "PRIMARY KEY (b, a))");
}

void tst_ClientPuller::cleanupTestCase()
{
    // PostgreSQL refuses to drop a database that still has connections, so the manager goes first,
    // then Qt's entry for the connection, then the database.
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_puller"));
    TestDatabase::drop(dbName);
}

void tst_ClientPuller::init()
{
    exec("TRUNCATE items, local_items, pairs");
    // A sync time left by an earlier test would add a timestamp to the next first request.
    exec("DELETE FROM sync.sync_table");
}

void tst_ClientPuller::exec(const QString &sql)
{
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec(sql));
}

// Returns -1 when the query fails, so that a missing table cannot pass for an empty one.
int tst_ClientPuller::count(const QString &table)
{
    QSqlQuery query(*db);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM ") + table) || !query.next())
        return -1;
    return query.value(0).toInt();
}

// The spies must be new and empty, since the wait is for a total of one signal. A client that has
// already finished a pass under the same spies has to be started by hand, as
// plainServerAskedAsBefore() does.
void tst_ClientPuller::runPass(
    Client &client, const SyncTable &table, QSignalSpy &finished, QSignalSpy &failed)
{
    client.start(table);
    // Either signal ends the wait; the caller then checks which one it was.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 20000);
    QTRY_VERIFY(client.findChildren<QNetworkAccessManager *>().isEmpty());
    // Counted again because a second signal could have come in while the network manager was being
    // released.
    QCOMPARE(finished.count() + failed.count(), 1);
}

void tst_ClientPuller::failures_data()
{
    QTest::addColumn<QByteArray>("rowsAnswer");
    QTest::addColumn<QByteArray>("deletedAnswer");
    QTest::addColumn<QString>("error"); // a pattern
    QTest::addColumn<int>("appliedRows");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("warning"); // a pattern, empty for none

    const QByteArray empty = CannedSite::jsonAnswer(QJsonArray());
    // Three rows are less than a full page of 500, so the pass asks for the deleted keys right
    // after them.
    const QByteArray threeRows = CannedSite::jsonAnswer(QJsonArray {row(1), row(2), row(3)});
    const QString corrupt = QStringLiteral("^Pulling items from server s1 .*: corrupt compressed "
                                           "answer$");
    // The first four bytes declare the inflated size: "this" is 1.9 GB.
    QTest::newRow("garbage") << gzHead + "this is not a compressed body" << empty
                             << "^Inflated answer larger than the limit of 268435456 bytes$" << 0
                             << 1 << "^Pulling items from server s1 .*: Inflated answer larger";
    // An empty body lacks even the four size bytes, so it is reported as corrupt before the JSON
    // error ends the pass.
    QTest::newRow("empty body") << gzHead << empty << "^Invalid JSON received$" << 0 << 1
                                << corrupt;
    // Four zero bytes are what qCompress() makes of empty input. They inflate to nothing without
    // being corrupt, so no warning is expected, but nothing is not valid JSON either.
    QTest::newRow("failed export (four zero bytes)")
        << gzHead + QByteArray(4, '\0') << empty << "^Invalid JSON received$" << 0 << 1
        << QString();
    QTest::newRow("compressed, not JSON")
        << CannedSite::jsonAnswer(QByteArray("[{\"id\":")) << empty << "^Invalid JSON received$"
        << 0 << 1 << QString();
    // The size bytes at the front stay intact and only the end of the stream is cut off, so the
    // loss shows up while inflating and not in the check of the declared size.
    QTest::newRow("truncated compressed body") << threeRows.left(threeRows.size() - 8) << empty
                                               << "^Invalid JSON received$" << 0 << 1 << corrupt;
    // Valid JSON of the wrong kind gets an error text of its own, unlike the bodies above that do
    // not parse at all.
    QTest::newRow("not an array") << CannedSite::jsonAnswer(QByteArray("{\"id\": 1}")) << empty
                                  << "^Invalid JSON Array received$" << 0 << 1 << QString();
    // Qt puts the address, with a port that changes from run to run, in front of this text, so the
    // pattern is tied only to its end. The reason phrase of the status line is passed on as it
    // came.
    QTest::newRow("HTTP error status")
        << QByteArray("HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\nboom")
        << empty << "server replied: Internal Server Error$" << 0 << 1 << QString();
    QTest::newRow("not found page")
        << QByteArray("HTTP/1.0 404 Not Found Ok\r\nContent-Type: text/html; "
                      "charset=\"utf-8\"\r\n\r\n<html></html>")
        << empty << "server replied: Not Found Ok$" << 0 << 1 << QString();
    QTest::newRow("closed without an answer")
        << QByteArray() << empty << "^Connection closed$" << 0 << 2 << QString(); // Qt retries once
    // The good row ahead of the bad one stays in the table: a failing row ends the pass but does
    // not undo the rows before it. The deleted keys are not asked for any more, hence one request.
    QTest::newRow("row naming no column")
        << CannedSite::jsonAnswer(QJsonArray {row(1), QJsonObject {{"id", 2}, {"nosuch", 1}}})
        << empty << "^DB Error$" << 1 << 1 << QString();
    // QJsonDocument accepts only an object or an array at the top level, so a bare string counts
    // as invalid JSON and not as a wrong kind. The 3 rows of the first phase stay applied.
    QTest::newRow("failure in the deleted-keys phase")
        << threeRows << CannedSite::jsonAnswer(QByteArray("\"text\"")) << "^Invalid JSON received$"
        << 3 << 2 << QString();
    QTest::newRow("HTTP error in the deleted-keys phase")
        << threeRows << QByteArray("HTTP/1.0 503 Busy\r\n\r\n") << "server replied: Busy$" << 3 << 2
        << QString();
}

void tst_ClientPuller::failures()
{
    QFETCH(QByteArray, rowsAnswer);
    QFETCH(QByteArray, deletedAnswer);
    QFETCH(QString, error);
    QFETCH(int, appliedRows);
    QFETCH(int, requests);
    QFETCH(QString, warning);

    CannedSite site;
    site.setResponder([&](const CannedSite::Request &request) {
        return request.path == QLatin1String("/GetTableData") ? rowsAnswer : deletedAnswer;
    });
    // Has to be set before the pass runs. It also makes the test fail if the warning never comes,
    // so it is left out for the cases that expect none.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));

    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    runPass(client, itemsTable(), finished, failed);

    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).value<Client *>(), &client);
    QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("items"));
    const QString text = failed.at(0).at(2).toString();
    // The third argument of the signal is the error text; it is matched as a pattern because some
    // texts carry an address.
    QVERIFY2(QRegularExpression(error).match(text).hasMatch(), qPrintable(text));
    QCOMPARE(site.requestCount(), requests);
    QCOMPARE(count("items"), appliedRows);
}

void tst_ClientPuller::stalledPeerTimesOut()
{
    CannedSite site;
    site.setStalled(true);
    // The timeout is static and so outlives this client; it is put back below for the later tests.
    // A failed check inside runPass() returns from runPass() only, so the reset is still reached.
    Client::setTransferTimeout(300);
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    runPass(client, itemsTable(), finished, failed);
    Client::setTransferTimeout(Client::DefaultTransferTimeout);

    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(2).toString(), QStringLiteral("Operation canceled"));
    // One request only: a pass cut off by the timeout is not tried again, unlike a connection
    // closed without an answer.
    QCOMPARE(site.requestCount(), 1);
}

void tst_ClientPuller::paging_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("deletedKeys");
    QTest::addColumn<QString>("peer");
    // One entry per request in the order sent: the phase, then the offset if there is one, then
    // "after" and the id from the continuation if there is one.
    QTest::addColumn<QStringList>("expected");

    // Each of these peers pages by offset alone, as a server that does not know continuations.
    QTest::newRow("nothing changed") << 0 << 0 << "" << QStringList {"rows", "deleted"};
    // A page of fewer than 500 rows is the last of its phase. With exactly 500 the client cannot
    // tell, so it asks once more and gets an empty page.
    QTest::newRow("499 rows") << 499 << 0 << "" << QStringList {"rows", "deleted"};
    QTest::newRow("exactly 500 rows")
        << 500 << 0 << "" << QStringList {"rows", "rows 500 after 499", "deleted"};
    QTest::newRow("1200 rows") << 1200 << 0 << ""
                               << QStringList {"rows", "rows 500 after 499", "rows 1000 after 999",
                                      "deleted"};
    QTest::newRow("500 deleted keys")
        << 3 << 500 << "" << QStringList {"rows", "deleted", "deleted 500 after 100499"};
    // Without modified the sort key of the last row is incomplete, so no continuation can be built
    // and the offset has to do.
    QTest::newRow("rows without modified: offset alone")
        << 1200 << 0 << "no modified" << QStringList {"rows", "rows 500", "rows 1000", "deleted"};
    // The same page again for the continuation sent: the next request goes by offset alone.
    QTest::newRow("peer repeating its first page")
        << 500 << 0 << "repeats"
        << QStringList {
               "rows", "rows 500 after 499", "rows 1000", "rows 1500 after 499", "deleted"};
}

void tst_ClientPuller::paging()
{
    QFETCH(int, rows);
    QFETCH(int, deletedKeys);
    QFETCH(QString, peer);
    QFETCH(QStringList, expected);

    CannedSite site;
    // The deleted keys are those of rows beyond the changed ones: nothing to delete locally.
    site.setResponder(CannedSite::pagedRows(
        rows, row, deletedKeys, [](int i) { return deletedKey(100000 + i); }));
    if (peer == QLatin1String("no modified")) {
        site.setResponder(CannedSite::pagedRows(rows, [](int i) {
            QJsonObject plain = row(i);
            plain.remove(QStringLiteral("modified"));
            return plain;
        }));
    } else if (peer == QLatin1String("repeats")) {
        // The copy handed to pagedRows() has only the path, without the offset, so it gives the
        // first page every time. A request without an offset reads as 0. From 1500 on, and for the
        // deleted keys, the answer is an empty array, which ends the phase.
        const CannedSite::Responder pages = CannedSite::pagedRows(rows, row);
        site.setResponder([pages](const CannedSite::Request &request) {
            const bool again = request.path == QLatin1String("/GetTableData")
                && request.query.queryItemValue(QStringLiteral("offset")).toInt() < 1500;
            CannedSite::Request first;
            first.path = request.path;
            return again ? pages(first) : CannedSite::jsonAnswer(QJsonArray());
        });
    }
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    const QDateTime before = QDateTime::currentDateTime();
    runPass(client, itemsTable(), finished, failed);

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("items"));
    const QDateTime syncStart = finished.at(0).at(2).toDateTime();
    // The time handed out with the signal must lie within this pass.
    QVERIFY(syncStart >= before && syncStart <= QDateTime::currentDateTime());
    // The applier skips rows without a modified time; the pass goes on all the same.
    QCOMPARE(count("items"), peer == QLatin1String("no modified") ? 0 : rows);

    const QList<CannedSite::Request> requests = site.requests();
    QStringList seen;
    const QString firstQuery = requests.at(0).query.toString();
    for (const CannedSite::Request &request : requests) {
        const QString offset = request.query.queryItemValue(QStringLiteral("offset"));
        const bool rowsPhase = request.path == QLatin1String("/GetTableData");
        // The continuation is the sort key of the previous page's last row.
        const QJsonObject after = QJsonDocument::fromJson(
            request.query.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded).toUtf8())
                                      .object();
        // A request without a continuation parses to an empty object and skips this check.
        // QJsonObject::keys() is sorted by name, which is why "deleted" comes before "id".
        if (!after.isEmpty())
            QCOMPARE(after.keys(),
                rowsPhase ? QStringList({"id", "modified"}) : QStringList({"deleted", "id"}));
        seen << (rowsPhase ? QStringLiteral("rows") : QStringLiteral("deleted"))
                + (offset.isEmpty() ? QString() : QLatin1Char(' ') + offset)
                + (after.isEmpty() ? QString()
                                   : QStringLiteral(" after %1").arg(after.value("id").toInt()));
        // Every later request repeats the first one's items, with the offset last.
        QUrlQuery items = request.query;
        items.removeAllQueryItems(QStringLiteral("after"));
        // The deleted-keys phase is held to the same items as the rows phase: its first request
        // must equal the very first query, with no offset.
        QCOMPARE(items.toString(),
            firstQuery + (offset.isEmpty() ? QString() : QStringLiteral("&offset=") + offset));
    }
    QCOMPARE(seen, expected);
    // This user agent goes out with the first request of a pass only; the ones after it must not
    // carry it.
    QCOMPARE(requests.at(0).headers.value("user-agent"), QByteArray("ZeZarUvirive 1.0"));
    for (int i = 1; i < requests.size(); ++i)
        QVERIFY(!requests.at(i).headers.value("user-agent").contains("ZeZarUvirive"));
}

void tst_ClientPuller::firstRequest_data()
{
    QTest::addColumn<QString>("clientName");
    QTest::addColumn<QString>("triggerName");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("fromModified");
    QTest::addColumn<QString>("groupBy");
    QTest::addColumn<QString>("setupSql");
    QTest::addColumn<QString>("expectedQuery");

    // Text without a zone is read as local time, like the timestamps in the database, so the
    // expected milliseconds hold in whatever zone the test runs.
    const auto ms = [](const QString &local) {
        return QString::number(QDateTime::fromString(local, Qt::ISODate).toMSecsSinceEpoch());
    };
    const QString recordItems
        = "INSERT INTO sync.sync_table (server_id, schema, table_to_sync, "
          "sync_time) VALUES ('s1', 'public', 'items', '2024-03-01 12:00:00')";
    const QString localRows = "INSERT INTO items VALUES (1, 'a', '2024-02-01 10:00:00'), "
                              "(2, 'a', '2024-02-03 10:00:00'), (3, 'b', '2024-02-02 10:00:00')";

    QTest::newRow("nothing recorded") << QString() << QString() << QString() << false << QString()
                                      << QString() << "table=items&filter=&compress=true";
    // The filter is percent-encoded, since a bare & would end the item early: 'a&b' becomes
    // 'a%26b'. The timestamp sent is one hour before the recorded one, 11:00 for 12:00.
    QTest::newRow("recorded time, trigger table and filter")
        << QString() << "items_trig"
        << "id > 5 AND name = 'a&b'" << false << QString() << recordItems
        << "table=items&filter=id%20%3E%205%20AND%20name%20%3D%20'a%26b'&compress=true"
           "&ttable=items_trig&timestamp="
            + ms("2024-03-01T11:00:00");
    QTest::newRow("time recorded for another server")
        << QString() << QString() << QString() << false << QString()
        << QString(recordItems).replace("'s1'", "'s2'") << "table=items&filter=&compress=true";
    // The recorded time is looked up under the local table's name, while the request still names
    // the server's table.
    QTest::newRow("time recorded under the client table name")
        << "local_items" << QString() << QString() << false << QString()
        << QString(recordItems).replace("'items'", "'local_items'")
        << "table=items&filter=&compress=true&timestamp=" + ms("2024-03-01T11:00:00");
    // The newest modified of the local rows, 3 February 10:00, less one hour.
    QTest::newRow("from modified")
        << QString() << QString() << QString() << true << QString() << localRows
        << "table=items&filter=&compress=true&timestamp=" + ms("2024-02-03T09:00:00");
    // With grouping, the newest row of each name counts and the oldest of these is taken: a has 3
    // February, b has 2 February, so 2 February less one hour. Group b would otherwise miss
    // changes made between the two.
    QTest::newRow("from modified, grouped")
        << QString() << QString() << QString() << true << "name" << localRows
        << "table=items&filter=&compress=true&timestamp=" + ms("2024-02-02T09:00:00");
    // An empty table has no newest modified, so no timestamp is sent.
    QTest::newRow("from modified, empty table")
        << QString() << QString() << QString() << true << QString() << QString()
        << "table=items&filter=&compress=true";
}

void tst_ClientPuller::firstRequest()
{
    QFETCH(QString, clientName);
    QFETCH(QString, triggerName);
    QFETCH(QString, filter);
    QFETCH(bool, fromModified);
    QFETCH(QString, groupBy);
    QFETCH(QString, setupSql);
    QFETCH(QString, expectedQuery);

    if (!setupSql.isEmpty())
        exec(setupSql);
    CannedSite site;
    // With no rows the pass is just two requests, one for each phase.
    site.setResponder(CannedSite::pagedRows(0, row));
    SyncTable table(QStringLiteral("items"), clientName, triggerName, 0, filter);
    table.setSyncFromModified(fromModified);
    table.setSyncModGoupBy(groupBy);
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    runPass(client, table, finished, failed);

    // The change feed's item goes after them all, and on a first pull the offer of the bulk form;
    // a server without either (this one) ignores them, and the pass goes on as before.
    const bool firstPull = !expectedQuery.contains(QLatin1String("timestamp="));
    // For "nothing recorded" this makes table=items&filter=&compress=true&cursor=&bulk=ranges. A
    // pass that goes by modified does not offer the bulk form, even when its empty table leaves it
    // without a timestamp.
    const QString asked
        = expectedQuery + "&cursor=" + (firstPull && !fromModified ? "&bulk=ranges" : "");
    QCOMPARE(finished.count(), 1);
    // Comparing the raw request line also checks the order of the items and their encoding, which
    // a parsed query would hide.
    QCOMPARE(site.requests().at(0).requestLine, "GET /GetTableData?" + asked + " HTTP/1.1");
    QCOMPARE(site.requests().at(1).requestLine, "GET /GetDeletedData?" + asked + " HTTP/1.1");
}

// A server that answers without the change feed's cursor is asked as a plain peer from then on,
// and no cursor is recorded for its passes.
void tst_ClientPuller::plainServerAskedAsBefore()
{
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(3, row));
    const SyncTable table(QStringLiteral("items"), QString(), QString(), 0, QString());
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    runPass(client, table, finished, failed);
    QVERIFY(site.requests().at(0).requestLine.contains("&cursor=&bulk=ranges "));
    // The fourth argument of the signal is the cursor to record, empty for this server.
    QCOMPARE(finished.at(0).at(3).toString(), QString());

    // The number of requests so far is the index of the first one of the second pass. The same
    // client is used again, since it is the one that has seen the server's answer.
    const int asked = site.requests().size();
    client.start(table);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(failed.count(), 0);
    QVERIFY(site.requests().size() > asked);
    QVERIFY(!site.requests().at(asked).requestLine.contains("cursor"));
}

void tst_ClientPuller::clientTableName()
{
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(3, row));
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    runPass(client, SyncTable("items", "local_items", QString(), 0, QString()), finished, failed);

    QCOMPARE(finished.count(), 1);
    // The signal goes by the local name, while the request below goes by the server's.
    QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("local_items"));
    QCOMPARE(count("local_items"), 3);
    QCOMPARE(count("items"), 0);
    QCOMPARE(site.requests().at(0).query.queryItemValue("table"), QStringLiteral("items"));
}

void tst_ClientPuller::deletedKeysApplied()
{
    // These rows get the current time as modified, later than the time of the deletion, and row 2
    // is deleted all the same.
    exec("INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(0, row, 1, [](int) { return deletedKey(2); }));
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    runPass(client, itemsTable(), finished, failed);

    QCOMPARE(finished.count(), 1);
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM items"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("1,3"));
}

void tst_ClientPuller::continuation_data()
{
    QTest::addColumn<QJsonObject>("lastRow");
    QTest::addColumn<QString>("after"); // empty: the second request pages by offset alone

    // Quotes test the JSON escaping; the space, %, &, =, # and + test the URL encoding. The %41
    // must not turn into an A, and the last two characters take two and three bytes in UTF-8.
    const QString nasty = QString::fromUtf8("q\"uo'te + 100% & a=b #x %41 \u00fc\u20ac");
    QTest::newRow("every byte survives")
        << QJsonObject {{"a", 7}, {"b", nasty}, {"modified", "2024-01-01 10:00:00.123"}, {"v", 1}}
        << QString::fromUtf8(QJsonDocument(
               QJsonObject {{"a", 7}, {"b", nasty}, {"modified", "2024-01-01 10:00:00.123"}})
                                 .toJson(QJsonDocument::Compact));
    // The time keeps its T and gains no milliseconds, and an empty string counts as a value, not
    // as a missing member.
    QTest::newRow("values copied as they came")
        << QJsonObject {{"a", 2147483647}, {"b", ""}, {"modified", "2024-01-01T10:00:00"}}
        << QStringLiteral("{\"a\":2147483647,\"b\":\"\",\"modified\":\"2024-01-01T10:00:00\"}");
    // One missing or null member of the sort key is enough to drop the whole continuation.
    QTest::newRow("key member missing")
        << QJsonObject {{"a", 7}, {"modified", "2024-01-01 10:00:00"}} << QString();
    QTest::newRow("modified null")
        << QJsonObject {{"a", 7}, {"b", "x"}, {"modified", QJsonValue::Null}} << QString();
}

// The continuation names the local table's key columns and carries the last row's values.
void tst_ClientPuller::continuation()
{
    QFETCH(QJsonObject, lastRow);
    QFETCH(QString, after);

    CannedSite site;
    site.setResponder([&](const CannedSite::Request &request) {
        QJsonArray page;
        if (request.path == QLatin1String("/GetTableData")
            && !request.query.hasQueryItem("offset")) {
            // 499 filler rows and the row under test make exactly one full page, so a second
            // request must follow, and the row under test is the one its continuation is built
            // from.
            for (int i = 0; i < 499; ++i)
                page.append(
                    QJsonObject {{"a", i}, {"b", "k"}, {"modified", "2024-01-01 09:00:00"}});
            page.append(lastRow);
        }
        return CannedSite::jsonAnswer(page);
    });
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    // The applier refuses or skips rows of the last kinds: the requests are the point here.
    client.start(SyncTable(QStringLiteral("pairs"), QString(), QString(), 0, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 20000);

    // Guards the access to the second request, since either signal may have ended the pass.
    QVERIFY(site.requestCount() >= 2);
    const CannedSite::Request second = site.requests().at(1);
    QCOMPARE(second.path, QStringLiteral("/GetTableData"));
    QCOMPARE(second.query.queryItemValue("offset"), QStringLiteral("500"));
    QCOMPARE(second.query.hasQueryItem("after"), !after.isEmpty());
    // A missing item reads as an empty string, so this also holds for the cases that expect none.
    QCOMPARE(second.query.queryItemValue("after", QUrl::FullyDecoded), after);
}

QTEST_GUILESS_MAIN(tst_ClientPuller)
#include "tst_clientpuller.moc"
