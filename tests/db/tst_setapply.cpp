/*
 * Applies one JSON page to twin_set in RowApplier's automatic mode and to twin_row element by
 * element, then compares rows, return value and log with each other and with the expected ones.
 * createTwins makes both tables anew for a case, applyTo applies the page and gathers an Outcome,
 * and compareWithElementByElement does the checks. The same cases run on a plain connection and on
 * one that keeps its findings between pages. A second set of cases moves the allowed lead of the
 * modified time and tries both modes on both connections.
 */
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QtTest>

#include "db/dbmanager.h"
#include "db/rowapplier.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "messagecapture.h"
#include "testconfig.h"

// A page written as a set must leave the rows, the result and the log that applying its
// elements one by one leaves. Every case runs on twin tables, one page each way.
class TestSetApply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void sameAsElementByElement_data();
    void sameAsElementByElement();
    void sameOnKeptConnection_data() { sameAsElementByElement_data(); }
    void sameOnKeptConnection();
    void allowedLead_data();
    void allowedLead();

private:
    // What one application of a page leaves behind, in a form that can be compared between the
    // twins: rows is the sorted text of the table, empty for an empty table, and log has the
    // table's name and the statement numbers evened out.
    struct Outcome
    {
        bool result = false;
        bool asSet = false;
        QString rows;
        QStringList log;
    };
    Outcome applyTo(const QString &table, const QJsonArray &page, RowApplier::Mode mode,
        DbManager *connection = nullptr);
    void compareWithElementByElement(DbManager *connection);
    // The local time of the database's clock, shifted.
    QString databaseClock(int seconds);
    void createTwins(const QString &ddl, const QString &initial);

    DbTestFixture fixture;
    DbManager *db = nullptr;
    // A connection that keeps what it learns of a table and its statements, as the puller's are.
    DbManager *kept = nullptr;
    // The definition that the case before used on the kept connection; it starts out null, so the
    // first case forgets the table as well.
    QString keptDdl;
};

namespace {

const QString SET_TABLE = QStringLiteral("twin_set");
const QString ROW_TABLE = QStringLiteral("twin_row");

// The default of price tells an absent member from a null one: absent gives 1.50 in a new row,
// null stays null.
const QString ITEMS = QStringLiteral("CREATE TABLE %1 (id int PRIMARY KEY, name text, price "
                                     "numeric(10,2) DEFAULT 1.50, modified timestamp)");
const QString EXOTIC = QStringLiteral(
    "CREATE TABLE %1 (id bigint PRIMARY KEY, data bytea, ratio float8, at timestamp, amount "
    "numeric, doc jsonb, modified timestamp)");
// char(3) pads with blanks, so 'ab' and 'ab ' are the same key.
const QString BRANCHES = QStringLiteral("CREATE TABLE %1 (code char(3), branch int, name text, "
                                        "modified timestamp, PRIMARY KEY (code, branch))");
// The domain is created in initTestCase and must exist before this runs.
const QString DOCUMENTS
    = QStringLiteral("CREATE TABLE %1 (id int PRIMARY KEY, doc document, modified timestamp)");
const QString SERIALS
    = QStringLiteral("CREATE TABLE %1 (id serial PRIMARY KEY, name text, modified timestamp)");
// The sequence feeds a column outside the key, so the values drawn from it show in the rows.
const QString COUNTED = QStringLiteral(
    "CREATE TABLE %1 (id int PRIMARY KEY, seq serial, name text, modified timestamp)");
// Two statements; the table's name also goes into the trigger's name, as arg() replaces all places
// of %1.
const QString MARKED = ITEMS
    + QStringLiteral("; CREATE TRIGGER mark_%1 BEFORE INSERT ON %1 FOR EACH ROW EXECUTE "
                     "PROCEDURE mark_name()");

// Ascending times. The text of a row drops the zero fraction, so the expected rows show 10:00:00.
const QString DAY1 = QStringLiteral("2016-01-01 10:00:00.000");
const QString DAY2 = QStringLiteral("2016-01-02 10:00:00.000");
const QString DAY3 = QStringLiteral("2016-01-03 10:00:00.000");

// A price of 2.5 reads back as 2.50 from numeric(10,2), which marks the rows that took their price
// from the page.
QJsonObject item(const QJsonValue &id, const QString &name, const QJsonValue &modified)
{
    return QJsonObject({{"id", id}, {"name", name}, {"price", 2.5}, {"modified", modified}});
}

// The object is a copy, so the caller's stays as it was. A member that exists already is replaced.
QJsonObject with(QJsonObject object, const QString &member, const QJsonValue &value)
{
    object.insert(member, value);
    return object;
}

QJsonObject without(QJsonObject object, const QString &member)
{
    object.remove(member);
    return object;
}

// The element that reports a deletion. Only keys names the row to delete; the outer id is the same
// in all of them, and the table member names neither twin, so the target is the table given to
// apply().
QJsonObject gone(const QJsonObject &keys)
{
    return QJsonObject({{"id", 1}, {"schema", "public"}, {"table", "remote"},
        {"deleted", "2016-01-05T10:00:00"}, {"keys", keys}});
}

// The 86400 s are the lead in force when a test does not set one, so this text has to follow a
// change of that default.
QString refusedTime(const QString &key)
{
    return QStringLiteral("Warning: Row not applied: its modified is missing, not a finite time "
                          "or more than 86400 s ahead of the local clock; table \"T\" key %1")
        .arg(key);
}

QString refusedMember(const QString &name)
{
    return QStringLiteral("Warning: Row refused, the page is not applied from it on: member %1 is "
                          "no name of one column of table \"T\"")
        .arg(name);
}

} // namespace

