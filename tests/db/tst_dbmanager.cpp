/*
 * Runs DbManager and the sync schema code against a live PostgreSQL database that the fixture sets
 * up once for all tests. Tables and triggers made by one test are still there for the next, so
 * tests first drop the sync tables they need to be absent. A test sets the configuration, opens
 * its own DbManager, calls the code under test on it, and then checks the catalog through the
 * fixture. Expected log messages are announced with QTest::ignoreMessage() before the call that
 * causes them, and a message that fails to arrive fails the test.
 */
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QtTest>

#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/pageexport.h"
#include "db/schemasetup.h"
#include "db/syncbookkeeping.h"
#include "dbtestfixture.h"
#include "testconfig.h"
#include "testdatabase.h"

// Connection set-up, the sync schema objects, where they are created, and the trigger functions
// of sql/install_sync.sql.
class TestDbManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void connectionNames();
    void clientMode();
    void openFailsThenReconnects();
    void creationSwitch_data();
    void creationSwitch();
    void creationPoints();
    void concurrentFirstExports();
    void nothingCreatedWhenOff();
    void sameNamedTableElsewhereCounts();
    void triggerOnlyOnSyncableTable_data();
    void triggerOnlyOnSyncableTable();
    void triggerTableWithSchema();
    void updateTriggerKeepsAssignedModified();
    void deleteTriggerRecordsKeys();
    void installScriptRunsTwice();
    void lostConnection();

private:
    bool exists(const QString &relation);
    int triggers(const QString &name);
    int captures(const QString &table);

    DbTestFixture fixture;
    // Raised before each use to build names such as t1 and t2. Connection names are global in Qt,
    // so a reused one could clash with a connection that still exists.
    int connectionCount = 0;
};

// A failure here makes QtTest skip all test functions, so none of them has to check that the
// database is there.
void TestDbManager::initTestCase()
{
    QString error;
    if (!fixture.setUp(QStringLiteral("dbmanager"), &error))
        QFAIL(qPrintable(error));
}

void TestDbManager::cleanupTestCase()
{
    fixture.tearDown();
}

// Runs before each test and each data row, and so undoes the settings that creationSwitch(),
// clientMode() or nothingCreatedWhenOff() left behind. Tests that need other settings apply them
// after this.
void TestDbManager::init()
{
    QVERIFY(fixture.configureCreation(true));
}

// to_regclass() gives null for an unknown relation instead of raising an error, so the query
// returns a plain true or false. Pass the schema along, as a bare name is resolved through the
// search path.
bool TestDbManager::exists(const QString &relation)
{
    return fixture.value(QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(relation))
        .toBool();
}

// Counts the name across all tables of the database. That suffices for delete triggers, whose
// names contain the name of their table.
int TestDbManager::triggers(const QString &name)
{
    return fixture
        .value(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname = '%1'").arg(name))
        .toInt();
}

// The change capture's trigger on table: its one trigger for inserts and updates.
int TestDbManager::captures(const QString &table)
{
    // The capture trigger has the same name on each table, so the count must be narrowed to one
    // table by its oid.
    return fixture
        .value(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname = 'tg_sync' AND "
                              "tgrelid = '%1'::regclass")
                   .arg(table))
        .toInt();
}

void TestDbManager::connectionNames()
{
    // An empty id leaves just the prefix as the connection name.
    DbManager startUp(QString(), false, TestConfig::database());
    QCOMPARE(startUp.connectionName(), QStringLiteral("server_sync_"));
    QVERIFY(startUp.isDBOpen());
    QCOMPARE(startUp.driverName(), QStringLiteral("QPSQL7"));
    QCOMPARE(startUp.connectOptions(), QStringLiteral("connect_timeout=10"));
    QCOMPARE(startUp.databaseName(), fixture.name());
    // The constructor of QSqlQuery runs the statement at once, so next() follows without exec().
    // The date style is a session setting, and seeing it here shows that opening the connection
    // applied it.
    QSqlQuery style(QStringLiteral("SHOW DATESTYLE"), startUp);
    QVERIFY(style.next());
    QCOMPARE(style.value(0).toString(), QStringLiteral("ISO, YMD"));
    // Calling openDB() on a connection that is already open succeeds.
    QVERIFY(startUp.openDB());

    DbManager first(QStringLiteral("7"), false, TestConfig::database());
    QCOMPARE(first.connectionName(), QStringLiteral("server_sync_7"));
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral(
            "^DB connection name: \"server_sync_7\" exists! using: \"server_sync_7_\\d{13}\"$")));
    // The id 7 is still taken by first, so the new connection gets a suffix of 13 digits. Adding
    // it under the same name would make Qt replace the existing connection, which is why first is
    // checked again at the end.
    DbManager second(QStringLiteral("7"), false, TestConfig::database());
    QVERIFY(second.connectionName().startsWith(QLatin1String("server_sync_7_")));
    QVERIFY(second.isDBOpen());
    QVERIFY(first.isDBOpen());
}

