#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "cannedsite.h"
#include "client/client.h"
#include "client/manager.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "siteconfig.h"
#include "tablelock.h"
#include "testconfig.h"
#include "testdatabase.h"

// Passes with pages in flight: fetched by continuation while earlier pages are applied on the
// pool's connections, against canned peers that page by offset and by key.
class tst_ClientInFlight : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void wholeTable_data();
    void wholeTable();
    void heldPagesBounded();
    void overlappingPagesApplyInTurn();
    void stopCancelsPageWaitingOnLock();
    void remoteStopsMidPassRecordsNothing();

private:
    void exec(const QString &sql);
    QString scalar(const QString &sql);

    QTemporaryDir dir;
    QString dbName;
    DbManager *db = nullptr;
};

static const int Rows = 5200;
static const int Deleted = 700;

// Ties on modified across page boundaries: 700 rows share each second.
static QJsonObject row(int i)
{
    const QDateTime base(QDate(2024, 1, 1), QTime(10, 0));
    return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
        {"modified", base.addSecs(i / 700).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))}};
}

// Deletes rows 100000 and up, which the local table holds before the pass.
static QJsonObject deletedKey(int i)
{
    return QJsonObject {{"id", i + 1}, {"schema", "public"}, {"table", "items"},
        {"keys", QJsonObject {{"id", 100000 + i}}}, {"deleted", "2024-01-02 10:00:00"}};
}

// A peer that continues after the sort key it is given and ignores the offset; requests that
// leave the key out after the first page are noted in violations.
static CannedSite::Responder keyedRows(QStringList *violations)
{
    return [violations](const CannedSite::Request &request) {
        const bool rows = request.path == QLatin1String("/GetTableData");
        const QString after = request.query.queryItemValue("after", QUrl::FullyDecoded);
        const bool later = request.query.hasQueryItem("offset");
        int start = 0;
        if (!after.isEmpty()) {
            const QJsonObject key = QJsonDocument::fromJson(after.toUtf8()).object();
            const QStringList expected
                = rows ? QStringList {"id", "modified"} : QStringList {"deleted", "id"};
            if (key.keys() != expected)
                violations->append(QStringLiteral("members: ") + after);
            start = rows ? key.value("id").toInt() + 1 : key.value("id").toInt();
            if (rows && key.value("modified") != row(start - 1).value("modified"))
                violations->append(QStringLiteral("modified: ") + after);
        } else if (later) {
            violations->append(QStringLiteral("offset alone: ") + request.query.toString());
        }
        QJsonArray page;
        const int count = rows ? Rows : Deleted;
        for (int i = start; i < count && page.size() < 500; ++i)
            page.append(rows ? row(i) : deletedKey(i));
        return CannedSite::jsonAnswer(page);
    };
}