void TestSetApply::initTestCase()
{
    QString error;
    if (!fixture.setUp(QStringLiteral("setapply"), &error))
        QFAIL(qPrintable(error));
    QVERIFY(fixture.configureCreation(true));
    db = new DbManager(QString(), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    kept = new DbManager(*db, QStringLiteral("kept"));
    QVERIFY(kept->openDB());
    // Only this connection is given a cache time; what it finds out about a table then outlasts a
    // page, which is why sameOnKeptConnection has to make it forget.
    kept->setSchemaCacheTime(60000);
    // The twins' definitions refer to both the function and the domain, so these come before the
    // first createTwins.
    QVERIFY2(fixture.exec(
                 QStringLiteral("CREATE FUNCTION mark_name() RETURNS trigger LANGUAGE plpgsql AS "
                                "$$ BEGIN NEW.name := NEW.name || '!'; RETURN NEW; END $$;"
                                "CREATE DOMAIN document AS jsonb"),
                 &error),
        qPrintable(error));
}

void TestSetApply::cleanupTestCase()
{
    // The connection object goes before its name is removed, because Qt wants no user of a
    // connection left at removeDatabase.
    delete kept;
    QSqlDatabase::removeDatabase(QStringLiteral("kept"));
    delete db;
    fixture.tearDown();
}

// A null connection stands for db. The inner block ends the capture together with the applier, so
// the query for the rows below adds nothing to the log.
TestSetApply::Outcome TestSetApply::applyTo(
    const QString &table, const QJsonArray &page, RowApplier::Mode mode, DbManager *connection)
{
    Outcome outcome;
    {
        const MessageCapture capture;
        RowApplier applier(connection ? *connection : *db);
        applier.setMode(mode);
        outcome.result = applier.apply(page, table);
        outcome.asSet = applier.appliedAsSet();
        outcome.log = capture.lines();
    }
    // Evens out what differs between the twins for reasons other than the way of applying. The
    // last pattern looks for a backslash followed by the letter n, because the logged error text
    // is quoted and its line breaks are escaped.
    outcome.log.replaceInStrings(table, QStringLiteral("T"));
    // The driver numbers its prepared statements per connection.
    outcome.log.replaceInStrings(
        QRegularExpression(QStringLiteral("qpsqlpstmt_\\d+")), QStringLiteral("qpsqlpstmt"));
    // PostgreSQL's excerpt of the statement shifts with the length of that number.
    outcome.log.replaceInStrings(
        QRegularExpression(QStringLiteral("\\\\nLINE \\d+:.*$")), QString());
    // The rows are read over the fixture's connection, whichever one applied the page. They are
    // sorted as text, so id 10 comes before id 9. string_agg gives null for an empty table, which
    // becomes an empty string.
    QSqlQuery query(fixture.db());
    if (query.exec(
            QStringLiteral("SELECT string_agg(t::text, ';' ORDER BY t::text) FROM %1 t").arg(table))
        && query.next())
        outcome.rows = query.value(0).toString();
    return outcome;
}

// Takes the time from the database and not from this machine, as the two clocks may differ.
// Fractions of a second are cut off.
QString TestSetApply::databaseClock(int seconds)
{
    return fixture
        .value(QStringLiteral("SELECT to_char(localtimestamp + %1 * interval '1 second', "
                              "'YYYY-MM-DD HH24:MI:SS')")
                   .arg(seconds))
        .toString();
}

void TestSetApply::createTwins(const QString &ddl, const QString &initial)
{
    // Dropping a table drops the sequences of its serial columns too, so their numbers begin at 1
    // in every case. An empty initial skips arg(), which would warn about the missing placeholder.
    for (const QString &table : {SET_TABLE, ROW_TABLE}) {
        QString error;
        QVERIFY2(
            fixture.exec(QStringLiteral("DROP TABLE IF EXISTS %1; ").arg(table) + ddl.arg(table)
                    + QLatin1Char(';') + (initial.isEmpty() ? QString() : initial.arg(table)),
                &error),
            qPrintable(error));
        QVERIFY(SchemaSetup(*db).checkCreateUpdateTrigger(table));
    }
}

// result is what apply() returns and asSet what the automatic run reports of itself. rows and log
// hold for both twins, with the rows in the order of their text.
void TestSetApply::sameAsElementByElement_data()
{
    QTest::addColumn<QString>("ddl");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QJsonArray>("page");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("asSet");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QStringList>("log"); // prefixes of the log lines

    const QString three
        = QStringLiteral("INSERT INTO %1 VALUES (1, 'one', 1, '2016-01-02 10:00'), (2, 'two', 1, "
                         "'2016-01-02 10:00'), (3, 'three', 1, '2016-01-02 10:00')");
    QTest::newRow("newer replaces, same time and older do not, absent key inserted")
        << ITEMS << three
        << QJsonArray({item(1, "one b", DAY3), item(2, "two b", DAY2), item(3, "three b", DAY1),
               item(4, "four", DAY1)})
        << true << true
        << "(1,\"one b\",2.50,\"2016-01-03 10:00:00\");(2,two,1.00,\"2016-01-02 10:00:00\");"
           "(3,three,1.00,\"2016-01-02 10:00:00\");(4,four,2.50,\"2016-01-01 10:00:00\")"
        << QStringList();
    // Key 5 is written as 5, "5" and 5.0, all one key. Elements take effect in page order and only
    // a later time replaces: b follows a, then c and e are older and d and f have the same time,
    // so b stays.
    QTest::newRow("one key several times in a page")
        << ITEMS << "INSERT INTO %1 VALUES (6, 'six', 1, '2016-01-02 10:00')"
        << QJsonArray({item(5, "a", DAY1), item(5, "b", DAY3), item(5, "c", DAY2),
               item(5, "d", DAY3), item(6, "x", DAY1), item(6, "y", DAY3), item(6, "z", DAY3),
               item("5", "e", DAY2), item(5.0, "f", DAY3)})
        << true << true << "(5,b,2.50,\"2016-01-03 10:00:00\");(6,y,2.50,\"2016-01-03 10:00:00\")"
        << QStringList();
    // Row 7 keeps its local price of 3, as an absent member is not written; row 8 is new and gets
    // the column's default.
    QTest::newRow("absent members keep defaults and local values")
        << ITEMS << "INSERT INTO %1 VALUES (7, 'seven', 3, '2016-01-01 10:00')"
        << QJsonArray({without(item(7, "seven b", DAY2), "price"),
               without(item(8, "eight", DAY2), "price")})
        << true << true
        << "(7,\"seven b\",3.00,\"2016-01-02 10:00:00\");(8,eight,1.50,\"2016-01-02 10:00:00\")"
        << QStringList();
    // Key 10 comes in three shapes: inserted without a price, set to 6 by "ten b", then renamed by
    // "ten c", which brings no price and so must leave the 6 alone.
    QTest::newRow("members present in some rows only, keys repeated across shapes")
        << ITEMS << QString()
        << QJsonArray({item(9, "nine", DAY1), without(item(10, "ten", DAY1), "price"),
               with(item(11, "eleven", DAY1), "price", 5),
               with(item(10, "ten b", DAY2), "price", 6),
               without(item(10, "ten c", DAY3), "price")})
        << true << true
        << "(10,\"ten c\",6.00,\"2016-01-03 10:00:00\");(11,eleven,5.00,\"2016-01-01 10:00:00\");"
           "(9,nine,2.50,\"2016-01-01 10:00:00\")"
        << QStringList();
    // A local row whose modified is null is not replaced, since no time counts as newer than null.
    // In row 13 the price is null and not the default, because the member is present.
    QTest::newRow("nulls, and a local row without modified")
        << ITEMS << "INSERT INTO %1 VALUES (12, 'local', 1, NULL)"
        << QJsonArray({item(12, "x", DAY2),
               with(with(item(13, "", DAY1), "name", QJsonValue()), "price", QJsonValue())})
        << true << true << "(12,local,1.00,);(13,,,\"2016-01-01 10:00:00\")" << QStringList();
    QTest::newRow("text with quotes, backslashes and letters beyond ASCII")
        << ITEMS << QString()
        << QJsonArray({item(42, QStringLiteral("it's a \\ \"test\" \u00fc \u20ac"), DAY1)}) << true
        << true
        << QStringLiteral(
               "(42,\"it's a \\\\ \"\"test\"\" \u00fc \u20ac\",2.50,\"2016-01-01 10:00:00\")")
        << QStringList();
    QTest::newRow("a boolean into a text column")
        << ITEMS << QString() << QJsonArray({with(item(40, "", DAY1), "name", true)}) << true
        << true << "(40,true,2.50,\"2016-01-01 10:00:00\")" << QStringList();
    // The number must arrive as its full digits and not as 1e+20. The page is still applied, but
    // not as a set.
    QTest::newRow("a number into a text column, read as the single-row statement reads it")
        << ITEMS << QString() << QJsonArray({with(item(41, "", DAY1), "name", 1e20)}) << true
        << false << "(41,100000000000000000000,2.50,\"2016-01-01 10:00:00\")" << QStringList();
    // Rows before the bad one stay and those after it are not tried. The log holds only the error
    // of the single-row INSERT, so a failed attempt as a set must leave no line of its own. 22P02
    // is PostgreSQL's code for text that does not fit the type.
    QTest::newRow("a refused value in the middle")
        << ITEMS << QString()
        << QJsonArray({item(14, "a", DAY1), with(item(15, "b", DAY1), "price", "abc"),
               item(16, "c", DAY1)})
        << false << false << "(14,a,2.50,\"2016-01-01 10:00:00\")"
        << QStringList(
               {"Critical: Error executing query:  \"INSERT INTO T (id,modified,name,price) "
                "VALUES (?,?,?,?)\"",
                   "Critical: Error:  QSqlError(\"22P02\""});
    // The id has no default here, so the insert breaks the NOT NULL of the key, code 23502.
    QTest::newRow("a row without its key")
        << ITEMS << QString()
        << QJsonArray({item(17, "a", DAY1), without(item(18, "b", DAY1), "id")}) << false << false
        << "(17,a,2.50,\"2016-01-01 10:00:00\")"
        << QStringList(
               {"Critical: Error executing query: ", "Critical: Error:  QSqlError(\"23502\""});
    // A key that is not there and an empty set of keys are no errors and delete nothing; "20" as
    // text finds the integer 20. The table ends up empty.
    QTest::newRow("deleted keys present, absent, empty, as text")
        << ITEMS << "INSERT INTO %1 VALUES (19, 'a', 1, '2016-01-01'), (20, 'b', 1, '2016-01-01')"
        << QJsonArray({gone({{"id", 19}}), gone({{"id", 99}}), gone({}), gone({{"id", "20"}})})
        << true << true << QString() << QStringList();
    // Page order decides. The new row 21 is older than both the deletion and the row deleted, and
    // still goes in, because nothing is left to compare it with.
    QTest::newRow("deleted then inserted again, inserted then deleted")
        << ITEMS << "INSERT INTO %1 VALUES (21, 'old', 1, '2016-01-03')"
        << QJsonArray(
               {gone({{"id", 21}}), item(21, "new", DAY1), item(22, "b", DAY1), gone({{"id", 22}})})
        << true << true << "(21,new,2.50,\"2016-01-01 10:00:00\")" << QStringList();

    // Two hours ahead lies within the default lead of a day. The value is read once, so the page
    // and the expected row hold the same time.
    const QString later = databaseClock(7200);
    // A refused time skips its row only: the rest of the page goes on and the result stays true.
    // Row 24 shows that infinity does not win as the newest time.
    QTest::newRow("modified missing, null, no time, infinite or too far ahead")
        << ITEMS << "INSERT INTO %1 VALUES (24, 'local', 1, '2016-01-01')"
        << QJsonArray({item(23, "ok", DAY1), item(24, "inf", "infinity"),
               without(item(25, "none", DAY1), "modified"), item(26, "null", QJsonValue()),
               item(27, "number", 5), item(28, "text", "not a time"),
               item(29, "ahead", "2999-01-01 00:00:00"), item(30, "minus", "-infinity"),
               item(31, "within", later)})
        << true << true
        << QStringLiteral("(23,ok,2.50,\"2016-01-01 10:00:00\");(24,local,1.00,\"2016-01-01 "
                          "00:00:00\");(31,within,2.50,\"%1\")")
               .arg(later)
        << QStringList({refusedTime("{\"id\":24}"), refusedTime("{\"id\":25}"),
               refusedTime("{\"id\":26}"), refusedTime("{\"id\":27}"), refusedTime("{\"id\":28}"),
               refusedTime("{\"id\":29}"), refusedTime("{\"id\":30}")});
    // Twelve rows are refused, 51 to 62. The first ten get a line each, and the last two appear
    // only in the closing count.
    QJsonArray untimely({item(50, "kept", DAY1)});
    QStringList listed;
    for (int id = 51; id <= 62; ++id) {
        untimely.append(item(id, "x", "infinity"));
        if (id <= 60)
            listed << refusedTime(QStringLiteral("{\"id\":%1}").arg(id));
    }
    QTest::newRow("more refused rows than the log lists")
        << ITEMS << QString() << untimely << true << true
        << "(50,kept,2.50,\"2016-01-01 10:00:00\")"
        << (listed
               << "Warning: Rows not applied for the same reason, not listed: 2 more in this page "
                  "of table \"T\"");
    QTest::newRow("member names folded as PostgreSQL does")
        << ITEMS << QString()
        << QJsonArray({QJsonObject({{"id", 32}, {"Name", "folded"}, {"MODIFIED", DAY1}})}) << true
        << true << "(32,folded,1.50,\"2016-01-01 10:00:00\")" << QStringList();
    // Unlike a refused time, a refused member ends the page: 33 is written, 34 stays local, and 35
    // is not reached. The part before it may still go as a set.
    QTest::newRow("a key member under another spelling")
        << ITEMS << "INSERT INTO %1 VALUES (34, 'local', 1, '2016-01-01')"
        << QJsonArray(
               {item(33, "a", DAY1), with(item(34, "b", DAY2), "ID", 99), item(35, "c", DAY1)})
        << false << true
        << "(33,a,2.50,\"2016-01-01 10:00:00\");(34,local,1.00,\"2016-01-01 00:00:00\")"
        << QStringList(refusedMember("ID"));
    QTest::newRow("a member naming no column")
        << ITEMS << QString()
        << QJsonArray({item(36, "a", DAY1), with(item(37, "b", DAY1), "nosuch", 1)}) << false
        << true << "(36,a,2.50,\"2016-01-01 10:00:00\")" << QStringList(refusedMember("nosuch"));
    // The first element is refused, so nothing is written and no set is reported. Qt keeps the
    // members sorted, so NAME comes first and name is the one that finds its column taken.
    QTest::newRow("one column under two spellings")
        << ITEMS << QString()
        << QJsonArray({with(item(38, "a", DAY1), "NAME", "b"), item(39, "c", DAY1)}) << false
        << false << QString() << QStringList(refusedMember("name"));

    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it travels as a string. The
    // string "null" becomes a JSON null, while the null for data is an SQL null and prints as
    // nothing. The bytes go in as hex and are printed in escape form.
    QTest::newRow("values as PostgreSQL's text")
        << EXOTIC << QString()
        << QJsonArray({QJsonObject({{"id", "9007199254740993"}, {"data", "\\x00ff"},
                           {"ratio", "NaN"}, {"at", "infinity"}, {"amount", "1.50"},
                           {"doc", "{\"b\": [1, 2]}"}, {"modified", DAY1}}),
               QJsonObject({{"id", 2}, {"data", QJsonValue()}, {"ratio", "-Infinity"},
                   {"at", "-infinity"}, {"amount", 0.1}, {"doc", "null"}, {"modified", DAY1}}),
               QJsonObject({{"id", 3}, {"ratio", 2.5},
                   {"amount", "12345678901234567890.0123456789"}, {"doc", "\"text\""},
                   {"at", "2016-02-29 23:59:59.123456"}, {"modified", DAY1}})})
        << true << true
        << "(2,,-Infinity,-infinity,0.1,null,\"2016-01-01 10:00:00\");"
           "(3,,2.5,\"2016-02-29 "
           "23:59:59.123456\",12345678901234567890.0123456789,\"\"\"text\"\"\","
           "\"2016-01-01 10:00:00\");"
           "(9007199254740993,\"\\\\000\\\\377\",NaN,infinity,1.50,\"{\"\"b\"\": [1, 2]}\","
           "\"2016-01-01 10:00:00\")"
        << QStringList();
    QTest::newRow("a string into a domain over jsonb")
        << DOCUMENTS << QString()
        << QJsonArray({QJsonObject({{"id", 1}, {"doc", "{\"a\": 1}"}, {"modified", DAY1}})}) << true
        << false << "(1,\"{\"\"a\"\": 1}\",\"2016-01-01 10:00:00\")" << QStringList();
    // All three spellings of the code meet the same key, including 'ab' with two blanks, which is
    // one longer than the column. The row of branch 2 is inserted and then deleted within the
    // page.
    QTest::newRow("blank-padded and composite keys")
        << BRANCHES << "INSERT INTO %1 VALUES ('ab', 1, 'old', '2016-01-01')"
        << QJsonArray(
               {QJsonObject({{"code", "ab "}, {"branch", 1}, {"name", "b"}, {"modified", DAY2}}),
                   QJsonObject({{"code", "ab"}, {"branch", 1}, {"name", "c"}, {"modified", DAY3}}),
                   QJsonObject({{"code", "ab"}, {"branch", 2}, {"name", "d"}, {"modified", DAY1}}),
                   gone({{"code", "ab  "}, {"branch", 2}})})
        << true << true << "(\"ab \",1,c,\"2016-01-03 10:00:00\")" << QStringList();
    // The first two rows draw 1 and 2 from the sequence, so the third element finds row 2 and
    // replaces it as the newer one.
    QTest::newRow("rows without their key take serial values")
        << SERIALS << QString()
        << QJsonArray({QJsonObject({{"name", "a"}, {"modified", DAY1}}),
               QJsonObject({{"name", "b"}, {"modified", DAY1}}),
               QJsonObject({{"id", 2}, {"name", "c"}, {"modified", DAY2}})})
        << true << false << "(1,a,\"2016-01-01 10:00:00\");(2,c,\"2016-01-02 10:00:00\")"
        << QStringList();
    // The initial row gives its id itself and leaves the sequence untouched. The new row therefore
    // draws 1 and breaks the primary key, code 23505.
    QTest::newRow("a row without its key that takes an existing one")
        << SERIALS << "INSERT INTO %1 VALUES (1, 'one', '2016-01-01')"
        << QJsonArray({QJsonObject({{"name", "new"}, {"modified", DAY2}})}) << false << false
        << "(1,one,\"2016-01-01 00:00:00\")"
        << QStringList(
               {"Critical: Error executing query: ", "Critical: Error:  QSqlError(\"23505\""});
    // The initial row drew 1. Replacing it must draw nothing, so that the new row gets 2; an
    // INSERT turned into an update on conflict would use up a number and leave 3.
    QTest::newRow("absent column drawing from a sequence")
        << COUNTED << "INSERT INTO %1 (id, name, modified) VALUES (1, 'one', '2016-01-01')"
        << QJsonArray({QJsonObject({{"id", 1}, {"name", "one b"}, {"modified", DAY2}}),
               QJsonObject({{"id", 2}, {"name", "two"}, {"modified", DAY2}})})
        << true << false
        << "(1,1,\"one b\",\"2016-01-02 10:00:00\");(2,2,two,\"2016-01-02 10:00:00\")"
        << QStringList();
    // Only the inserted row may get the mark. An INSERT with ON CONFLICT runs BEFORE INSERT
    // triggers even where it ends in an update, which would turn "one b" into "one b!".
    QTest::newRow("a trigger of the table's own")
        << MARKED << "INSERT INTO %1 VALUES (1, 'one', 1, '2016-01-01')"
        << QJsonArray({item(1, "one b", DAY2), item(2, "two", DAY2)}) << true << false
        << "(1,\"one b\",2.50,\"2016-01-02 10:00:00\");(2,two!,2.50,\"2016-01-02 10:00:00\")"
        << QStringList();
}

void TestSetApply::sameAsElementByElement()
{
    compareWithElementByElement(nullptr);
}

// The same on a connection that keeps its findings and statements from page to page: the rows
// before ran through the same statements, on a table made anew with the same definition (which
// PostgreSQL resolves again by name). A table of another definition is one changed under the
// service, which the puller's connection forgets once a page fails on it.
void TestSetApply::sameOnKeptConnection()
{
    QFETCH(QString, ddl);
    // The forgetting has to come before the page is applied, or the findings about the former
    // columns would be used on the new table.
    if (ddl != keptDdl)
        kept->forgetTable(SET_TABLE);
    keptDdl = ddl;
    compareWithElementByElement(kept);
}

void TestSetApply::compareWithElementByElement(DbManager *connection)
{
    QFETCH(QString, ddl);
    QFETCH(QString, initial);
    QFETCH(QJsonArray, page);
    QFETCH(bool, result);
    QFETCH(bool, asSet);
    QFETCH(QString, rows);
    QFETCH(QStringList, log);
    // GIVEN twin tables with the same rows
    createTwins(ddl, initial);
    // WHEN one applies the page as it can, the other element by element
    const Outcome set = applyTo(SET_TABLE, page, RowApplier::Mode::Automatic, connection);
    // The reference always runs on db, even when the set runs on the kept connection.
    const Outcome single = applyTo(ROW_TABLE, page, RowApplier::Mode::ElementByElement);
    // THEN both hold the same rows, report the same and log the same
    QCOMPARE(set.rows, single.rows);
    // The twins are compared with each other first, so a difference between the two ways is
    // reported as such before the expected values are looked at.
    QCOMPARE(set.result, single.result);
    QCOMPARE(set.log, single.log);
    QCOMPARE(single.asSet, false);
    QCOMPARE(set.asSet, asSet);
    QCOMPARE(set.rows, rows);
    QCOMPARE(set.result, result);
    // The sizes must agree before the loop indexes both lists. The expected lines are only
    // beginnings, because the driver's error text goes on after the code.
    QCOMPARE(set.log.size(), log.size());
    for (int i = 0; i < log.size(); ++i)
        QVERIFY2(set.log.at(i).startsWith(log.at(i)), qPrintable(set.log.at(i)));
}

// Times in the form they travel in are compared with the allowed lead without asking the
// database; all others, and those near the limit, are read by it. Both must decide alike.
void TestSetApply::allowedLead_data()
{
    QTest::addColumn<int>("skew");
    QTest::addColumn<QString>("modified");
    QTest::addColumn<bool>("applied");
    QTest::newRow("an hour allowed, two ahead") << 3600 << databaseClock(7200) << false;
    QTest::newRow("an hour allowed, half an hour ahead") << 3600 << databaseClock(1800) << true;
    QTest::newRow("none allowed, a minute ahead") << 0 << databaseClock(60) << false;
    QTest::newRow("none allowed, a minute behind") << 0 << databaseClock(-60) << true;
    // The fraction moves the time by less than a second, so it stays behind the clock. It tests
    // that the longer form is compared correctly too.
    QTest::newRow("none allowed, a minute behind, in microseconds")
        << 0 << databaseClock(-60) + QStringLiteral(".999999") << true;
    QTest::newRow("none allowed, a minute ahead, in milliseconds")
        << 0 << databaseClock(60) + QStringLiteral(".5") << false;
    // The text has the usual form but names no date, so the form alone must not get it accepted.
    QTest::newRow("no such day") << 3600 << QStringLiteral("2016-02-30 10:00:00") << false;
    // PostgreSQL takes hour 24 with zero minutes as midnight of the next day, here 2016-01-02.
    QTest::newRow("hour 24, the next day") << 3600 << QStringLiteral("2016-01-01 24:00:00") << true;
    // PostgreSQL keeps six decimals and rounds the rest, so the value is valid though longer than
    // the usual form.
    QTest::newRow("seven decimals")
        << 3600 << QStringLiteral("2016-01-01 10:00:00.1234567") << true;
    QTest::newRow("year of three digits") << 3600 << QStringLiteral("0999-01-01 10:00:00") << true;
    QTest::newRow("other form") << 3600 << QStringLiteral("2016-01-01T10:00:00") << true;
    QTest::newRow("far ahead, other form")
        << 3600 << QStringLiteral("2999-01-01T10:00:00") << false;
}

void TestSetApply::allowedLead()
{
    QFETCH(int, skew);
    QFETCH(QString, modified);
    QFETCH(bool, applied);
    createTwins(ITEMS, QString());
    // The first element is always in time, so the table is never empty and a refusal can be told
    // from a page that failed as a whole.
    const QJsonArray page({item(1, "a", DAY1), item(2, "b", modified)});
    for (DbManager *connection : {db, kept}) {
        connection->setModifiedSkew(skew);
        // Gives the default back at the end of the pass and also when a check fails and returns
        // early; otherwise the lead would carry over to the next case.
        const auto restore = qScopeGuard(
            [connection] { connection->setModifiedSkew(DbManager::DEFAULT_MODIFIED_SKEW); });
        for (const RowApplier::Mode mode :
            {RowApplier::Mode::Automatic, RowApplier::Mode::ElementByElement}) {
            const QString table = mode == RowApplier::Mode::Automatic ? SET_TABLE : ROW_TABLE;
            // Both connections use the same two tables. Rows left by the first would have the same
            // times as the page, and the second would then write nothing.
            QVERIFY(fixture.exec(QStringLiteral("DELETE FROM %1").arg(table)));
            const Outcome outcome = applyTo(table, page, mode, connection);
            QVERIFY(outcome.result);
            // Rows are joined by semicolons and no value holds one, so one row has none and two
            // rows have one.
            QCOMPARE(outcome.rows.count(QLatin1Char(';')) + 1, applied ? 2 : 1);
            // A refused time leaves the result true and logs one line. That line is the same for
            // all reasons, so the lead in it is checked even for a date that does not exist.
            QCOMPARE(outcome.log.size(), applied ? 0 : 1);
            if (!applied)
                QVERIFY(
                    outcome.log.first().contains(QStringLiteral("more than %1 s ahead").arg(skew)));
        }
    }
}

QTEST_GUILESS_MAIN(TestSetApply)
#include "tst_setapply.moc"