void TestDbManager::clientMode()
{
    // The single arg() calls fill %1 and %2, and the last one fills %3 and %4 together.
    QVERIFY(
        fixture.configure(QStringLiteral("  <DataSet name=\"client\">\n   <DataSet name=\"db\">\n"
                                         "    <DataParam name=\"host\" value=\"%1\"/>\n"
                                         "    <DataParam name=\"port\" value=\"%2\"/>\n"
                                         "    <DataParam name=\"name\" value=\"%3\"/>\n"
                                         "    <DataParam name=\"user\" value=\"%4\"/>\n"
                                         "   </DataSet>\n  </DataSet>\n")
                              .arg(TestDatabase::host())
                              .arg(TestDatabase::port())
                              .arg(fixture.name(), TestDatabase::user())));
    {
        // Client mode ignores the id and uses one fixed name. The inner block destroys the
        // DbManager before removeDatabase(), because Qt warns and breaks open queries when a
        // connection is removed while still in use.
        DbManager client(QStringLiteral("ignored"), true, TestConfig::clientDatabase());
        QCOMPARE(client.connectionName(), QStringLiteral("client_sync"));
        QVERIFY(client.isDBOpen());
        QCOMPARE(client.databaseName(), fixture.name());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("client_sync"));
}

// Shows that a DbManager whose first attempt failed can be opened later. The configuration names a
// database that does not exist yet, so the constructor and the first openDB() each log one
// warning.
void TestDbManager::openFailsThenReconnects()
{
    const QString later = TestDatabase::uniqueName(QStringLiteral("later"));
    QTemporaryDir dir;
    QVERIFY(!TestDatabase::writeConfig(dir.path(), later).isEmpty());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LastError : \".+\"$")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QVERIFY(!db.isDBOpen());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LastError : \".+\"$")));
    QVERIFY(!db.openDB());

    QString error;
    QVERIFY2(TestDatabase::create(later, &error), qPrintable(error));
    QVERIFY(db.openDB());
    QVERIFY(db.isDBOpen());
    // The date style has to be applied on a late open as well, not just when the constructor
    // succeeds.
    QSqlQuery style(QStringLiteral("SHOW DATESTYLE"), db);
    QVERIFY(style.next());
    QCOMPARE(style.value(0).toString(), QStringLiteral("ISO, YMD"));
    // PostgreSQL refuses to drop a database that still has sessions, so the connection is closed
    // first.
    db.close();
    TestDatabase::drop(later);
}

// Creation is switched off by the word false alone, in any mix of case. An absent or empty value,
// and even 0 or no, leaves it on.
void TestDbManager::creationSwitch_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("creates");
    QTest::newRow("absent") << false << "" << true;
    QTest::newRow("false") << true << "false" << false;
    QTest::newRow("FaLsE") << true << "FaLsE" << false;
    QTest::newRow("empty") << true << "" << true;
    QTest::newRow("0") << true << "0" << true;
    QTest::newRow("no") << true << "no" << true;
    QTest::newRow("true") << true << "true" << true;
}

void TestDbManager::creationSwitch()
{
    QFETCH(bool, present);
    QFETCH(QString, value);
    QFETCH(bool, creates);
    // An earlier row may have created the table, which would hide whether this row does.
    QVERIFY(fixture.exec(QStringLiteral("DROP TABLE IF EXISTS sync.sync_table")));
    QVERIFY(fixture.configure(present
            ? QStringLiteral("  <DataParam name=\"createtablesandtriggers\" value=\"%1\"/>\n")
                  .arg(value)
            : QString()));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    // The failing query of the due check counts as no row: due either way.
    QVERIFY(SyncBookkeeping(db).isTableForSync(QStringLiteral("s"), QStringLiteral("t"), 5));
    QCOMPARE(exists(QStringLiteral("sync.sync_table")), creates);
}

