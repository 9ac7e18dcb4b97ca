/*
 * Runs the removal against a real database and counts what is left. init() empties the table of
 * deleted keys and resets the configuration before every test row, so a test can add records of a
 * chosen age and expect exact numbers afterwards. The first test calls removeOlderThan() itself
 * and checks records and statements. The second starts the object on its own next to a SyncServer
 * and holds a table lock, so that requests go out while the removal is under way.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QtTest>

#include "db/dbmanager.h"
#include "db/deletedkeyretention.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "server/server.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

// Removal of old deleted-key records: which go, in how many statements, and that the serving
// side answers while a removal runs.
class tst_DeletedKeyRetention : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void removesOldRecordsInBatches_data();
    void removesOldRecordsInBatches();
    void servingGoesOnWhileRemoving();

private:
    // count records of table items, the first deleted daysAgo days ago and each later one 1 ms
    // after the one before.
    void addRecords(int count, int daysAgo, int firstId);
    int records(const QString &condition = QStringLiteral("true"));

    DbTestFixture fixture;
};

void tst_DeletedKeyRetention::initTestCase()
{
    QString error;
    QVERIFY2(fixture.setUp(QStringLiteral("retention"), &error), qPrintable(error));
    DbManager db(QStringLiteral("retention_setup"), false, TestConfig::database());
    QVERIFY(SchemaSetup(db).checkCreateDeletedTable());
    QVERIFY2(fixture.exec(QStringLiteral("CREATE TABLE items (id integer PRIMARY KEY, "
                                         "modified timestamp DEFAULT localtimestamp)"),
                 &error),
        qPrintable(error));
}

void tst_DeletedKeyRetention::cleanupTestCase()
{
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_retention_setup"));
    fixture.tearDown();
}

void tst_DeletedKeyRetention::init()
{
    QVERIFY(fixture.exec(QStringLiteral("TRUNCATE sync.synch_deleted_keys")));
    // Without an argument the configuration has no retention entry, so a value set by an earlier
    // row does not reach the next one.
    QVERIFY(fixture.configure());
}

// generate_series runs over the ids themselves, and the distance from firstId becomes the offset
// in milliseconds: addRecords(300, 29, 43) writes ids 43 to 342. Even 30000 records span just 30
// seconds, so a set stays on one side of a limit counted in days.
void tst_DeletedKeyRetention::addRecords(int count, int daysAgo, int firstId)
{
    QString error;
    QVERIFY2(fixture.exec(QStringLiteral("INSERT INTO sync.synch_deleted_keys "
                                         "(\"schema\", \"table\", keys, deleted) "
                                         "SELECT 'public', 'items', json_build_object('id', g), "
                                         "localtimestamp - interval '%1 days' + (g - %2) * "
                                         "interval '1 ms' FROM generate_series(%2, %3) g")
                              .arg(daysAgo)
                              .arg(firstId)
                              .arg(firstId + count - 1),
                 &error),
        qPrintable(error));
}

int tst_DeletedKeyRetention::records(const QString &condition)
{
    return fixture
        .value(QStringLiteral("SELECT count(*) FROM sync.synch_deleted_keys WHERE ") + condition)
        .toInt();
}

void tst_DeletedKeyRetention::removesOldRecordsInBatches_data()
{
    QTest::addColumn<QString>("configured"); // deleted_keys_retention_days, null: absent
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("oldRecords"); // 40 days old
    QTest::addColumn<int>("statements");

    // The test adds 5 more old records to each number here, and the counts fit batches of 10000:
    // 25005 go as 10000, 10000 and 5005, while in the next row the third statement removes only
    // the 5 extra ones.
    QTest::newRow("default of 30 days") << QString() << 30 << 25000 << 3;
    QTest::newRow("two full batches and a rest") << "30" << 30 << 20000 << 3;
    QTest::newRow("one batch") << " 30 " << 30 << 42 << 1;
    QTest::newRow("not a number: the default") << "a month" << 30 << 10001 << 2;
}

void tst_DeletedKeyRetention::removesOldRecordsInBatches()
{
    QFETCH(QString, configured);
    QFETCH(int, days);
    QFETCH(int, oldRecords);
    QFETCH(int, statements);

    if (!configured.isNull())
        QVERIFY(fixture.configure(
            QStringLiteral("<DataParam name=\"deleted_keys_retention_days\" value=\"%1\"/>")
                .arg(configured)));
    // The warning has to be announced before the value is read; ignoreMessage() also fails the
    // test if it does not come.
    if (configured == QLatin1String("a month"))
        QTest::ignoreMessage(QtWarningMsg,
            "deleted_keys_retention_days is not a number of days: \"a month\" - using 30");
    QCOMPARE(DeletedKeyRetention(nullptr, TestConfig::database(), TestConfig::retentionDays())
                 .retentionDays(),
        days);

    // GIVEN old records and ones just inside the retention, interleaved by id
    addRecords(oldRecords, 40, 1);
    // Age does not follow id here: with 42 old records, ids 1 to 42 are 40 days old, 43 to 342 are
    // 29 and 343 to 347 are 41. A removal that stopped at the first record to keep, in id order,
    // would leave the last five.
    addRecords(300, 29, oldRecords + 1);
    addRecords(5, 41, oldRecords + 301);
    // WHEN the records older than the retention are removed
    DeletedKeyRetention retention(nullptr, TestConfig::database(), TestConfig::retentionDays());
    int batches = 0;
    QString connection;
    {
        // The DbManager has to be gone before removeDatabase() below, as Qt warns about a
        // connection still in use; hence the inner block and the name saved outside it.
        DbManager db(QStringLiteral("retention_remove"), false, TestConfig::database());
        connection = db.connectionName();
        QCOMPARE(retention.removeOlderThan(db, days, &batches), qint64(oldRecords + 5));
    }
    QSqlDatabase::removeDatabase(connection);
    // THEN the newer ones are kept, every statement having removed at most a batch
    QCOMPARE(batches, statements);
    QCOMPARE(records(), 300);
    // A count of 300 alone would not tell which ones are left. Those to keep were added at 29
    // days, and the extra hour leaves room for the time the test has taken.
    QCOMPARE(records(QStringLiteral("deleted < localtimestamp - interval '29 days 1 hour'")), 0);
}

void tst_DeletedKeyRetention::servingGoesOnWhileRemoving()
{
    SyncServer server(nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    addRecords(30000, 40, 1);
    addRecords(20, 1, 30001);
    QVERIFY(fixture.configure(
        QStringLiteral("<DataParam name=\"deleted_keys_retention_days\" value=\"7\"/>")));

    // GIVEN a removal held up by a lock that only writers wait for
    QVERIFY(fixture.db().transaction());
    // SHARE mode conflicts with the lock a DELETE takes but not with that of a SELECT, and it
    // lasts until the transaction commits below.
    QVERIFY(fixture.exec(QStringLiteral("LOCK TABLE sync.synch_deleted_keys IN SHARE MODE")));
    DeletedKeyRetention retention(
        nullptr, TestConfig::database(), TestConfig::retentionDays(), 0, 3600 * 1000);
    // Received on this thread: a QSignalSpy would record on the emitting one.
    QList<qint64> done;
    // With this as the context object the lambda runs in this thread's event loop, so done needs
    // no lock and grows only while events are processed.
    connect(&retention, &DeletedKeyRetention::removalDone, this,
        [&done](qint64 removed) { done << removed; });
    retention.start();
    // An ungranted entry shows that the removal has reached the table and is blocked. Without this
    // wait the requests might be over before the removal began, and the test would prove nothing.
    const QString waiting
        = QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                         "WHERE c.relname = 'synch_deleted_keys' AND NOT l.granted");
    QTRY_COMPARE_WITH_TIMEOUT(fixture.value(waiting).toInt(), 1, 15000);

    // WHEN requests come meanwhile, THEN they are answered
    const QByteArray request = "GET /GetDeletedData?table=items&offset=29900 HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        const QByteArray answer = SyncServerPeer::exchange(server.serverPort(), request);
        QVERIFY2(answer.startsWith("HTTP/1.0 200 Ok\r\n"), answer.constData());
        const QJsonDocument page = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n")));
        // 30000 old and 20 recent records less the offset of 29900 leave 120, so nothing has been
        // removed yet.
        QCOMPARE(page.array().size(), 120);
    }
    QVERIFY(done.isEmpty());

    // and once the lock goes, the removal ends
    QVERIFY(fixture.db().commit());
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 30000);
    QCOMPARE(done.first(), qint64(30000));
    QCOMPARE(records(), 20);
    const QByteArray answer = SyncServerPeer::exchange(
        server.serverPort(), "GET /GetDeletedData?table=items HTTP/1.0\r\n\r\n");
    QCOMPARE(QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n"))).array().size(), 20);
}

QTEST_GUILESS_MAIN(tst_DeletedKeyRetention)
#include "tst_deletedkeyretention.moc"