void tst_ClientInFlight::initTestCase()
{
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("clientinflight"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QVERIFY(dir.isValid());
    SiteConfig::writeFresh(dir.path(), dbName, QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("inflight"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    exec("CREATE TABLE items (id integer PRIMARY KEY, name text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
}

void tst_ClientInFlight::cleanupTestCase()
{
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_inflight"));
    TestDatabase::drop(dbName);
}

void tst_ClientInFlight::init()
{
    exec("TRUNCATE items");
    exec("DELETE FROM sync.sync_table");
    exec(QStringLiteral("INSERT INTO items SELECT 100000 + g, 'to delete', '2023-01-01' "
                        "FROM generate_series(0, %1) g")
             .arg(Deleted - 1));
}

void tst_ClientInFlight::exec(const QString &sql)
{
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec(sql));
}

QString tst_ClientInFlight::scalar(const QString &sql)
{
    QSqlQuery query(*db);
    if (!query.exec(sql) || !query.next())
        return QStringLiteral("query failed: ") + query.lastError().text();
    return query.value(0).toString();
}

void tst_ClientInFlight::wholeTable_data()
{
    QTest::addColumn<bool>("byKey");
    QTest::newRow("peer pages by offset only") << false;
    QTest::newRow("peer pages by key") << true;
}

// Every row arrives exactly, the deleted keys go, and the pass ends once.
void tst_ClientInFlight::wholeTable()
{
    QFETCH(bool, byKey);

    QStringList violations;
    CannedSite site;
    site.setResponder(
        byKey ? keyedRows(&violations) : CannedSite::pagedRows(Rows, row, Deleted, deletedKey));
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    client.start(SyncTable(QStringLiteral("items"), QString(), QString(), 0, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 60000);

    QCOMPARE(failed.count(), 0);
    QCOMPARE(violations, QStringList());
    QCOMPARE(scalar("SELECT count(*) FROM items"), QString::number(Rows));
    QCOMPARE(scalar("SELECT count(*) FROM items WHERE name = 'row ' || id AND id < 5200 "
                    "AND modified = timestamp '2024-01-01 10:00' + (id / 700) * interval '1 s'"),
        QString::number(Rows));
    // 11 pages of rows and 2 of deleted keys, each asked for once.
    QCOMPARE(site.requestCount(), 13);
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
}

// With the table locked, the workers wait: the pass holds one page per apply connection plus
// one, and asks for no more until a page is applied.
void tst_ClientInFlight::heldPagesBounded()
{
    TableLock lock(*db);
    QVERIFY(lock.isHeld());
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(Rows, row, Deleted, deletedKey));
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    client.start(SyncTable(QStringLiteral("items"), QString(), QString(), 0, QString()));

    const QString waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND wait_event_type = 'Lock'";
    QTRY_COMPARE_WITH_TIMEOUT(scalar(waiting), QStringLiteral("4"), 20000);
    QTRY_COMPARE(site.requestCount(), 5);
    QTest::qWait(500); // nothing more may leave while every page is held
    QCOMPARE(site.requestCount(), 5);
    QCOMPARE(finished.count() + failed.count(), 0);

    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 60000);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(scalar("SELECT count(*) FROM items"), QString::number(Rows));
    QCOMPARE(site.requestCount(), 13);
}

// Rows that move to later pages while a peer pages by offset arrive twice: pages holding the
// same keys are applied one after the other, or two connections would insert one key at once.
void tst_ClientInFlight::overlappingPagesApplyInTurn()
{
    exec("TRUNCATE items");
    // Held back by a lock, connections applying such pages at once would all start together.
    TableLock lock(*db);
    QVERIFY(lock.isHeld());
    CannedSite site;
    site.setResponder([](const CannedSite::Request &request) {
        const int page = request.query.queryItemValue("offset").toInt() / 500;
        QJsonArray rows;
        if (request.path == QLatin1String("/GetTableData") && page < 8) {
            for (int i = 0; i < 500; ++i)
                rows.append(QJsonObject {{"id", i}, {"name", QStringLiteral("page %1").arg(page)},
                    {"modified", QStringLiteral("2024-01-01 10:00:0%1.000").arg(page)}});
        }
        return CannedSite::jsonAnswer(rows);
    });
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    client.start(SyncTable(QStringLiteral("items"), QString(), QString(), 0, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(site.requestCount(), 5, 20000);
    QTest::qWait(200); // every page that may go to a connection has gone
    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 60000);

    QCOMPARE(failed.count(), 0);
    // The newest version of every row wins, whatever order the pages were applied in.
    QCOMPARE(scalar("SELECT count(*) FROM items WHERE name = 'page 7'"), QStringLiteral("500"));
    QCOMPARE(scalar("SELECT count(*) FROM items"), QStringLiteral("500"));
}

// A puller stopped while its page waits on an application's lock stops at once: the waiting
// statement is cancelled. (Without that, only the lock time-out set here would end the wait.)
void tst_ClientInFlight::stopCancelsPageWaitingOnLock()
{
    exec(QStringLiteral("ALTER DATABASE %1 SET lock_timeout = '60s'").arg(dbName));
    const auto reset = qScopeGuard(
        [&] { exec(QStringLiteral("ALTER DATABASE %1 RESET lock_timeout").arg(dbName)); });
    TableLock lock(*db);
    QVERIFY(lock.isHeld());
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(3, row));
    auto *client = new Client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("s1"));
    client->start(SyncTable(QStringLiteral("items"), QString(), QString(), 0, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND wait_event_type = 'Lock'"),
        QStringLiteral("1"), 20000);

    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Error executing query: "));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("due to user request"));
    delete client;
    lock.release();
    QCOMPARE(scalar("SELECT count(*) FROM items WHERE id < 3"), QStringLiteral("0"));
}

// The remote goes away while pages are still being applied: the pass fails, records nothing,
// and a later pass completes the table.
void tst_ClientInFlight::remoteStopsMidPassRecordsNothing()
{
    auto *site = new CannedSite;
    const quint16 port = site->serverPort();
    site->setResponder([](const CannedSite::Request &request) {
        if (request.query.queryItemValue("offset").toInt() >= 1500)
            return QByteArray(); // closes the connection without an answer
        return CannedSite::pagedRows(Rows, row, Deleted, deletedKey)(request);
    });
    SiteConfig::writeFresh(dir.path(), dbName,
        SiteConfig::servers({SiteConfig::server("main", "s1", "127.0.0.1", QString::number(port),
            SiteConfig::table("items", {{"sync_time", "0"}}))}));
    QTest::ignoreMessage(QtWarningMsg,
        "ERROR: syncronization failed! Table: \"items\" Client: \"s1\" Error: \"Connection "
        "closed\"");
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTRY_VERIFY_WITH_TIMEOUT(site->requestCount() >= 8, 20000);
    QCOMPARE(scalar("SELECT count(*) FROM sync.sync_table"), QStringLiteral("0"));
    // Rows up to the failure may stay (applying is idempotent); deleted keys never ran.
    QCOMPARE(scalar("SELECT count(*) FROM items WHERE id >= 100000"), QString::number(Deleted));

    QStringList violations;
    site->setResponder(keyedRows(&violations));
    QTRY_COMPARE_WITH_TIMEOUT(
        scalar("SELECT count(*) FROM sync.sync_table"), QStringLiteral("1"), 30000);
    QCOMPARE(scalar("SELECT count(*) FROM items"), QString::number(Rows));
    QCOMPARE(violations, QStringList());
    delete site;
}

QTEST_GUILESS_MAIN(tst_ClientInFlight)
#include "tst_clientinflight.moc"