// Follows which call creates which object: the due check makes the table of sync times, and the
// first export makes the deleted-keys table and the triggers.
void TestDbManager::creationPoints()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "DROP TABLE IF EXISTS sync.sync_table; DROP TABLE IF EXISTS sync.synch_deleted_keys;"
        "CREATE TABLE points (id int PRIMARY KEY, modified timestamp);"
        "CREATE TABLE points2 (id int PRIMARY KEY, modified timestamp);")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QVERIFY(SyncBookkeeping(db).isTableForSync(QStringLiteral("s"), QStringLiteral("points"), 5));
    QVERIFY(exists(QStringLiteral("sync.sync_table")));
    QVERIFY(!exists(QStringLiteral("sync.synch_deleted_keys")));

    // Changed rows: the capture, then the deleted-keys table and the delete trigger.
    QJsonDocument doc;
    // The table is passed without a schema, yet its delete trigger is named tg_del_public_points.
    // Compare deletedKeys() below, which uses the name as given and yields tg_del_points2.
    QVERIFY(PageExport::changedRows(
        db, doc, QStringLiteral("points"), QStringLiteral("points"), QDateTime(), QString(), 0));
    QCOMPARE(captures(QStringLiteral("points")), 1);
    QVERIFY(exists(QStringLiteral("sync.synch_deleted_keys")));
    QCOMPARE(triggers(QStringLiteral("tg_del_public_points")), 1);

    // Deleted keys: the delete trigger only, on the trigger table.
    QVERIFY(PageExport::deletedKeys(
        db, doc, QStringLiteral("elsewhere"), QStringLiteral("points2"), QDateTime(), 0));
    QCOMPARE(triggers(QStringLiteral("tg_del_points2")), 1);
    QCOMPARE(captures(QStringLiteral("points2")), 0);

    // Existing objects are found and left alone.
    QVERIFY(SchemaSetup(db).checkCreateSyncTable());
    QVERIFY(SchemaSetup(db).checkCreateDeletedTable());
    QVERIFY(SchemaSetup(db).checkCreateUpdateTrigger(QStringLiteral("points")));
    QCOMPARE(captures(QStringLiteral("points")), 1);
    QCOMPARE(triggers(QStringLiteral("tg_del_public_points")), 1);
}

// Connection threads exporting tables for the first time at once all succeed: only one of them
// creates each missing sync table and trigger.
void TestDbManager::concurrentFirstExports()
{
    const int tables = 4;
    const int threadsPerTable = 4;
    // Without the deleted-keys table all threads compete to create it, while the four threads of
    // one table compete for its triggers.
    QString sql = QStringLiteral("DROP TABLE IF EXISTS sync.synch_deleted_keys;");
    for (int t = 0; t < tables; ++t)
        sql += QStringLiteral("CREATE TABLE race%1 (id int PRIMARY KEY, modified timestamp);")
                   .arg(t);
    QVERIFY(fixture.exec(sql));

    QAtomicInt failures;
    QList<QThread *> threads;
    for (int i = 0; i < tables * threadsPerTable; ++i) {
        // Spreads 16 threads over 4 tables: threads 0, 4, 8 and 12 export race0, threads 1, 5, 9
        // and 13 export race1.
        const QString table = QStringLiteral("race%1").arg(i % tables);
        const QString name = QStringLiteral("race_%1_%2").arg(++connectionCount).arg(i);
        // The strings are captured by value because they end with the loop pass, while the counter
        // is shared by reference and must outlive the threads.
        threads << QThread::create([table, name, &failures] {
            {
                // Qt allows a connection to be used only in the thread that created it, so it is
                // opened inside the thread. The block ends its use before the connection is
                // removed by its full name.
                DbManager db(name, false, TestConfig::database());
                QJsonDocument doc;
                // A failure is counted atomically and checked after the join, since a QtTest macro
                // would merely return from the lambda.
                if (!PageExport::changedRows(db, doc, table, table, QDateTime(), QString(), 0))
                    failures.ref();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("server_sync_") + name);
        });
    }
    // Starting comes after all threads are created, so that their first exports overlap as much as
    // possible.
    for (QThread *thread : qAsConst(threads))
        thread->start();
    for (QThread *thread : qAsConst(threads)) {
        QVERIFY(thread->wait(60000));
        delete thread;
    }
    QCOMPARE(failures.loadRelaxed(), 0);
    for (int t = 0; t < tables; ++t) {
        // Two threads that both found a trigger missing must not both create it, hence exactly one
        // for each table.
        QCOMPARE(captures(QStringLiteral("race%1").arg(t)), 1);
        QCOMPARE(triggers(QStringLiteral("tg_del_public_race%1").arg(t)), 1);
    }
}

