/*
 * Drives the recording of sync times and the writing of received JSON pages into tables against a
 * live PostgreSQL database. SyncBookkeeping and RowApplier work through a DbManager, while
 * expectations are read back with plain SQL through the fixture. initTestCase creates the sync
 * table and the items table that later tests share, so tests that compare the content of items
 * first empty it, and the bookkeeping tests keep apart by using server ids of their own. Qt Test
 * runs the slots in the order of their declaration, and a function whose name ends in _data
 * supplies the rows for its namesake.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTimer>
#include <QtTest>

#include <time.h>

#include "db/dbmanager.h"
#include "db/pageexport.h"
#include "db/rowapplier.h"
#include "db/schemasetup.h"
#include "db/sqlnames.h"
#include "db/syncbookkeeping.h"
#include "dbtestfixture.h"
#include "testconfig.h"
#include "testdatabase.h"

// Sync bookkeeping and applying received pages.
class TestDbManagerApply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void firstPassRecorded();
    void dueCheck_data();
    void dueCheck();
    void twoRowsForOnePair();
    void quotedNames_data();
    void quotedNames();
    void emptyServerOrTable();
    void syncTimeKeepsLocalWallClock();
    void startFromModified();

    void insertUpdateDelete();
    void replayChangesNothing();
    void mixedPage();
    void badMemberNameStopsPage();
    void statementFailures_data();
    void statementFailures();
    void tableWithoutPrimaryKey();
    void singleNonKeyMember();
    void rowsOfDifferentShapes();
    void compositeKey();
    void preciseNumbersRoundTrip();
    void nestedCallDuringPage();
    void lostConnection();
    void classifyElement_data();
    void classifyElement();

private:
    QString tableRows(const QString &table);
    static QJsonObject row(int id, const QString &name, const QString &modified);
    static QJsonObject deletedKeys(const QJsonObject &keys);
    void insertSyncTime(const QString &server, const QString &table, const QDateTime &time);

    DbTestFixture fixture;
    // Connection under test, shared by most tests. It stays null if the fixture cannot be set up,
    // which the delete in cleanupTestCase tolerates.
    DbManager *db = nullptr;
};

void TestDbManagerApply::initTestCase()
{
    QString error;
    if (!fixture.setUp(QStringLiteral("dbapply"), &error))
        QFAIL(qPrintable(error));
    QVERIFY(fixture.configureCreation(true));
    db = new DbManager(QString(), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    // The price default of 1.50 differs from the 2.5 that row() sends, so an expected 2.50 proves
    // that the sent value was stored and not the default. The scale of two is why 2.5 reads back
    // as 2.50.
    QVERIFY2(
        fixture.exec(
            QStringLiteral(
                "CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(10,2) DEFAULT "
                "1.50, modified timestamp DEFAULT localtimestamp);"),
            &error),
        qPrintable(error));
    // With the trigger in place on items, the expected modified values further down also show that
    // applying a page leaves the sender's time as it was sent.
    QVERIFY(SchemaSetup(*db).checkCreateUpdateTrigger(QStringLiteral("items")));
}

void TestDbManagerApply::cleanupTestCase()
{
    // The manager goes before the fixture because its session is open on the fixture's database,
    // and PostgreSQL refuses a plain DROP DATABASE while sessions are connected.
    delete db;
    fixture.tearDown();
}

// Joins the rows of a table into one string, using PostgreSQL's text form of a whole row, in which
// fields containing spaces appear in double quotes. Rows are sorted by that text and not by key,
// so 10 would come before 9. An empty table aggregates to NULL and gives an empty string, which is
// why a failed query returns a text of its own. The table name goes in unquoted and must be a
// plain identifier.
QString TestDbManagerApply::tableRows(const QString &table)
{
    QSqlQuery query(fixture.db());
    if (!query.exec(
            QStringLiteral("SELECT string_agg(t::text, ';' ORDER BY t::text) FROM %1 t").arg(table))
        || !query.next())
        return QStringLiteral("query failed");
    return query.value(0).toString();
}

QJsonObject TestDbManagerApply::row(int id, const QString &name, const QString &modified)
{
    return QJsonObject({{"id", id}, {"name", name}, {"price", 2.5}, {"modified", modified}});
}

// Builds a record as a peer sends it for a deleted row. The id 77 and the table "remote" match
// nothing in the target on purpose: the table comes from the argument of apply() and the row to
// delete from the keys member.
QJsonObject TestDbManagerApply::deletedKeys(const QJsonObject &keys)
{
    return QJsonObject({{"id", 77}, {"schema", "public"}, {"table", "remote"},
        {"deleted", "2016-01-01T10:00:00"}, {"keys", keys}});
}

// Writes a bookkeeping row directly, so a test can choose its time freely or give one pair several
// rows. The values are spliced into the statement, so they must not contain quotes. A failing
// QVERIFY returns from this helper only; the calling test runs on, though it is already marked as
// failed.
void TestDbManagerApply::insertSyncTime(
    const QString &server, const QString &table, const QDateTime &time)
{
    QVERIFY(fixture.exec(QStringLiteral("INSERT INTO sync.sync_table (server_id, \"schema\", "
                                        "table_to_sync, sync_time) VALUES ('%1', 'public', '%2', "
                                        "'%3')")
                             .arg(server, table, time.toString(DbManager_NS::TIMESTAMP_FMT))));
}

void TestDbManagerApply::firstPassRecorded()
{
    const QString server = QStringLiteral("first");
    // A pair without a bookkeeping row is due at once and has no valid sync time.
    QVERIFY(SyncBookkeeping(*db).isTableForSync(server, QStringLiteral("items"), 15));
    QVERIFY(!SyncBookkeeping(*db).getSyncTimestamp(server, QStringLiteral("items")).isValid());

    // The milliseconds are part of the check: a time cut to whole seconds would not compare equal
    // when read back.
    const QDateTime pass(QDate(2016, 4, 12), QTime(9, 15, 2, 345));
    QVERIFY(SyncBookkeeping(*db).updateSyncTable(server, QStringLiteral("items"), pass));
    QCOMPARE(SyncBookkeeping(*db).getSyncTimestamp(server, QStringLiteral("items")), pass);

    // The second record of the pair updates the one row.
    const QDateTime next = pass.addSecs(600);
    QVERIFY(SyncBookkeeping(*db).updateSyncTable(server, QStringLiteral("items"), next));
    QCOMPARE(SyncBookkeeping(*db).getSyncTimestamp(server, QStringLiteral("items")), next);
    QCOMPARE(
        fixture
            .value(QStringLiteral("SELECT count(*) FROM sync.sync_table WHERE server_id = 'first'"))
            .toInt(),
        1);
    // The schema is not passed to updateSyncTable, yet the new row must name public.
    QCOMPARE(fixture
                 .value(QStringLiteral("SELECT \"schema\" FROM sync.sync_table WHERE "
                                       "server_id = 'first'"))
                 .toString(),
        QStringLiteral("public"));
}

// The limit itself counts as due: 15 minutes are 900 seconds, so 899 is too early and 900 is
// enough. The 899 case holds only while less than a second passes between the insert and the
// check. With interval 0 a pair is due unless its recorded time lies in the future.
void TestDbManagerApply::dueCheck_data()
{
    QTest::addColumn<int>("secondsAgo");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("due");
    QTest::newRow("one second short") << 899 << 15 << false;
    QTest::newRow("interval passed exactly") << 900 << 15 << true;
    QTest::newRow("long ago") << 100000 << 15 << true;
    QTest::newRow("interval 0, now") << 0 << 0 << true;
    QTest::newRow("interval 0, in the future") << -60 << 0 << false;
}

void TestDbManagerApply::dueCheck()
{
    QFETCH(int, secondsAgo);
    QFETCH(int, minutes);
    QFETCH(bool, due);
    // A server id per data row, such as due_899_15, keeps the rows from seeing each other's sync
    // times.
    const QString server = QStringLiteral("due_%1_%2").arg(secondsAgo).arg(minutes);
    // The sign is turned round, so -60 seconds ago becomes a time one minute ahead.
    insertSyncTime(
        server, QStringLiteral("items"), QDateTime::currentDateTime().addSecs(-secondsAgo));
    QCOMPARE(SyncBookkeeping(*db).isTableForSync(server, QStringLiteral("items"), minutes), due);
}

// Nothing stops the table from holding two rows for one pair. The recent row then decides: 60
// seconds ago is within 15 minutes, so the pair is not due although the other row is two hours
// old. With interval 0 both times have passed and it is due.
void TestDbManagerApply::twoRowsForOnePair()
{
    const QString server = QStringLiteral("two");
    const QDateTime now = QDateTime::currentDateTime();
    insertSyncTime(server, QStringLiteral("items"), now.addSecs(-7200));
    insertSyncTime(server, QStringLiteral("items"), now.addSecs(-60));
    QVERIFY(!SyncBookkeeping(*db).isTableForSync(server, QStringLiteral("items"), 15));
    QVERIFY(SyncBookkeeping(*db).isTableForSync(server, QStringLiteral("items"), 0));
    QVERIFY(SyncBookkeeping(*db).getSyncTimestamp(server, QStringLiteral("items")).isValid());
    QVERIFY(SyncBookkeeping(*db).updateSyncTable(server, QStringLiteral("items"), now));
    // With two rows present, recording a pass adds a row instead of changing the old ones, hence 2
    // + 1 = 3.
    QCOMPARE(
        fixture
            .value(QStringLiteral("SELECT count(*) FROM sync.sync_table WHERE server_id = 'two'"))
            .toInt(),
        3);
}

// Names that would end the string literal if they were pasted into a statement. They must arrive
// in the table as plain data, unchanged.
void TestDbManagerApply::quotedNames_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("table");
    QTest::newRow("quote in the server id") << "o'brien"
                                            << "items";
    QTest::newRow("quote in the table name") << "quoted"
                                             << "it's";
    QTest::newRow("statement in both") << "x' OR '1'='1"
                                       << "t'; DELETE FROM sync.sync_table; --";
    QTest::newRow("backslash and double quote") << "a\\'b"
                                                << "\"t\"";
}

void TestDbManagerApply::quotedNames()
{
    QFETCH(QString, server);
    QFETCH(QString, table);
    // The count taken beforehand shows at the end that the two updates added exactly one row and
    // that no row of another pair was lost.
    const int others
        = fixture.value(QStringLiteral("SELECT count(*) FROM sync.sync_table")).toInt();
    QVERIFY(SyncBookkeeping(*db).isTableForSync(server, table, 15));
    const QDateTime pass(QDate(2016, 4, 12), QTime(9, 15, 2, 345));
    QVERIFY(SyncBookkeeping(*db).updateSyncTable(server, table, pass));
    QVERIFY(SyncBookkeeping(*db).updateSyncTable(server, table, pass.addSecs(60)));
    QCOMPARE(SyncBookkeeping(*db).getSyncTimestamp(server, table), pass.addSecs(60));
    // 60000000 minutes are about 114 years, so a pass recorded in 2016 is not due yet. An unknown
    // pair would be due, so the false result proves that the row was found under its odd name.
    QVERIFY(!SyncBookkeeping(*db).isTableForSync(server, table, 60000000));

    QSqlQuery query(fixture.db());
    QVERIFY(query.prepare(QStringLiteral("SELECT server_id, table_to_sync FROM sync.sync_table "
                                         "WHERE server_id = ? AND table_to_sync = ?")));
    query.addBindValue(server);
    query.addBindValue(table);
    QVERIFY(query.exec());
    QCOMPARE(query.size(), 1);
    QCOMPARE(
        fixture.value(QStringLiteral("SELECT count(*) FROM sync.sync_table")).toInt(), others + 1);

    // getSyncTimestampFromModified uses the table as an identifier in its query, where it cannot
    // be treated as data, so a name that is not a valid table name is refused with a warning.
    // QDebug prints strings in quotes and escapes inner double quotes, which the expected text
    // imitates.
    if (!SqlNames::isTableName(table)) {
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("Table name not valid: \"%1\"")
                           .arg(QString(table).replace('"', "\\\""))));
        QVERIFY(!SyncBookkeeping(*db).getSyncTimestampFromModified(table, QString()).isValid());
    }
}

// Reading or recording a sync time without a server or table fails with a warning, while
// isTableForSync treats the empty pair like an unknown one and reports it as due. Each
// ignoreMessage covers one message and fails the test if that message does not come, so the same
// text is announced twice.
void TestDbManagerApply::emptyServerOrTable()
{
    QTest::ignoreMessage(QtWarningMsg, "Server ID and Table name are not correct!");
    QVERIFY(!SyncBookkeeping(*db).getSyncTimestamp(QString(), QStringLiteral("items")).isValid());
    QTest::ignoreMessage(QtWarningMsg, "Server ID and Table name are not correct!");
    QVERIFY(!SyncBookkeeping(*db).updateSyncTable(
        QStringLiteral("s"), QString(), QDateTime::currentDateTime()));
    QTest::ignoreMessage(QtWarningMsg, "Table name empty!");
    QVERIFY(!SyncBookkeeping(*db).getSyncTimestampFromModified(QString(), QString()).isValid());
    QVERIFY(SyncBookkeeping(*db).isTableForSync(QString(), QString(), 15));
}

void TestDbManagerApply::syncTimeKeepsLocalWallClock()
{
    // West of UTC a time recorded shifted by the zone offset would lie hours ahead, and the next
    // pass would skip the changes in between.
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", "America/New_York");
    // Changing the environment variable is not enough; tzset makes the C library take up the new
    // zone.
    tzset();
    const QDateTime pass(QDate(2016, 1, 15), QTime(10, 0, 0, 500));
    // Results are only collected while the zone is changed and checked after it is restored. A
    // failing QVERIFY returns at once and would leave the remaining tests running in New York
    // time.
    const bool recorded = SyncBookkeeping(*db).updateSyncTable(
        QStringLiteral("zone"), QStringLiteral("items"), pass);
    const QDateTime read
        = SyncBookkeeping(*db).getSyncTimestamp(QStringLiteral("zone"), QStringLiteral("items"));
    const QString stored = fixture
                               .value(QStringLiteral("SELECT sync_time::text FROM sync.sync_table "
                                                     "WHERE server_id = 'zone'"))
                               .toString();
    // A null array means that TZ was not set at all, which differs from set but empty, so the
    // variable is removed again instead of being set to an empty value.
    if (oldZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldZone);
    tzset();
    QVERIFY(recorded);
    // In January New York is five hours behind UTC, so a shifted time would read 15:00 here.
    // PostgreSQL drops trailing zeros of the fraction, so 500 ms shows as .5.
    QCOMPARE(stored, QStringLiteral("2016-01-15 10:00:00.5"));
    // Compared as formatted wall clock text, so that the zone now in force again does not enter
    // into it.
    QCOMPARE(
        read.toString(DbManager_NS::TIMESTAMP_FMT), pass.toString(DbManager_NS::TIMESTAMP_FMT));
}

// Derives a starting time from the data itself when asked for the modified column. An empty table
// gives no valid time, with or without a grouping column.
void TestDbManagerApply::startFromModified()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE groups (id int PRIMARY KEY, branch int, modified timestamp)")));
    QVERIFY(!SyncBookkeeping(*db)
                 .getSyncTimestampFromModified(QStringLiteral("groups"), QString())
                 .isValid());
    QVERIFY(!SyncBookkeeping(*db)
                 .getSyncTimestampFromModified(QStringLiteral("groups"), QStringLiteral("branch"))
                 .isValid());
    QVERIFY(fixture.exec(QStringLiteral(
        "INSERT INTO groups VALUES (1, 1, '2016-01-01 10:00:00'), (2, 1, '2016-01-03 10:00:00'),"
        " (3, 2, '2016-01-02 10:00:00.250'), (4, 2, NULL)")));
    QCOMPARE(SyncBookkeeping(*db).getSyncTimestampFromModified(QStringLiteral("groups"), QString()),
        QDateTime(QDate(2016, 1, 3), QTime(10, 0)));
    // With a grouping column the result is the smallest of the groups' newest times. Branch 1 ends
    // on January 3 and branch 2 on January 2 at 10:00:00.250, its NULL being ignored, so January 2
    // is returned. Starting from January 3 would skip later changes of branch 2.
    QCOMPARE(SyncBookkeeping(*db).getSyncTimestampFromModified(
                 QStringLiteral("groups"), QStringLiteral("branch")),
        QDateTime(QDate(2016, 1, 2), QTime(10, 0, 0, 250)));

    QTest::ignoreMessage(
        QtCriticalMsg, "Error executing query:  \"select max(modified) modified from nosuch\"");
    // Matched by pattern because the rest of the message carries the server's own wording.
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  QSqlError\\(")));
    QVERIFY(!SyncBookkeeping(*db)
                 .getSyncTimestampFromModified(QStringLiteral("nosuch"), QString())
                 .isValid());
}

void TestDbManagerApply::insertUpdateDelete()
{
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM items")));
    QVERIFY(RowApplier(*db).apply(QJsonArray({row(1, "one", "2016-01-01 10:00:00.000"),
                                      row(2, "two", "2016-01-01 10:00:00.000")}),
        QStringLiteral("items")));
    QCOMPARE(tableRows("items"),
        QStringLiteral(
            "(1,one,2.50,\"2016-01-01 10:00:00\");(2,two,2.50,\"2016-01-01 10:00:00\")"));

    // Newer: applied, and the sender's time is kept. Same time or older: left alone.
    QVERIFY(RowApplier(*db).apply(
        QJsonArray({row(1, "newer", "2016-01-02 10:00:00.123"),
            row(2, "same", "2016-01-01 10:00:00.000"), row(2, "older", "2015-12-31 10:00:00.000")}),
        QStringLiteral("items")));
    QCOMPARE(tableRows("items"),
        QStringLiteral(
            "(1,newer,2.50,\"2016-01-02 10:00:00.123\");(2,two,2.50,\"2016-01-01 10:00:00\")"));

    // A deleted-key record deletes by its keys; again, or with keys matching nothing, it does
    // nothing.
    const QJsonObject gone = deletedKeys(QJsonObject({{"id", 2}}));
    QVERIFY(RowApplier(*db).apply(QJsonArray({gone}), QStringLiteral("items")));
    // The record with empty keys matters most here: it must not turn into a DELETE without a
    // condition, and row 1 has to survive.
    QVERIFY(RowApplier(*db).apply(
        QJsonArray({gone, deletedKeys(QJsonObject({{"id", 99}})), deletedKeys(QJsonObject())}),
        QStringLiteral("items")));
    QCOMPARE(tableRows("items"), QStringLiteral("(1,newer,2.50,\"2016-01-02 10:00:00.123\")"));

    // An empty page counts as applied, not as a failure.
    QVERIFY(RowApplier(*db).apply(QJsonArray(), QStringLiteral("items")));
}

// A page may be received twice, so applying it again must leave the same rows. The second time,
// the January 5 version of row 3 is older than the stored January 6 one, "three b" has the same
// time and is not newer, and row 5 is already gone.
void TestDbManagerApply::replayChangesNothing()
{
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM items; INSERT INTO items VALUES (5, 'gone', "
                                        "1, '2016-01-01 09:00:00')")));
    const QJsonArray page(
        {row(3, "three", "2016-01-05 10:00:00.000"), row(4, "four", "2016-01-05 10:00:00.000"),
            row(3, "three b", "2016-01-06 10:00:00.000"), deletedKeys(QJsonObject({{"id", 5}}))});
    QVERIFY(RowApplier(*db).apply(page, QStringLiteral("items")));
    const QString once = tableRows("items");
    QCOMPARE(once,
        QStringLiteral("(3,\"three b\",2.50,\"2016-01-06 10:00:00\");(4,four,2.50,\"2016-01-05 "
                       "10:00:00\")"));
    QVERIFY(RowApplier(*db).apply(page, QStringLiteral("items")));
    QCOMPARE(tableRows("items"), once);
}

// Elements that are not objects are passed over without failing the page, and the row among them
// is still applied.
void TestDbManagerApply::mixedPage()
{
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM items")));
    QVERIFY(RowApplier(*db).apply(QJsonArray({1, "text", QJsonValue(), QJsonArray({1, 2}), true,
                                      row(6, "six", "2016-01-01 10:00:00.000"), 2.5}),
        QStringLiteral("items")));
    QCOMPARE(tableRows("items"), QStringLiteral("(6,six,2.50,\"2016-01-01 10:00:00\")"));
}

// Member names become column names in the statements, so one that matches no column ends the page.
// Row 7 before it stays committed, row 9 after it is not tried, and apply returns false so that
// the caller knows the page is incomplete.
void TestDbManagerApply::badMemberNameStopsPage()
{
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM items")));
    QJsonObject bad = row(8, "eight", "2016-01-01 10:00:00.000");
    bad.insert(QStringLiteral("name) VALUES (1); DROP TABLE items; --"), 1);
    QTest::ignoreMessage(QtWarningMsg,
        "Row refused, the page is not applied from it on: member name) VALUES (1); DROP TABLE "
        "items; -- is no name of one column of table \"items\" (names fold to lower case; key "
        "columns as spelled in the table)");
    QVERIFY(!RowApplier(*db).apply(QJsonArray({row(7, "seven", "2016-01-01 10:00:00.000"), bad,
                                       row(9, "nine", "2016-01-01 10:00:00.000")}),
        QStringLiteral("items")));
    QCOMPARE(tableRows("items"), QStringLiteral("(7,seven,2.50,\"2016-01-01 10:00:00\")"));
}

void TestDbManagerApply::statementFailures_data()
{
    QTest::addColumn<QJsonObject>("element");
    QTest::addColumn<QString>("statement");
    // Id 11 is new, so the refused price breaks the INSERT. The columns are in alphabetical order
    // because QJsonObject keeps its members sorted by name.
    QJsonObject refused = row(11, "x", "2016-01-01 10:00:00.000");
    refused.insert(QStringLiteral("price"), QStringLiteral("abc"));
    QTest::newRow("value refused")
        << refused << "INSERT INTO items (id,modified,name,price) VALUES (?,?,?,?)";
    // Id 10 was inserted by the element before, and the time is newer, so here the UPDATE fails.
    // Its condition on modified is what leaves rows of the same or a later time alone.
    QJsonObject update = row(10, "x", "2016-01-02 10:00:00.000");
    update.insert(QStringLiteral("price"), QStringLiteral("abc"));
    QTest::newRow("update refused") << update
                                    << "UPDATE items SET (modified,name,price) = (?,?,?) WHERE "
                                       "id=? AND modified<?";
}

void TestDbManagerApply::statementFailures()
{
    QFETCH(QJsonObject, element);
    QFETCH(QString, statement);
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM items")));
    QTest::ignoreMessage(
        QtCriticalMsg, qPrintable(QStringLiteral("Error executing query:  \"%1\"").arg(statement)));
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  QSqlError\\(")));
    QVERIFY(!RowApplier(*db).apply(QJsonArray({row(10, "ten", "2016-01-01 10:00:00.000"), element,
                                       row(12, "twelve", "2016-01-01 10:00:00.000")}),
        QStringLiteral("items")));
    // As with a refused name, what came before the failure stays and what follows is not applied:
    // 10 is there, 12 is not.
    QCOMPARE(tableRows("items"), QStringLiteral("(10,ten,2.50,\"2016-01-01 10:00:00\")"));
}

// Without a primary key there is nothing to find the matching row by, so both the changed row and
// the deletion are refused and the table stays as it was.
void TestDbManagerApply::tableWithoutPrimaryKey()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE loose (id int, name text, modified timestamp);"
        "INSERT INTO loose VALUES (1, 'a', '2016-01-01'), (2, 'b', '2016-01-01');")));
    const QString before = tableRows("loose");
    QTest::ignoreMessage(
        QtCriticalMsg, "No primary key found, rows not applied to table \"loose\"");
    QVERIFY(!RowApplier(*db).apply(
        QJsonArray({row(1, "x", "2016-02-01 10:00:00.000"), deletedKeys(QJsonObject({{"id", 2}}))}),
        QStringLiteral("loose")));
    QCOMPARE(tableRows("loose"), before);
}

// Only modified is left to set once the key is taken out. Recent PostgreSQL rejects SET (a) = (x)
// for a single column unless ROW is written, so the list form seen in statementFailures does not
// fit this case. The columns not sent, name and price, must keep their values.
void TestDbManagerApply::singleNonKeyMember()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "DELETE FROM items; INSERT INTO items VALUES (20, 'keep', 3, '2016-01-01 10:00:00')")));
    QVERIFY(RowApplier(*db).apply(
        QJsonArray({QJsonObject({{"id", 20}, {"modified", "2016-01-02 10:00:00.000"}})}),
        QStringLiteral("items")));
    QCOMPARE(tableRows("items"), QStringLiteral("(20,keep,3.00,\"2016-01-02 10:00:00\")"));
}

void TestDbManagerApply::rowsOfDifferentShapes()
{
    // A row lacking columns: the insert leaves them to their defaults, the update unchanged. A
    // row lacking its key must not take the key of the row before it.
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE serials (id serial PRIMARY KEY, name text DEFAULT 'dflt', modified "
        "timestamp);"
        "INSERT INTO serials (name, modified) VALUES ('first', '2016-01-01 10:00:00');")));
    QVERIFY(RowApplier(*db).apply(
        QJsonArray({QJsonObject({{"id", 1}, {"modified", "2016-01-02 10:00:00.000"}}),
            QJsonObject({{"modified", "2016-01-03 10:00:00.000"}}),
            QJsonObject({{"id", 5}, {"modified", "2016-01-04 10:00:00.000"}})}),
        QStringLiteral("serials")));
    // Row 1 existed and keeps its name. The element without an id takes 2 from the sequence, since
    // the first insert used 1. Row 5 is new and gets the default name.
    QCOMPARE(tableRows("serials"),
        QStringLiteral("(1,first,\"2016-01-02 10:00:00\");(2,dflt,\"2016-01-03 10:00:00\");"
                       "(5,dflt,\"2016-01-04 10:00:00\")"));
}

void TestDbManagerApply::compositeKey()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE branches (branch int, id int, name text, modified timestamp, PRIMARY KEY "
        "(branch, id))")));
    auto branchRow = [](int branch, int id, const QString &name, const QString &modified) {
        return QJsonObject(
            {{"branch", branch}, {"id", id}, {"name", name}, {"modified", modified}});
    };
    // Both rows have id 1 and differ only in branch, so matching on part of the key would update
    // or delete the wrong row as well.
    QVERIFY(RowApplier(*db).apply(QJsonArray({branchRow(1, 1, "a", "2016-01-01 10:00:00.000"),
                                      branchRow(2, 1, "b", "2016-01-01 10:00:00.000")}),
        QStringLiteral("branches")));
    QVERIFY(RowApplier(*db).apply(QJsonArray({branchRow(2, 1, "b2", "2016-01-02 10:00:00.000"),
                                      deletedKeys(QJsonObject({{"branch", 1}, {"id", 1}}))}),
        QStringLiteral("branches")));
    QCOMPARE(tableRows("branches"), QStringLiteral("(2,1,b2,\"2016-01-02 10:00:00\")"));
}

// Checks that numbers beyond the precision of a double survive export, JSON text and applying.
// 9007199254740993 is 2^53 + 1 and would become 9007199254740992 as a double; the 20 digit numeric
// would lose its last digits and its fraction. INCLUDING ALL gives dst the primary key that
// applying needs.
void TestDbManagerApply::preciseNumbersRoundTrip()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE src (id bigint PRIMARY KEY, big bigint, num numeric, small numeric, modified "
        "timestamp DEFAULT localtimestamp);"
        "CREATE TABLE dst (LIKE src INCLUDING ALL);"
        "INSERT INTO src VALUES (9007199254740993, -9007199254740995, "
        "12345678901234567890.0123456789, 2.25, '2016-01-01 10:00:00.5');")));
    auto transfer = [this](bool deletedRecords) {
        QJsonDocument doc;
        QString connection;
        bool exported = false;
        {
            // The inner block destroys the manager before removeDatabase is called, as Qt requires
            // that a connection is no longer in use when it is removed. The name is saved because
            // it is still needed after that.
            DbManager server(QStringLiteral("precise"), false, TestConfig::database());
            connection = server.connectionName();
            exported = deletedRecords ? PageExport::deletedKeys(server, doc, QStringLiteral("src"),
                           QStringLiteral("src"), QDateTime(), 0)
                                      : PageExport::changedRows(server, doc, QStringLiteral("src"),
                                          QStringLiteral("src"), QDateTime(), QString(), 0);
        }
        QSqlDatabase::removeDatabase(connection);
        if (!exported)
            return false;
        // Through the wire format, as a peer receives it.
        return RowApplier(*db).apply(
            QJsonDocument::fromJson(doc.toJson()).array(), QStringLiteral("dst"));
    };
    QVERIFY(transfer(false));
    QCOMPARE(tableRows("dst"),
        QStringLiteral("(9007199254740993,-9007199254740995,12345678901234567890.0123456789,2.25,"
                       "\"2016-01-01 10:00:00.5\")"));

    // The modified time has to move forward along with the values, otherwise the row would count
    // as unchanged at the receiver.
    QVERIFY(fixture.exec(QStringLiteral(
        "UPDATE src SET num = num + 1, big = big - 1, modified = '2016-01-02 10:00:00'")));
    QVERIFY(transfer(false));
    QCOMPARE(tableRows("dst"),
        QStringLiteral("(9007199254740993,-9007199254740996,12345678901234567891.0123456789,2.25,"
                       "\"2016-01-02 10:00:00\")"));

    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM src")));
    QVERIFY(transfer(true));
    // The key has to be exact here too: a delete for 9007199254740992 would match nothing and
    // leave the row in dst.
    QCOMPARE(tableRows("dst"), QString());
}

void TestDbManagerApply::nestedCallDuringPage()
{
    // Another reply that arrives while a page is applied runs its own page on the same
    // connection, inside the first call.
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM items; CREATE TABLE others (LIKE items "
                                        "INCLUDING ALL); ALTER DATABASE %1 SET synchronous_commit "
                                        "= on")
                             .arg(fixture.name())));
    // Opened after the ALTER DATABASE, because such a setting applies only to sessions started
    // later. This gives the test a known starting value of on, whatever the server's configuration
    // says.
    DbManager client(QStringLiteral("nested"), false, TestConfig::database());
    auto commits = [&client] {
        QSqlQuery show(QStringLiteral("SHOW synchronous_commit"), client);
        return show.next() ? show.value(0).toString() : QString();
    };
    QCOMPARE(commits(), QStringLiteral("on"));
    bool nestedResult = false;
    QString commitsDuringPage;
    // The timer is due at once but fires only when events are processed, which here happens inside
    // outer.apply(). If that call never ran the event loop, nestedResult would stay false and the
    // test would fail.
    QTimer::singleShot(0, this, [&] {
        nestedResult = RowApplier(client).apply(
            QJsonArray({row(1, "nested", "2016-01-01 10:00:00.000")}), QStringLiteral("others"));
        // Read after the inner call has returned but while the outer one is still running, so it
        // shows that the end of a nested page does not switch the setting back early.
        commitsDuringPage = commits();
    });
    QJsonArray page;
    for (int id = 1; id <= 20; ++id)
        page.append(row(id, QStringLiteral("outer"), QStringLiteral("2016-01-01 10:00:00.000")));
    // Only a page applied element by element lets the event loop run; a page written as a set
    // runs no events inside its transaction.
    RowApplier outer(client);
    outer.setMode(RowApplier::Mode::ElementByElement);
    QVERIFY(outer.apply(page, QStringLiteral("items")));
    QVERIFY(nestedResult);
    QCOMPARE(fixture.value(QStringLiteral("SELECT count(*) FROM items")).toInt(), 20);
    QCOMPARE(tableRows("others"), QStringLiteral("(1,nested,2.50,\"2016-01-01 10:00:00\")"));
    // A page commits asynchronously, until the outermost call ends; the sync time recorded
    // afterwards commits synchronously.
    QCOMPARE(commitsDuringPage, QStringLiteral("off"));
    QCOMPARE(commits(), QStringLiteral("on"));
}

// Ends the server side of a connection from outside and then uses it. Neither applying a page nor
// recording a sync time may report success, since a pass wrongly taken as done would not be
// repeated. A manager of its own keeps the shared connection intact.
void TestDbManagerApply::lostConnection()
{
    DbManager lost(QStringLiteral("lost"), false, TestConfig::database());
    QSqlQuery pid(QStringLiteral("SELECT pg_backend_pid()"), lost);
    QVERIFY(pid.next());
    QVERIFY(
        fixture.exec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid.value(0).toInt())));
    pid.finish();
    QVERIFY(!RowApplier(lost).apply(
        QJsonArray({row(30, "x", "2016-01-01 10:00:00.000")}), QStringLiteral("items")));
    QVERIFY(!SyncBookkeeping(lost).updateSyncTable(
        QStringLiteral("lost"), QStringLiteral("items"), QDateTime::currentDateTime()));
}

// The kinds are stored as int so that the enum needs no metatype declaration for the test table.
// An object with both deleted and table is a deleted-key record, whatever its other members;
// deleted alone may be an ordinary column. Other objects are rows if their names start with a
// letter or underscore and go on with letters, digits or underscores.
void TestDbManagerApply::classifyElement_data()
{
    QTest::addColumn<QJsonValue>("element");
    QTest::addColumn<int>("kind");
    const int notObject = int(RowApplier::ElementKind::NotObject);
    const int deleted = int(RowApplier::ElementKind::DeletedKeys);
    const int changed = int(RowApplier::ElementKind::ChangedRow);
    const int invalid = int(RowApplier::ElementKind::InvalidRow);
    QTest::newRow("number") << QJsonValue(1) << notObject;
    QTest::newRow("array") << QJsonValue(QJsonArray({1})) << notObject;
    QTest::newRow("null") << QJsonValue() << notObject;
    // The name "a b" would be invalid in a row, but names inside keys play no part in the
    // classification.
    QTest::newRow("deleted keys") << QJsonValue(deletedKeys(QJsonObject({{"a b", 1}}))) << deleted;
    QTest::newRow("deleted and table only")
        << QJsonValue(QJsonObject({{"deleted", 1}, {"table", 1}})) << deleted;
    QTest::newRow("deleted only") << QJsonValue(QJsonObject({{"deleted", 1}})) << changed;
    QTest::newRow("row") << QJsonValue(QJsonObject({{"_id", 1}, {"name2", "x"}})) << changed;
    QTest::newRow("empty object") << QJsonValue(QJsonObject()) << changed;
    // Letters are not limited to ASCII.
    QTest::newRow("unicode letters") << QJsonValue(QJsonObject({{"größe", 1}})) << changed;
    QTest::newRow("space") << QJsonValue(QJsonObject({{"a b", 1}})) << invalid;
    QTest::newRow("leading digit") << QJsonValue(QJsonObject({{"1a", 1}})) << invalid;
    QTest::newRow("empty name") << QJsonValue(QJsonObject({{"", 1}})) << invalid;
    QTest::newRow("quote") << QJsonValue(QJsonObject({{"a\"", 1}})) << invalid;
    QTest::newRow("dot") << QJsonValue(QJsonObject({{"t.a", 1}})) << invalid;
}

void TestDbManagerApply::classifyElement()
{
    QFETCH(QJsonValue, element);
    QFETCH(int, kind);
    QCOMPARE(int(RowApplier::classifyElement(element)), kind);
}

// Supplies a main with a QCoreApplication, which the timer in nestedCallDuringPage needs, but
// without a GUI, so the test also runs without a display.
QTEST_GUILESS_MAIN(TestDbManagerApply)
#include "tst_dbmanagerapply.moc"