void TestDbManager::nothingCreatedWhenOff()
{
    // The switch is set before the DbManager is opened, and it overrides the value from init().
    QVERIFY(fixture.configureCreation(false));
    QVERIFY(fixture.exec(QStringLiteral(
        "DROP TABLE IF EXISTS sync.sync_table; DROP TABLE IF EXISTS sync.synch_deleted_keys;"
        "CREATE TABLE points3 (id int PRIMARY KEY, modified timestamp);")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QJsonDocument doc;
    // Exporting changed rows needs no sync objects, so it succeeds without them. Deleted keys can
    // come from nowhere but the missing table, so that export fails below.
    QVERIFY(PageExport::changedRows(
        db, doc, QStringLiteral("points3"), QStringLiteral("points3"), QDateTime(), QString(), 0));
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^Error executing query:  \"SELECT \\* FROM "
                                          "sync.synch_deleted_keys")));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  ")));
    QVERIFY(!PageExport::deletedKeys(
        db, doc, QStringLiteral("points3"), QStringLiteral("points3"), QDateTime(), 0));

    // Recording sync times never creates the table, whatever the switch says.
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^Error executing:  \"INSERT INTO sync.sync_table")));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  ")));
    QVERIFY(!SyncBookkeeping(db).updateSyncTable(
        QStringLiteral("s"), QStringLiteral("points3"), QDateTime::currentDateTime()));
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^Error executing query:  \"SELECT sync_time")));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  ")));
    // A failed query shows up as an invalid timestamp, so the caller gets no separate error value.
    QVERIFY(!SyncBookkeeping(db)
                 .getSyncTimestamp(QStringLiteral("s"), QStringLiteral("points3"))
                 .isValid());

    QVERIFY(!exists(QStringLiteral("sync.sync_table")));
    QVERIFY(!exists(QStringLiteral("sync.synch_deleted_keys")));
    // An underscore in LIKE matches any one character and the percent sign any run of them, so
    // tg_del_points3 and tg_del_public_points3 would both be counted.
    QCOMPARE(fixture
                 .value(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname LIKE "
                                       "'tg_%_points3'"))
                 .toInt(),
        0);
}

// The existence check looks for the bare table name in pg_class without regard to the schema. A
// sync_table in public therefore counts as present, and none is created in sync.
void TestDbManager::sameNamedTableElsewhereCounts()
{
    QVERIFY(fixture.exec(QStringLiteral("DROP TABLE IF EXISTS sync.sync_table;"
                                        "CREATE TABLE public.sync_table (x int);")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QVERIFY(SchemaSetup(db).checkCreateSyncTable());
    QVERIFY(!exists(QStringLiteral("sync.sync_table")));
    // If it stayed, later tests would find this table and not create the one in sync.
    QVERIFY(fixture.exec(QStringLiteral("DROP TABLE public.sync_table")));
}

void TestDbManager::triggerOnlyOnSyncableTable_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing") << "nosuch"
                             << "table nosuch does not exist";
    QTest::newRow("no primary key") << "nokey"
                                    << "table nokey has no primary key";
    QTest::newRow("no modified column") << "nomod"
                                        << "table nomod has no modified column";
    // The view has neither a primary key nor a modified column; the message expected here shows
    // that the key is checked first.
    QTest::newRow("view") << "aview"
                          << "table aview has no primary key";
}

void TestDbManager::triggerOnlyOnSyncableTable()
{
    QFETCH(QString, table);
    QFETCH(QString, problem);
    // Runs again for each row, hence the forms that accept existing objects. The table nosuch is
    // left out on purpose.
    QVERIFY(fixture.exec(
        QStringLiteral("CREATE TABLE IF NOT EXISTS nokey (id int, modified timestamp);"
                       "CREATE TABLE IF NOT EXISTS nomod (id int PRIMARY KEY, changed timestamp);"
                       "CREATE OR REPLACE VIEW aview AS SELECT * FROM nomod;")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    // Qt prints an SQL error as code, driver text and database text. The problem is expected in
    // the driver text with the other two empty.
    const QString error = QStringLiteral("Error:  QSqlError(\"\", \"%1\", \"\")").arg(problem);

    // A message given as plain text must match in full, so a change to the SQL statement has to be
    // repeated here.
    QTest::ignoreMessage(QtCriticalMsg,
        qPrintable(QStringLiteral("Error creating trigger:  \"SELECT sync.install_capture('%1')\"")
                       .arg(table)));
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(error));
    QVERIFY(!SchemaSetup(db).checkCreateUpdateTrigger(table));

    QTest::ignoreMessage(QtCriticalMsg,
        qPrintable(QStringLiteral("Error creating trigger:  \"CREATE TRIGGER tg_del_%1 BEFORE "
                                  "DELETE ON %1 FOR EACH ROW EXECUTE PROCEDURE "
                                  "sync.delete_sync_func();\"")
                       .arg(table)));
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(error));
    QVERIFY(!SchemaSetup(db).checkCreateDeletedTrigger(table));

    // The export fails the same way and nothing was created.
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^Error creating trigger")));
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(error));
    QJsonDocument doc;
    QVERIFY(!PageExport::changedRows(db, doc, table, table, QDateTime(), QString(), 0));
    // A failed export must leave the document null, so that a caller cannot mistake it for an
    // empty page.
    QVERIFY(doc.isNull());
    QCOMPARE(fixture
                 .value(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname LIKE "
                                       "'tg_%_%1'")
                            .arg(table))
                 .toInt(),
        0);
    // Updates of the table still work.
    if (table == QLatin1String("nomod"))
        QVERIFY(fixture.exec(QStringLiteral("INSERT INTO nomod VALUES (1, now()) ON CONFLICT DO "
                                            "NOTHING; UPDATE nomod SET changed = now()")));
}

void TestDbManager::triggerTableWithSchema()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS points4 (id int PRIMARY KEY, modified timestamp)")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    // The schema's dot becomes an underscore of the trigger's name; asked again, the triggers
    // are found on that table and not made twice.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(SchemaSetup(db).checkCreateUpdateTrigger(QStringLiteral("public.points4")));
        QVERIFY(SchemaSetup(db).checkCreateDeletedTrigger(QStringLiteral("public.points4")));
    }
    // One sorted string checks the names, their number and the table at once. A second set made in
    // the next round would make it longer.
    QCOMPARE(fixture
                 .value(QStringLiteral("SELECT string_agg(tgname, ' ' ORDER BY tgname) FROM "
                                       "pg_trigger WHERE tgrelid = 'points4'::regclass"))
                 .toString(),
        QStringLiteral("tg_del_public_points4 tg_sync tg_sync_insert"));
}

// A row changed without touching modified is stamped with the current time, while a row whose
// update sets modified keeps the given value. Both timestamp types are covered.
void TestDbManager::updateTriggerKeepsAssignedModified()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE stamped (id int PRIMARY KEY, name text, modified timestamp);"
        "CREATE TABLE stamped_tz (id int PRIMARY KEY, name text, modified timestamptz);"
        "INSERT INTO stamped VALUES (1, 'a', '2000-01-01'), (2, 'b', '2000-01-01');"
        "INSERT INTO stamped_tz VALUES (1, 'a', '2000-01-01');")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QVERIFY(SchemaSetup(db).checkCreateUpdateTrigger(QStringLiteral("stamped")));
    QVERIFY(SchemaSetup(db).checkCreateUpdateTrigger(QStringLiteral("stamped_tz")));
    QVERIFY(fixture.exec(QStringLiteral(
        "UPDATE stamped SET name = 'changed' WHERE id = 1;"
        "UPDATE stamped SET name = 'applied', modified = '2010-05-05 10:00:00.5' WHERE id = 2;"
        "UPDATE stamped_tz SET name = 'changed';")));
    // The column has no time zone, so it is compared with localtimestamp; the one with a zone
    // below is compared with now(). The minute allows for a slow run.
    QVERIFY(fixture
                .value(QStringLiteral("SELECT modified > localtimestamp - interval '1 minute' "
                                      "FROM stamped WHERE id = 1"))
                .toBool());
    QCOMPARE(
        fixture.value(QStringLiteral("SELECT modified::text FROM stamped WHERE id = 2")).toString(),
        QStringLiteral("2010-05-05 10:00:00.5"));
    QVERIFY(
        fixture
            .value(QStringLiteral("SELECT modified > now() - interval '1 minute' FROM stamped_tz"))
            .toBool());
}

void TestDbManager::deleteTriggerRecordsKeys()
{
    // The key spans three columns of different types, and note and modified must not appear in the
    // recorded keys. The values lie on both sides of what a double can hold exactly, to show which
    // are stored as numbers and which as strings.
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE keyed (code varchar(10), n bigint, num numeric, modified timestamp,"
        " note text, PRIMARY KEY (code, n, num));"
        "INSERT INTO keyed VALUES ('a', 42, 1.5, NULL, 'x'), ('b', 9007199254740993, "
        "12345678901234567890.0123456789, NULL, 'y'), ('c', -9007199254740992, "
        "1000000000000.25, NULL, 'z'), ('d', 1, 0.000012345678901234500, NULL, 'w');")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QVERIFY(SchemaSetup(db).checkCreateDeletedTable());
    QVERIFY(SchemaSetup(db).checkCreateDeletedTrigger(QStringLiteral("keyed")));
    // The log is emptied first, so that afterwards it holds just the four rows of keyed.
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM sync.synch_deleted_keys; DELETE FROM keyed")));
    // A trigger that runs before a delete can cancel it by returning null, so this checks that the
    // rows are really gone.
    QCOMPARE(fixture.value(QStringLiteral("SELECT count(*) FROM keyed")).toInt(), 0);

    QSqlQuery query(fixture.db());
    QVERIFY_SQL(query,
        exec(QStringLiteral("SELECT \"schema\", \"table\", keys::text, "
                            "deleted > localtimestamp - interval '1 minute' FROM "
                            "sync.synch_deleted_keys ORDER BY keys->>'code'")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("public"));
    QCOMPARE(query.value(1).toString(), QStringLiteral("keyed"));
    QCOMPARE(QJsonDocument::fromJson(query.value(2).toString().toUtf8()).object(),
        QJsonObject({{"code", "a"}, {"n", 42}, {"num", 1.5}}));
    QVERIFY(query.value(3).toBool());
    QVERIFY(query.next());
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so it is recorded as a
    // string. The numeric has 30 digits and is kept as text for the same reason.
    QCOMPARE(QJsonDocument::fromJson(query.value(2).toString().toUtf8()).object(),
        QJsonObject({{"code", "b"}, {"n", "9007199254740993"},
            {"num", "12345678901234567890.0123456789"}}));
    QVERIFY(query.next());
    // -2^53 is exact in a double and stays a number, as does 1000000000000.25 with its 15 digits.
    QCOMPARE(QJsonDocument::fromJson(query.value(2).toString().toUtf8()).object(),
        QJsonObject({{"code", "c"}, {"n", -9007199254740992.0}, {"num", 1000000000000.25}}));
    QVERIFY(query.next());
    // Leading and trailing zeros do not count: 0.000012345678901234500 has 15 significant digits
    // and stays a number.
    QCOMPARE(QJsonDocument::fromJson(query.value(2).toString().toUtf8()).object(),
        QJsonObject({{"code", "d"}, {"n", 1}, {"num", 0.0000123456789012345}}));
    QVERIFY(!query.next());
}

// The trigger functions are already in place for the other tests, so running the script here shows
// that it can be applied to a database that has them.
void TestDbManager::installScriptRunsTwice()
{
    QFile script(TestDatabase::sourceDir() + QStringLiteral("/sql/install_sync.sql"));
    QVERIFY(script.open(QIODevice::ReadOnly));
    QString error;
    QVERIFY2(fixture.exec(QString::fromUtf8(script.readAll()), &error), qPrintable(error));
}

void TestDbManager::lostConnection()
{
    // With the table gone, the due check would have to create it, which makes the last check of
    // this test meaningful.
    QVERIFY(fixture.exec(QStringLiteral("DROP TABLE IF EXISTS sync.sync_table")));
    DbManager db(QStringLiteral("t%1").arg(++connectionCount), false, TestConfig::database());
    QSqlQuery pid(QStringLiteral("SELECT pg_backend_pid()"), db);
    QVERIFY(pid.next());
    // The fixture ends the session from its own connection, so db does not learn of it before its
    // next query.
    QVERIFY(
        fixture.exec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid.value(0).toInt())));
    // Releases the old result, so that the next statement on db is the one that meets the broken
    // connection.
    pid.finish();
    QTest::ignoreMessage(QtCriticalMsg,
        "Error executing query:  \"SELECT EXISTS (SELECT relname FROM pg_class  WHERE relname = "
        "'sync_table')\"");
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  QSqlError\\(")));
    // Here the existence check itself fails, and the table is reported as not due. That differs
    // from creationSwitch(), where the check works and a failing due query still counts as due.
    QVERIFY(!SyncBookkeeping(db).isTableForSync(QStringLiteral("s"), QStringLiteral("t"), 5));
    QVERIFY(!exists(QStringLiteral("sync.sync_table")));
}

// Generates a main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestDbManager)
#include "tst_dbmanager.moc"
