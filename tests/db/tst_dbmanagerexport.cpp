/*
 * Runs the table export against a live PostgreSQL database and compares the result with literal
 * SQL, JSON text and row ids. A test usually makes its own table through the fixture, then calls
 * PageExport on a new DbManager, directly or through helpers that return the parsed page. Failures
 * are checked by their log messages as well as by the return value and a document that stays null.
 * The six rows of the table items are shared between tests, so no test may change them. Triggers
 * are created only after a test switches creation on, and deletions are recorded only once an
 * export has installed those triggers.
 */
#include <ctime>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QtTest>
#include <functional>

#include "db/dbmanager.h"
#include "db/pageexport.h"
#include "db/rowapplier.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "testconfig.h"
#include "testdatabase.h"

// Table export: statement texts, the JSON value formats, paging, filters, deleted keys.
class TestDbManagerExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void statementText_data();
    void statementText();
    void deletedStatementText();
    void valueFormats();
    void exactForms_data();
    void exactForms();
    void timestampInDaylightSavingGap();
    void paging();
    void sinceBound();
    void filters_data();
    void filters();
    void hostileFilterExecutesNothing_data();
    void hostileFilterExecutesNothing();
    void badNames_data();
    void badNames();
    void badTriggerTableIgnoredWithoutCreation();
    void missingTable();
    void deletedKeys();
    void deletedThenInsertedAgain();
    void deletedKeysNotAnObject();
    void namesInAnyLetterCase();
    void lostConnection();
    void continuationPaging_data();
    void continuationPaging();
    void noRowPassedOverWhileWriting();
    void deletedKeysInOneTransaction();
    void coarseContinuationRepeatsNeverSkips();
    void refusedContinuation_data();
    void refusedContinuation();
    void deletedKeyTypes_data();
    void deletedKeyTypes();
    void keptStatementFollowsTableChange();
    void lastRowSeenBeforeWriting();

private:
    QJsonArray rows(const QString &table, const QDateTime &since = QDateTime(),
        const QString &filter = QString(), long offset = 0, const QString &after = QString());
    QJsonArray deleted(const QString &table, const QDateTime &since = QDateTime(), long offset = 0,
        const QString &after = QString());
    // Every page of an export, each asked with the continuation of the page before.
    QJsonArray allPages(const QString &table, const QStringList &sortKey, bool deletedKeys,
        const std::function<void(int page)> &betweenPages = {});
    static QString continuation(const QJsonObject &row, const QStringList &sortKey);
    static QList<int> ids(const QJsonArray &array);
    static void expectQueryError(const QString &statement);

    DbTestFixture fixture;
    // Counted up before use, so the managers are named "1", "2" and so on over the whole run. Two
    // that live at the same time, as in missingTable, therefore never get the same name.
    int connectionCount = 0;
};

// The critical pair of a failed statement: the text as QDebug quotes it, then the error. The
// logged text is the query's, which QSqlQuery keeps without the statement's trailing blank.
void TestDbManagerExport::expectQueryError(const QString &statement)
{
    // The expected texts in the tests end as the export builds them, for example in "OFFSET 500 "
    // with a blank. Trimming brings them to the form that is logged.
    QString quoted = statement.trimmed();
    // QDebug puts a backslash before a quote inside a quoted string, so "table" in a statement is
    // logged as \"table\". The message is matched as exact text and needs the same escapes.
    quoted.replace(QLatin1Char('"'), QLatin1String("\\\""));
    // The second blank after the colon is the separator QDebug writes between two items. Qt Test
    // fails a test when an announced message does not arrive, so this line is a check and not
    // merely a way to silence output.
    QTest::ignoreMessage(
        QtCriticalMsg, qPrintable(QStringLiteral("Error executing query:  \"%1\"").arg(quoted)));
    // The error text comes from the server and can differ in wording, so only its beginning is
    // matched.
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  QSqlError\\(")));
}

// Qt Test runs no test function if this one fails. The database defaults set at the end apply only
// to sessions opened later, which is enough because the helpers and tests open a new connection
// for their exports.
void TestDbManagerExport::initTestCase()
{
    QString error;
    if (!fixture.setUp(QStringLiteral("dbexport"), &error))
        QFAIL(qPrintable(error));
    // The tables art, art2 and nokey have no column modified, which makes an export of them fail
    // after its statement is built. The rows of items lie one second apart in id order, so
    // ordering by modified gives the ids in ascending order and the filter tests can list them
    // that way.
    QVERIFY2(
        fixture.exec(QStringLiteral(
                         "CREATE TABLE art (id int PRIMARY KEY, x int);"
                         "CREATE TABLE art2 (branch int, id int, x int, PRIMARY KEY (branch, id));"
                         "CREATE TABLE nokey (x int);"
                         "CREATE TABLE items (id int PRIMARY KEY, branch int, name text, price "
                         "numeric(10,2), note text, modified timestamp DEFAULT localtimestamp);"
                         "INSERT INTO items (id, branch, name, price, note, modified) VALUES"
                         " (1, 1, 'abc', 1.00, NULL, '2016-01-01 10:00:00'),"
                         " (2, 2, 'x', 3.00, 'n', '2016-01-01 10:00:01'),"
                         " (3, 3, 'x', 2.00, 'n', '2016-01-01 10:00:02'),"
                         " (4, 3, 'a%b', 2.60, NULL, '2016-01-01 10:00:03'),"
                         " (5, 1, 'zz', 9.00, 'n', '2016-01-01 10:00:04'),"
                         " (6, 9, 'it''s', 9.00, 'n', '2016-01-01 10:00:05');"),
            &error),
        qPrintable(error));
    // Every export here runs against database defaults that would change the text of dates,
    // intervals, floats and bytea; the service's connections must not be swayed by them.
    QVERIFY2(fixture.exec(QStringLiteral("ALTER DATABASE %1 SET DateStyle = 'SQL, DMY';"
                                         "ALTER DATABASE %1 SET IntervalStyle = 'sql_standard';"
                                         "ALTER DATABASE %1 SET extra_float_digits = -15;"
                                         "ALTER DATABASE %1 SET bytea_output = 'escape';")
                              .arg(fixture.name()),
                 &error),
        qPrintable(error));
}

void TestDbManagerExport::cleanupTestCase()
{
    fixture.tearDown();
}

// Qt Test calls this before each test function and again before each data row. A test that
// switched creation on therefore does not pass the setting on to the next one.
void TestDbManagerExport::init()
{
    QVERIFY(fixture.configureCreation(false));
}

// Fetches one page over a connection of its own, with the same name as exported table and as
// trigger table. qFail records the failure but does not leave the calling test, so an empty array
// is returned; it counts as a short page and ends the paging loops.
QJsonArray TestDbManagerExport::rows(const QString &table, const QDateTime &since,
    const QString &filter, long offset, const QString &after)
{
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QJsonDocument doc;
    if (!PageExport::changedRows(db, doc, table, table, since, filter, offset, after)) {
        QTest::qFail("export failed", __FILE__, __LINE__);
        return {};
    }
    if (!doc.isArray())
        QTest::qFail("no array", __FILE__, __LINE__);
    return doc.array();
}

// The counterpart of rows() for deletion records, which take no filter. With creation on, the
// first call also installs what records deletions, so several tests call it once and expect an
// empty array before they delete anything.
QJsonArray TestDbManagerExport::deleted(
    const QString &table, const QDateTime &since, long offset, const QString &after)
{
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QJsonDocument doc;
    if (!PageExport::deletedKeys(db, doc, table, table, since, offset, after)) {
        QTest::qFail("export of deleted keys failed", __FILE__, __LINE__);
        return {};
    }
    return doc.array();
}

// As the puller builds it: none when a member is missing or null.
QString TestDbManagerExport::continuation(const QJsonObject &row, const QStringList &sortKey)
{
    // Only the sort-key members go in. A row with id 500, a time T and a note gives
    // {"id":500,"modified":"T"} for the key modified, id. QJsonObject keeps its members in name
    // order, so the order of sortKey does not show in the text.
    QJsonObject key;
    for (const QString &name : sortKey) {
        // A null time has no place in a comparison of sort keys. The empty continuation makes the
        // next request fall back to its offset, which allPages sends along for this case.
        if (row.value(name).isNull() || row.value(name).isUndefined())
            return QString();
        key.insert(name, row.value(name));
    }
    return QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact));
}

// Pages as a puller does: ask, append the rows, build the continuation from the last row, ask
// again. betweenPages runs before every page but the first, so a test can change the table while
// the reading is under way.
QJsonArray TestDbManagerExport::allPages(const QString &table, const QStringList &sortKey,
    bool deletedKeys, const std::function<void(int)> &betweenPages)
{
    QJsonArray all;
    QString after;
    // The limit turns a continuation that does not advance into a test failure instead of an
    // endless loop. It leaves room for 50,000 rows.
    for (int page = 0; page < 100; ++page) {
        if (page > 0 && betweenPages)
            betweenPages(page);
        // The offset is what a puller sends along; with a continuation it is ignored.
        const long offset = 500L * page;
        const QJsonArray rowsOfPage = deletedKeys
            ? deleted(table, QDateTime(), offset, after)
            : rows(table, QDateTime(), QString(), offset, after);
        for (const QJsonValue &row : rowsOfPage)
            all.append(row);
        // A short page is the last one. If the row count is a multiple of 500, one more request
        // returns an empty page and ends here too, so last() below is never called on an empty
        // array.
        if (rowsOfPage.size() < 500)
            return all;
        after = continuation(rowsOfPage.last().toObject(), sortKey);
    }
    QTest::qFail("the pages never end", __FILE__, __LINE__);
    return all;
}

// Fits only tables whose id travels as a JSON number in the range of int. toInt() gives 0 for a
// missing id or one sent as text.
QList<int> TestDbManagerExport::ids(const QJsonArray &array)
{
    QList<int> result;
    for (const QJsonValue &row : array)
        result << row.toObject().value(QStringLiteral("id")).toInt();
    return result;
}

void TestDbManagerExport::statementText_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("statement");

    // None of these tables has the columns the statements name, so each statement fails and its
    // text reaches the log.
    const QDateTime since(QDate(2015, 12, 21), QTime(14, 3, 7, 250));
    // The filter stands in parentheses because AND binds tighter than OR. Without them, "modified
    // >= t AND id = 1 OR id = 4" would return row 4 whatever its time.
    QTest::newRow("since, filter and offset")
        << "art" << since << "branch = 3" << 500
        << "SELECT * FROM art WHERE modified >= '2015-12-21 14:03:07.250' AND (branch = 3) ORDER "
           "BY modified, id LIMIT 500 OFFSET 500 ";
    // An invalid QDateTime means no time bound and an empty string means no filter. With neither
    // there is no WHERE at all.
    QTest::newRow("nothing") << "art" << QDateTime() << "" << 0
                             << "SELECT * FROM art ORDER BY modified, id LIMIT 500 OFFSET 0 ";
    QTest::newRow("filter only")
        << "art" << QDateTime() << "branch IN (1,2)" << 0
        << "SELECT * FROM art WHERE (branch IN (1,2)) ORDER BY modified, id LIMIT 500 OFFSET 0 ";
    // A time without milliseconds still gets its three digits: 14:03:07 becomes 14:03:07.000.
    QTest::newRow("since only")
        << "art" << QDateTime(QDate(2015, 12, 21), QTime(14, 3, 7)) << "" << 0
        << "SELECT * FROM art WHERE modified >= '2015-12-21 14:03:07.000' ORDER BY modified, id "
           "LIMIT 500 OFFSET 0 ";
    // The key columns follow modified in key order, joined by a comma without a blank. They break
    // ties between rows of one time, which keeps the row order the same from page to page.
    QTest::newRow("composite key") << "art2" << QDateTime() << "" << 1000
                                   << "SELECT * FROM art2 ORDER BY modified, branch,id LIMIT 500 "
                                      "OFFSET 1000 ";
    QTest::newRow("no primary key")
        << "nokey" << QDateTime() << "" << 0
        << "SELECT * FROM nokey ORDER BY modified,  LIMIT 500 OFFSET 0 ";
    // The qualified name goes into FROM as given, and the primary-key look-up must still find the
    // column id for it.
    QTest::newRow("schema prefix")
        << "public.art" << QDateTime() << "" << 0
        << "SELECT * FROM public.art ORDER BY modified, id LIMIT 500 OFFSET 0 ";
}

// Creation is off here, so no trigger statement comes before the one whose text is compared. The
// messages have to be announced before the export runs, and the document must still be null
// afterwards.
void TestDbManagerExport::statementText()
{
    QFETCH(QString, table);
    QFETCH(QDateTime, since);
    QFETCH(QString, filter);
    QFETCH(int, offset);
    QFETCH(QString, statement);

    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    // Without this check a database that cannot be reached would show up as a confusing mismatch
    // of log messages.
    QVERIFY(db.isDBOpen());
    expectQueryError(statement);
    QJsonDocument doc;
    QVERIFY(!PageExport::changedRows(db, doc, table, table, since, filter, offset));
    QVERIFY(doc.isNull());
}

void TestDbManagerExport::deletedStatementText()
{
    // A stored key that does not fit the key column's type fails the statement.
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS sync.synch_deleted_keys (id serial PRIMARY KEY, \"schema\" "
        "varchar(40) NOT NULL, \"table\" varchar(40) NOT NULL, keys json NOT NULL, deleted "
        "timestamp without time zone NOT NULL DEFAULT now());"
        "INSERT INTO sync.synch_deleted_keys (\"schema\", \"table\", keys) VALUES ('public', "
        "'art2', '{\"branch\": 1, \"id\": \"abc\"}')")));
    // The stored record has "abc" for the integer column id of art2. Its time is the default
    // now(), later than the bound of 2015, so the time condition does not exclude it.
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    // NOT EXISTS leaves out a record whose key is present in the table again. The key members are
    // stored as JSON, so ->> takes each as text and a cast gives it the type of its column before
    // the comparison.
    expectQueryError(QStringLiteral(
        "SELECT * FROM sync.synch_deleted_keys WHERE \"table\" = 'art2' AND deleted >= "
        "'2015-12-21 14:03:07.250' AND NOT EXISTS (SELECT 1 FROM art2 live WHERE live.\"branch\" "
        "= (sync.synch_deleted_keys.keys->>'branch')::integer AND live.\"id\" = "
        "(sync.synch_deleted_keys.keys->>'id')::integer) ORDER BY deleted, id  LIMIT 500 OFFSET "
        "0"));
    QJsonDocument doc;
    QVERIFY(!PageExport::deletedKeys(db, doc, QStringLiteral("art2"), QStringLiteral("art2"),
        QDateTime(QDate(2015, 12, 21), QTime(14, 3, 7, 250)), 0));
    QVERIFY(doc.isNull());
    // The table of deletion records is shared by all tests, so the record that cannot be cast is
    // taken out again.
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM sync.synch_deleted_keys")));
}

// Covers one value for each of many column types in a parsed page, then looks at the raw JSON for
// the large numbers, where parsing alone could hide a loss.
void TestDbManagerExport::valueFormats()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE types (id int PRIMARY KEY, modified timestamp, flag boolean, small "
        "smallint, big bigint, negbig bigint, big53 bigint, num numeric, num_big numeric, "
        "num_wide numeric(30,18), num_nan numeric, f8 double precision, doc json, txt text, "
        "empty_txt text, day date, nothing int, nothing_ts timestamp);"
        "INSERT INTO types VALUES (1, '2015-12-21 14:03:07.25', true, 7, 9007199254740993, "
        "-9007199254740993, 9007199254740992, 12.50, 12345678901234567890.0123456789, "
        "2.500000000000000000, 'NaN', 2.5, '{\"a\": [1, 2]}', 'text', '', '2015-12-21', NULL, "
        "NULL);"
        "INSERT INTO types (id, modified, flag) VALUES (2, '2015-12-21 14:03:08', false);")));

    const QJsonArray array = rows(QStringLiteral("types"));
    QCOMPARE(array.size(), 2);
    const QJsonObject first = array.at(0).toObject();
    QCOMPARE(first.value("id"), QJsonValue(1));
    QCOMPARE(first.value("modified"), QJsonValue("2015-12-21 14:03:07.250"));
    QCOMPARE(first.value("flag"), QJsonValue(true));
    QCOMPARE(first.value("small"), QJsonValue(7));
    // A double holds all integers up to 2^53, which is 9007199254740992. The next one,
    // 9007199254740993, would come back as 9007199254740992, so it travels as text. The same limit
    // applies below zero.
    QCOMPARE(first.value("big"), QJsonValue("9007199254740993"));
    QCOMPARE(first.value("negbig"), QJsonValue("-9007199254740993"));
    QCOMPARE(first.value("big53"), QJsonValue(9007199254740992.0));
    // As a JSON number 12.50 would turn into 12.5 and lose a digit of its scale, so it is sent as
    // text.
    QCOMPARE(first.value("num"), QJsonValue("12.50"));
    QCOMPARE(first.value("num_big"), QJsonValue("12345678901234567890.0123456789"));
    QCOMPARE(first.value("num_wide"), QJsonValue("2.500000000000000000"));
    // JSON has no number for NaN.
    QCOMPARE(first.value("num_nan"), QJsonValue("NaN"));
    QCOMPARE(first.value("f8"), QJsonValue(2.5));
    // A json column arrives as a string holding the stored text, blanks included, and not as a
    // nested object.
    QCOMPARE(first.value("doc"), QJsonValue("{\"a\": [1, 2]}"));
    QCOMPARE(first.value("txt"), QJsonValue("text"));
    // Empty text stays an empty string and is kept apart from null, which the column nothing shows
    // two checks further down.
    QCOMPARE(first.value("empty_txt"), QJsonValue(""));
    QCOMPARE(first.value("day"), QJsonValue("2015-12-21"));
    QCOMPARE(first.value("nothing"), QJsonValue(QJsonValue::Null));
    QCOMPARE(first.value("nothing_ts"), QJsonValue(QJsonValue::Null));
    // The table has 18 columns. A null column is still a member of the object, with the value
    // null, and does not drop out.
    QCOMPARE(first.size(), 18);

    // The second row sets only its first three columns. Types that can travel as text, such as
    // bigint and numeric, must give null here and not an empty string.
    const QJsonObject second = array.at(1).toObject();
    QCOMPARE(second.value("modified"), QJsonValue("2015-12-21 14:03:08.000"));
    QCOMPARE(second.value("flag"), QJsonValue(false));
    QCOMPARE(second.value("big"), QJsonValue(QJsonValue::Null));
    QCOMPARE(second.value("num"), QJsonValue(QJsonValue::Null));

    // On the wire the exact values stay exact text.
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    QVERIFY(json.contains("\"big\":\"9007199254740993\""));
    QVERIFY(json.contains("\"big53\":9007199254740992"));
    QVERIFY(json.contains("\"num_big\":\"12345678901234567890.0123456789\""));
}

// Each row holds a column type, an input literal and the exact bytes expected for the member. A
// value is sent as a JSON number or in the fixed time format only where that loses nothing;
// otherwise the server's text is sent as a string.
void TestDbManagerExport::exactForms_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<QByteArray>("json"); // the member as it goes on the wire

    // What a JSON number or the date-time format holds keeps that form, byte for byte.
    QTest::newRow("timestamp(3)") << "timestamp(3)"
                                  << "2015-12-21 14:03:07.25"
                                  << QByteArray("\"2015-12-21 14:03:07.250\"");
    QTest::newRow("timestamp(3), milliseconds")
        << "timestamp(3)"
        << "2015-12-21 14:03:07.123" << QByteArray("\"2015-12-21 14:03:07.123\"");
    // The year keeps its leading zero, so the text has four digits for the year here too.
    QTest::newRow("timestamp, whole second")
        << "timestamp"
        << "0999-12-21 14:03:07" << QByteArray("\"0999-12-21 14:03:07.000\"");
    QTest::newRow("integer") << "integer"
                             << "-2147483648" << QByteArray("-2147483648");
    // This is the largest integer up to which a double skips none. The last rows of this list test
    // the same limit below zero, where -2^53 is a number and one less is text.
    QTest::newRow("bigint, 2^53") << "bigint"
                                  << "9007199254740992" << QByteArray("9007199254740992");
    QTest::newRow("text") << "text"
                          << "a \\ \" b" << QByteArray("\"a \\\\ \\\" b\"");
    QTest::newRow("date") << "date"
                          << "2015-12-21" << QByteArray("\"2015-12-21\"");
    // Times are filled up to three digits: .12 becomes .120, and a whole second gets .000.
    QTest::newRow("time") << "time"
                          << "12:34:56.12" << QByteArray("\"12:34:56.120\"");
    QTest::newRow("time, whole second") << "time"
                                        << "00:00:00" << QByteArray("\"00:00:00.000\"");
    // This value needs 17 significant digits. The database default extra_float_digits = -15 would
    // shorten it, so the row also shows that the export's connection does not follow that default.
    QTest::newRow("float8") << "float8"
                            << "0.30000000000000004" << QByteArray("0.30000000000000004");
    QTest::newRow("float8, large") << "float8"
                                   << "1e300" << QByteArray("1e+300");
    // Widened from float to double, 0.1 would read 0.10000000149011612. The short text of the
    // four-byte value must survive.
    QTest::newRow("real") << "real"
                          << "0.1" << QByteArray("0.1");
    QTest::newRow("numeric") << "numeric"
                             << "12.5" << QByteArray("12.5");
    QTest::newRow("numeric, integral") << "numeric"
                                       << "100" << QByteArray("100");
    // Up to 15 significant digits pass through a double unchanged. Leading zeros do not count, so
    // -0.00123456789012345 has exactly 15 and is still a number.
    QTest::newRow("numeric, negative, 15 digits")
        << "numeric"
        << "-0.00123456789012345" << QByteArray("-0.00123456789012345");
    // The value has 22 digits but only one is significant, so a double carries it and it is
    // written in exponent form.
    QTest::newRow("numeric 10^21") << "numeric"
                                   << "1000000000000000000000" << QByteArray("1e+21");
    QTest::newRow("bigint -2^53") << "bigint"
                                  << "-9007199254740992" << QByteArray("-9007199254740992");
    // The database default sql_standard would write this interval differently; expected is
    // PostgreSQL's own style.
    QTest::newRow("interval") << "interval"
                              << "1 year 2 mons 3 days 04:05:06.789"
                              << QByteArray("\"1 year 2 mons 3 days 04:05:06.789\"");
    // The expected text depends on the time zone of the process, so it is computed here. In a zone
    // one hour ahead of UTC it would show 15:03:07.250.
    const QDateTime utc(QDate(2015, 12, 21), QTime(14, 3, 7, 250), Qt::UTC);
    QTest::newRow("timestamptz, local time")
        << "timestamptz"
        << "2015-12-21 14:03:07.25+00"
        << ('"' + utc.toLocalTime().toString(DbManager_NS::TIMESTAMP_FMT).toLatin1() + '"');

    // Anything else travels as PostgreSQL's own text of the value.
    QTest::newRow("bytea, empty") << "bytea"
                                  << "" << QByteArray("\"\\\\x\"");
    // The backslash of PostgreSQL's hex form is doubled by JSON. With the database default
    // bytea_output = 'escape' the text would have no leading \x.
    QTest::newRow("bytea, backslash and zero") << "bytea"
                                               << "\\x5c00ff" << QByteArray("\"\\\\x5c00ff\"");
    QTest::newRow("float8 NaN") << "float8"
                                << "NaN" << QByteArray("\"NaN\"");
    QTest::newRow("float8 -Infinity") << "float8"
                                      << "-Infinity" << QByteArray("\"-Infinity\"");
    // Minus zero equals zero as a number, so only text keeps the sign.
    QTest::newRow("real -0") << "real"
                             << "-0" << QByteArray("\"-0\"");
    // The usual date format has no place for the era.
    QTest::newRow("date BC") << "date"
                             << "0044-03-15 BC" << QByteArray("\"0044-03-15 BC\"");
    QTest::newRow("date infinity") << "date"
                                   << "infinity" << QByteArray("\"infinity\"");
    // Six digits after the second do not fit into the three of the fixed format. Cutting them
    // would send 14:03:07.123, a time the row does not have.
    QTest::newRow("timestamp microseconds")
        << "timestamp"
        << "2015-12-21 14:03:07.123456" << QByteArray("\"2015-12-21 14:03:07.123456\"");
    QTest::newRow("timestamp year 10000")
        << "timestamp"
        << "10000-01-01 00:00:00" << QByteArray("\"10000-01-01 00:00:00\"");
    // The text is the server's own, so the fraction stays .5 and is not filled up to .500.
    QTest::newRow("timestamp BC") << "timestamp"
                                  << "0044-03-15 10:00:00.5 BC"
                                  << QByteArray("\"0044-03-15 10:00:00.5 BC\"");
    QTest::newRow("timestamptz -infinity") << "timestamptz"
                                           << "-infinity" << QByteArray("\"-infinity\"");
    // PostgreSQL accepts 24:00:00 as the end of a day, while QTime ends at 23:59:59.999.
    QTest::newRow("time 24:00") << "time"
                                << "24:00:00" << QByteArray("\"24:00:00\"");
    QTest::newRow("time microseconds") << "time"
                                       << "12:34:56.123456" << QByteArray("\"12:34:56.123456\"");
    QTest::newRow("timetz") << "timetz"
                            << "08:15:00+02" << QByteArray("\"08:15:00+02\"");
    // The trailing zero is part of a numeric value's scale and would vanish in a JSON number. The
    // same goes for 0.000 in the next row.
    QTest::newRow("numeric 1.50") << "numeric"
                                  << "1.50" << QByteArray("\"1.50\"");
    QTest::newRow("numeric 0.000") << "numeric"
                                   << "0.000" << QByteArray("\"0.000\"");
    // Ten digits before the point and six after it make 16, one more than a double carries for
    // certain.
    QTest::newRow("numeric 16 digits")
        << "numeric"
        << "1234567890.123456" << QByteArray("\"1234567890.123456\"");
    // Zeros between other digits count as significant: four digits before the point and twelve
    // after it make 16.
    QTest::newRow("numeric 16 digits between zeros")
        << "numeric"
        << "-1000.000000000001" << QByteArray("\"-1000.000000000001\"");
    QTest::newRow("bigint -2^53 - 1") << "bigint"
                                      << "-9007199254740993" << QByteArray("\"-9007199254740993\"");
}

// One value per row, in a table of its own, exported beside a plain timestamp(3) modified.
void TestDbManagerExport::exactForms()
{
    QFETCH(QString, type);
    QFETCH(QString, literal);
    QFETCH(QByteArray, json);
    // The type of v changes with each data row, so the table is dropped and made again.
    QSqlQuery create(fixture.db());
    QVERIFY_SQL(create,
        exec(QStringLiteral("DROP TABLE IF EXISTS form; CREATE TABLE form (id int PRIMARY KEY, "
                            "modified timestamp(3), v %1)")
                 .arg(type)));
    // A type name cannot be bound as a parameter and goes in through arg(). The literal is bound
    // as text and cast by the server, so its quotes and backslashes need no escaping here.
    QSqlQuery insert(fixture.db());
    QVERIFY_SQL(insert,
        prepare(
            QStringLiteral("INSERT INTO form VALUES (7, '2015-12-21 14:03:07.25', CAST(? AS %1))")
                .arg(type)));
    insert.addBindValue(literal);
    QVERIFY_SQL(insert, exec());

    const QByteArray page
        = QJsonDocument(rows(QStringLiteral("form"))).toJson(QJsonDocument::Compact);
    // Compares the whole page byte for byte. The fixed members id and modified come before v
    // because QJsonObject writes its members in name order.
    QCOMPARE(page, "[{\"id\":7,\"modified\":\"2015-12-21 14:03:07.250\",\"v\":" + json + "}]");
}

// A wall-clock time that the process's zone skips in spring exists in a timestamp column all the
// same, and travels as stored.
void TestDbManagerExport::timestampInDaylightSavingGap()
{
    QVERIFY(fixture.exec(
        QStringLiteral("CREATE TABLE gap (id int PRIMARY KEY, modified timestamp(3));"
                       "INSERT INTO gap VALUES (1, '2024-03-31 02:30:00'), (2, '2024-03-31 "
                       "03:30:00.5')")));
    // qgetenv gives a null array when the variable is not set. The distinction decides below
    // whether TZ is removed or written back.
    const QByteArray zone = qgetenv("TZ");
    // On 2024-03-31 clocks in this zone go from 02:00 straight to 03:00. The stored 02:30 is no
    // valid local time there, and a detour over a local QDateTime could change it.
    qputenv("TZ", "Europe/Berlin");
    // tzset makes the C library read TZ again; setting the variable alone need not have an effect.
    tzset();
    const QJsonArray array = rows(QStringLiteral("gap"));
    // The zone is restored before the comparison, because a failing QCOMPARE returns at once and
    // would leave the later tests in the other zone.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
    QCOMPARE(QJsonDocument(array).toJson(QJsonDocument::Compact),
        QByteArray("[{\"id\":1,\"modified\":\"2024-03-31 02:30:00.000\"},"
                   "{\"id\":2,\"modified\":\"2024-03-31 03:30:00.500\"}]"));
}

void TestDbManagerExport::paging()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE pages (id int PRIMARY KEY, modified timestamp);"
        // Later ids carry earlier times, and pairs share a time, so the order is by modified
        // first and by key second.
        "INSERT INTO pages SELECT g, '2016-01-01'::timestamp + ((1200 - g) / 2) * interval '1 "
        "second' FROM generate_series(1, 1200) g;")));

    QList<int> all;
    int pages = 0;
    // The loop has no upper bound of its own and ends at the first page with fewer than 500 rows.
    for (long offset = 0;; offset += 500) {
        const QJsonArray page = rows(QStringLiteral("pages"), QDateTime(), QString(), offset);
        ++pages;
        all += ids(page);
        if (page.size() < 500)
            break;
    }
    // 1,200 rows make pages of 500, 500 and 200.
    QCOMPARE(pages, 3);
    QCOMPARE(all.size(), 1200);
    // With integer division, (1200 - g) / 2 is 0 for ids 1199 and 1200 and 1 for 1197 and 1198.
    // The pairs therefore come in descending order, but inside a pair the smaller id is first.
    QCOMPARE(all.mid(0, 4), QList<int>({1199, 1200, 1197, 1198}));
    // Positions 498 and 499 end the first page with 701 and 702, and the second page goes on with
    // 699 and 700. Nothing is lost or repeated at the seam.
    QCOMPARE(all.mid(498, 4), QList<int>({701, 702, 699, 700}));
    // The total count alone would not notice one row repeated and another missing; the number of
    // distinct ids does.
    QCOMPARE(QSet<int>(all.begin(), all.end()).size(), 1200);
    // An offset just behind the last row is no error and gives an empty array.
    QCOMPARE(rows(QStringLiteral("pages"), QDateTime(), QString(), 1200), QJsonArray());
}

void TestDbManagerExport::sinceBound()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE bound (id int PRIMARY KEY, modified timestamp);"
        "INSERT INTO bound VALUES (1, '2016-01-01 10:00:00.999'), (2, '2016-01-01 10:00:01'),"
        " (3, NULL), (4, '2016-01-01 10:00:02');")));
    const QDateTime since(QDate(2016, 1, 1), QTime(10, 0, 1));
    // The bound is inclusive: row 2 has exactly this time and comes, row 1 is one millisecond
    // earlier and does not. Row 3 has no time, so its comparison is not true and it drops out.
    QCOMPARE(ids(rows(QStringLiteral("bound"), since)), QList<int>({2, 4}));
    // Without a bound row 3 is there again, and last, since PostgreSQL sorts nulls to the end in
    // ascending order.
    QCOMPARE(ids(rows(QStringLiteral("bound"))), QList<int>({1, 2, 4, 3}));
    QCOMPARE(ids(rows(QStringLiteral("bound"), since, QStringLiteral("id > 2"))), QList<int>({4}));
    // The time bound holds for a filter with OR as well.
    QCOMPARE(ids(rows(QStringLiteral("bound"), since, QStringLiteral("id = 1 OR id = 4"))),
        QList<int>({4}));
    // The filter names all rows that have a time, yet a bound one day ahead leaves none of them.
    QCOMPARE(ids(rows(QStringLiteral("bound"), QDateTime::currentDateTime().addDays(1),
                 QStringLiteral("id = 1 OR id = 2 OR id = 4"))),
        QList<int>());
}

// The expected ids refer to the six rows inserted by initTestCase. Where a condition has several
// parts, the data holds a row that would be wrongly kept or dropped if one part were ignored.
void TestDbManagerExport::filters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("equal") << "branch = 3" << QList<int>({3, 4});
    // Rows 2 and 3 are both named 'x'. Their prices are 3.00 and 2.00, so only row 2 is above 2.5.
    QTest::newRow("and") << "name = 'x' AND price > 2.5" << QList<int>({2});
    // White space at the end, here a newline, is not a reason to refuse a filter.
    QTest::newRow("in, trailing newline") << "branch IN (1,2)\n" << QList<int>({1, 2, 5});
    QTest::newRow("is null") << "note IS NULL" << QList<int>({1, 4});
    QTest::newRow("not, or, like")
        << "NOT (branch = 1) OR name LIKE 'a%'" << QList<int>({1, 2, 3, 4, 6});
    // BETWEEN includes both ends, and here both are hit: row 3 costs 2.00 and row 4 costs 2.60.
    QTest::newRow("between decimals") << "price BETWEEN 2 AND 2.6" << QList<int>({3, 4});
    QTest::newRow("not ilike") << "name NOT ILIKE 'X'" << QList<int>({1, 4, 5, 6});
    QTest::newRow("is not null, lower case")
        << "note is not null and branch != 9" << QList<int>({2, 3, 5});
    QTest::newRow("quote in string") << "name = 'it''s'" << QList<int>({6});
    // The first part leaves rows 1, 2 and 5. The second is a double negation that means branch = 1
    // and drops row 2.
    QTest::newRow("not in") << "branch NOT IN (3, 9) AND NOT branch <> 1" << QList<int>({1, 5});
    // PostgreSQL takes the type of a bare quoted literal from the other side of the comparison, so
    // '2' is read as an integer.
    QTest::newRow("string compared with number column") << "branch = '2'" << QList<int>({2});
    QTest::newRow("time string") << "modified >= '2016-01-01 10:00:04'" << QList<int>({5, 6});
    QTest::newRow("nothing matches") << "branch = 3 AND branch = 1" << QList<int>();
    // The number has 20 digits and is too large for bigint. PostgreSQL then reads it as numeric,
    // and the comparison still works.
    QTest::newRow("big number") << "branch < 99999999999999999999"
                                << QList<int>({1, 2, 3, 4, 5, 6});
}

void TestDbManagerExport::filters()
{
    QFETCH(QString, filter);
    QFETCH(QList<int>, expected);
    QCOMPARE(ids(rows(QStringLiteral("items"), QDateTime(), filter)), expected);
}

// These filters go beyond comparisons joined by AND, OR and NOT. Several would be valid SQL, for
// example the function call, the cast and the sum, and are refused all the same.
void TestDbManagerExport::hostileFilterExecutesNothing_data()
{
    QTest::addColumn<QString>("filter");
    QTest::newRow("statement") << "1=1; DROP TABLE items";
    // A filter is placed inside parentheses in the middle of the statement. A line comment would
    // swallow the closing parenthesis and the ORDER BY and LIMIT behind it.
    QTest::newRow("comment") << "branch = 3 -- AND x";
    QTest::newRow("block comment") << "branch = 3 /* x */";
    QTest::newRow("function") << "pg_sleep(5) IS NULL";
    QTest::newRow("subquery") << "branch IN (SELECT 1)";
    QTest::newRow("cast") << "branch::text = '3'";
    QTest::newRow("quoted identifier") << "\"branch\" = 3";
    // An open string would run on into the text that follows the filter.
    QTest::newRow("unterminated string") << "name = 'x";
    QTest::newRow("operator") << "branch + 1 = 4";
    // The parentheses match and the condition is simple; the depth of 40 alone is the reason to
    // refuse it.
    QTest::newRow("too deep") << QString(40, QLatin1Char('(')) + "branch = 1" + QString(40, ')');
    // The text is 5,010 characters long, nearly all of them blanks. The length alone is the
    // reason.
    QTest::newRow("too long") << "branch = 1" + QString(5000, QLatin1Char(' '));
}

void TestDbManagerExport::hostileFilterExecutesNothing()
{
    QFETCH(QString, filter);
    // Creation is on so that an export which got past the filter would leave triggers on the table
    // fresh. Their absence at the end shows that the filter is judged first.
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS fresh (id int PRIMARY KEY, modified timestamp)")));
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Filter rejected: \"[^\"]+\"$")));
    QJsonDocument doc;
    QVERIFY(!PageExport::changedRows(
        db, doc, QStringLiteral("fresh"), QStringLiteral("fresh"), QDateTime(), filter, 0));
    QVERIFY(doc.isNull());
    // Not even the trigger check ran.
    QCOMPARE(fixture
                 .value(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname LIKE "
                                       "'tg_%_fresh'"))
                 .toInt(),
        0);
    QCOMPARE(fixture.value(QStringLiteral("SELECT count(*) FROM items")).toInt(), 6);
}

// Names are written into the SQL text, since identifiers cannot be bound. The accepted form is a
// plain name with at most one schema in front, so quoted identifiers are refused even though
// PostgreSQL knows them.
void TestDbManagerExport::badNames_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("triggerTable");
    QTest::newRow("statement in table") << "items; DROP TABLE items"
                                        << "items";
    QTest::newRow("three parts") << "public.items.x"
                                 << "items";
    QTest::newRow("leading digit") << "1items"
                                   << "items";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("quoted") << "\"items\""
                            << "items";
    QTest::newRow("trailing dot") << "items."
                                  << "items";
    // Here the exported table is fine and only the trigger table is not. With creation on, that
    // alone refuses the export.
    QTest::newRow("bad trigger table") << "items"
                                       << "items(x)";
}

// Both kinds of export have to refuse the same names, and neither may leave anything in the
// document.
void TestDbManagerExport::badNames()
{
    QFETCH(QString, table);
    QFETCH(QString, triggerTable);
    QVERIFY(fixture.configureCreation(true));
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QJsonDocument doc;
    QVERIFY(!PageExport::changedRows(db, doc, table, triggerTable, QDateTime(), QString(), 0));
    QVERIFY(doc.isNull());
    QVERIFY(!PageExport::deletedKeys(db, doc, table, triggerTable, QDateTime(), 0));
    QVERIFY(doc.isNull());
    QCOMPARE(fixture.value(QStringLiteral("SELECT count(*) FROM items")).toInt(), 6);
}

// With creation off the trigger table is not used, so a malformed name there does no harm and all
// six rows come. The last row of badNames_data has the opposite outcome because creation is on.
void TestDbManagerExport::badTriggerTableIgnoredWithoutCreation()
{
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QJsonDocument doc;
    QVERIFY(PageExport::changedRows(
        db, doc, QStringLiteral("items"), QStringLiteral("no such;"), QDateTime(), QString(), 0));
    QCOMPARE(doc.array().size(), 6);
}

void TestDbManagerExport::missingTable()
{
    DbManager off(QString::number(++connectionCount), false, TestConfig::database());
    expectQueryError(
        QStringLiteral("SELECT * FROM nosuch ORDER BY modified,  LIMIT 500 OFFSET 0 "));
    QJsonDocument doc;
    QVERIFY(!PageExport::changedRows(
        off, doc, QStringLiteral("nosuch"), QStringLiteral("nosuch"), QDateTime(), QString(), 0));
    QVERIFY(doc.isNull());

    // With creation on, the refused trigger ends the export before the statement.
    QVERIFY(fixture.configureCreation(true));
    DbManager on(QString::number(++connectionCount), false, TestConfig::database());
    // The announced text shows which call installs the triggers. Here it is matched in full, error
    // included, because the message about the missing table comes from that call and not from the
    // export's SELECT.
    QTest::ignoreMessage(QtCriticalMsg,
        "Error creating trigger:  \"SELECT sync.install_capture('nosuch')\"");
    QTest::ignoreMessage(
        QtCriticalMsg, "Error:  QSqlError(\"\", \"table nosuch does not exist\", \"\")");
    QVERIFY(!PageExport::changedRows(
        on, doc, QStringLiteral("nosuch"), QStringLiteral("nosuch"), QDateTime(), QString(), 0));
    QVERIFY(doc.isNull());
}

void TestDbManagerExport::deletedKeys()
{
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE gone (id bigint PRIMARY KEY, txt text, modified timestamp DEFAULT "
        "localtimestamp);"
        "INSERT INTO gone (id, txt) VALUES (1, 'a'), (2, 'b'), (9007199254740993, 'c');")));
    QCOMPARE(deleted(QStringLiteral("gone")), QJsonArray()); // creates table and trigger
    // One second of slack, so that the records made next are not earlier than the bound.
    const QDateTime beforeDelete = QDateTime::currentDateTime().addSecs(-1);
    // Key 2 is deleted first and gets the lower record id. Records are ordered by time and then by
    // id, so it comes first even if both have the same time.
    QVERIFY(fixture.exec(
        QStringLiteral("DELETE FROM gone WHERE id = 2; DELETE FROM gone WHERE id > 1000")));

    const QJsonArray records = deleted(QStringLiteral("gone"), beforeDelete);
    QCOMPARE(records.size(), 2);
    const QJsonObject first = records.at(0).toObject();
    // keys() lists the members in alphabetical order, whatever the order of the columns.
    QCOMPARE(first.keys(), QStringList({"deleted", "id", "keys", "schema", "table"}));
    QVERIFY(first.value("id").isDouble());
    QCOMPARE(first.value("schema"), QJsonValue("public"));
    QCOMPARE(first.value("table"), QJsonValue("gone"));
    QVERIFY(first.value("deleted").isString());
    QVERIFY(QDateTime::fromString(first.value("deleted").toString(), Qt::ISODate).isValid());
    // The key arrives as a nested object, unlike the json column in valueFormats, which arrives as
    // text.
    QCOMPARE(first.value("keys"), QJsonValue(QJsonObject({{"id", 2}})));
    // A key above 2^53 is text for the same reason as in a row; as a number it would name the row
    // 9007199254740992 instead.
    QCOMPARE(records.at(1).toObject().value("keys"),
        QJsonValue(QJsonObject({{"id", "9007199254740993"}})));

    // A bound in the future gives an empty array and not a failure.
    QCOMPARE(
        deleted(QStringLiteral("gone"), QDateTime::currentDateTime().addSecs(60)), QJsonArray());
    QVERIFY(fixture.configureCreation(false));
    // The trigger stores schema and bare name apart; a qualified name matches both.
    QCOMPARE(deleted(QStringLiteral("public.gone")), records);
    // The record was made for the schema public, so the same bare name in another schema finds
    // nothing.
    QCOMPARE(deleted(QStringLiteral("other.gone")), QJsonArray());
}

void TestDbManagerExport::deletedThenInsertedAgain()
{
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE again (code varchar(10), n bigint, modified timestamp DEFAULT "
        "localtimestamp, PRIMARY KEY (code, n));"
        "INSERT INTO again (code, n) VALUES ('a', 1), ('b', 2), ('c', 9007199254740993);")));
    QCOMPARE(deleted(QStringLiteral("again")), QJsonArray());
    // Replaced rows: deleted and inserted under the same key. Only 'b' is gone for good.
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM again; INSERT INTO again (code, n) VALUES "
                                        "('a', 1), ('c', 9007199254740993)")));
    // The DELETE recorded all three keys. The keys of 'a' and 'c' are in the table again, so their
    // records are held back and only the one for 'b' is exported.
    const QJsonArray records = deleted(QStringLiteral("again"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(
        records.at(0).toObject().value("keys"), QJsonValue(QJsonObject({{"code", "b"}, {"n", 2}})));

    // The other order: inserted again after the first export of its deletion, then gone again.
    QVERIFY(fixture.exec(QStringLiteral("INSERT INTO again (code, n) VALUES ('b', 2)")));
    QCOMPARE(deleted(QStringLiteral("again")), QJsonArray());
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM again WHERE code = 'b'")));
    // The first record of 'b' was only hidden while the key existed, not removed. Now that the key
    // is gone again, the old and the new record are both exported.
    QCOMPARE(deleted(QStringLiteral("again")).size(), 2);
}

// PostgreSQL reads an unquoted Cased name as cased; so do the trigger checks, the primary-key
// lookup and the deleted keys, at every request and not only at the first.
void TestDbManagerExport::namesInAnyLetterCase()
{
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE cased (id int PRIMARY KEY, modified timestamp DEFAULT localtimestamp);"
        "INSERT INTO cased (id) VALUES (1), (2);")));
    // The first request installs the triggers and the second one finds them in place. A look-up
    // that missed them because of the letter case would try to install them again.
    for (int request = 0; request < 2; ++request) {
        QCOMPARE(ids(rows(QStringLiteral("Cased"))), QList<int>({1, 2}));
        QCOMPARE(deleted(QStringLiteral("CASED")), QJsonArray());
    }
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM cased WHERE id = 2")));
    QCOMPARE(deleted(QStringLiteral("Cased")).size(), 1);

    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    const QJsonArray page {QJsonObject {{"id", 3}, {"modified", "2020-01-01 10:00:00.000"}}};
    QVERIFY(RowApplier(db).apply(page, QStringLiteral("CaSeD")));
    // Rows 1 and 3 are left: row 2 was deleted above and row 3 was inserted under the mixed-case
    // name.
    QCOMPARE(fixture.value(QStringLiteral("SELECT count(*) FROM cased")).toInt(), 2);
}

void TestDbManagerExport::deletedKeysNotAnObject()
{
    QVERIFY(fixture.configureCreation(true));
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    // Creates only the table of deletion records, so that the test can write malformed ones into
    // it by hand.
    QVERIFY(SchemaSetup(db).checkCreateDeletedTable());
    QVERIFY(fixture.exec(
        QStringLiteral("INSERT INTO sync.synch_deleted_keys (\"schema\", \"table\", keys) VALUES"
                       " ('public', 'weird', '[1, 2]'), ('public', 'weird', '\"text\"')")));
    // There is no table named weird to put a trigger on, so creation must be off before the
    // export.
    QVERIFY(fixture.configureCreation(false));
    const QJsonArray records = deleted(QStringLiteral("weird"));
    QCOMPARE(records.size(), 2);
    // An array or a string in place of a key becomes an empty object. A reader of the records can
    // thus rely on finding an object and sees that no key is named.
    for (const QJsonValue &record : records)
        QCOMPARE(record.toObject().value("keys"), QJsonValue(QJsonObject()));
}

void TestDbManagerExport::lostConnection()
{
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    // Asks for the server process behind this very connection. The fixture ends that process over
    // its own connection, so db only notices at its next statement.
    QSqlQuery pid(QStringLiteral("SELECT pg_backend_pid()"), db);
    QVERIFY(pid.next());
    QVERIFY(
        fixture.exec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid.value(0).toInt())));
    // Releases the finished query before the export uses the connection.
    pid.finish();
    // The first statement to fail is the look-up of the table's columns.
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^Error executing query:  \"SELECT a.attname, ")));
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^Error:  QSqlError\\(")));
    QJsonDocument doc;
    QVERIFY(!PageExport::changedRows(
        db, doc, QStringLiteral("items"), QStringLiteral("items"), QDateTime(), QString(), 0));
    QVERIFY(doc.isNull());
}

namespace {

// A Qt message handler is a plain function without a user pointer, so the collected messages have
// to live outside the test object.
QStringList capturedMessages;

void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The order follows the numeric values of QtMsgType, in which info comes last, after fatal.
    static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
    capturedMessages << QString::fromLatin1(names[type]) + QLatin1String(": ") + message;
}

} // namespace

// The tables hold 1,300 rows each and so make pages of 500, 500 and 300. In the first, g / 300
// puts rows 300 to 599 at one time, and the first page ends at row 500 in the middle of that run.
// In the last, 130 rows have no time and fall on the final page.
void TestDbManagerExport::continuationPaging_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("sortKey");

    // Page boundaries fall inside runs of rows that share one time.
    QTest::newRow("runs of equal times, integer key")
        << "CREATE TABLE cont_int (id int PRIMARY KEY, modified timestamp);"
           "INSERT INTO cont_int SELECT g, '2016-01-01'::timestamp + (g / 300) * interval '1 "
           "second' FROM generate_series(1, 1300) g"
        << "cont_int" << QStringList {"modified", "id"};
    // The time is the same throughout, so the key alone must carry the position. Branch 0 has 433
    // rows and branch 1 has 434, which puts row 500 inside branch 1 and makes the name decide. The
    // quotes and signs in the names must survive the way through JSON and SQL.
    QTest::newRow("one time, two-column key, text with quotes")
        << "CREATE TABLE cont_two (branch int, name text, modified timestamp(3), "
           "PRIMARY KEY (branch, name));"
           "INSERT INTO cont_two SELECT g % 3, 'it''s \"' || g || '\" & a=b+c%', "
           "'2016-01-01 10:00:00.5' FROM generate_series(1, 1300) g"
        << "cont_two" << QStringList {"modified", "branch", "name"};
    // Exported in milliseconds, stored in microseconds: all 1,300 rows travel with one time.
    QTest::newRow("microsecond times, uuid key")
        << "CREATE TABLE cont_us (id uuid PRIMARY KEY, modified timestamp);"
           "INSERT INTO cont_us SELECT md5(g::text)::uuid, '2016-01-01 10:00:00'::timestamp "
           "+ (g % 7) * interval '1 microsecond' FROM generate_series(1, 1300) g"
        << "cont_us" << QStringList {"modified", "id"};
    // Without a time bound rows without modified come last, after every continuation.
    QTest::newRow("rows without modified")
        << "CREATE TABLE cont_null (id int PRIMARY KEY, modified timestamp);"
           "INSERT INTO cont_null SELECT g, CASE WHEN g % 10 <> 0 THEN '2016-01-01'::timestamp "
           "+ g * interval '1 second' END FROM generate_series(1, 1300) g"
        << "cont_null" << QStringList {"modified", "id"};
}

void TestDbManagerExport::continuationPaging()
{
    QFETCH(QString, setup);
    QFETCH(QString, table);
    QFETCH(QStringList, sortKey);
    QVERIFY(fixture.exec(setup));

    // Paging by offset serves as the reference, since nothing writes to the table in the meantime.
    // The fourth request starts behind the last row and adds nothing.
    QJsonArray byOffset;
    for (long offset = 0; offset < 2000; offset += 500) {
        for (const QJsonValue &row : rows(table, QDateTime(), QString(), offset))
            byOffset.append(row);
    }
    QCOMPARE(byOffset.size(), 1300);
    // With nothing changed in between, continuations give the same rows in the same order.
    QCOMPARE(allPages(table, sortKey, false), byOffset);
}

// Rows deleted or moved to the end while a reader pages shift an offset; a continuation holds.
void TestDbManagerExport::noRowPassedOverWhileWriting()
{
    // GIVEN 1,500 old rows and the triggers in place
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE busy (id int PRIMARY KEY, modified timestamp(3) NOT NULL, note text);"
        "INSERT INTO busy SELECT g, '2016-01-01'::timestamp + g * interval '1 millisecond', 'n' "
        "FROM generate_series(1, 1500) g")));

    // WHEN before every further page 40 of the earliest rows are deleted and 40 updated
    QList<int> updated;
    // The upper end of the ids already handled. Before page two, rows 1 to 40 are deleted and 41
    // to 80 updated; before page three it is 81 to 120 and 121 to 160.
    int next = 0;
    const QJsonArray all = allPages(QStringLiteral("busy"), {"modified", "id"}, false, [&](int) {
        QVERIFY(fixture.exec(QStringLiteral("DELETE FROM busy WHERE id > %1 AND id <= %2;"
                                            "UPDATE busy SET note = 'changed' WHERE id > %2 AND "
                                            "id <= %3")
                                 .arg(next)
                                 .arg(next + 40)
                                 .arg(next + 80)));
        // The UPDATE sets only the note, yet these rows are expected a second time. That works
        // because the trigger gives them a new time, which moves them behind all the old rows.
        for (int id = next + 41; id <= next + 80; ++id)
            updated << id;
        next += 80;
    });

    // THEN every row that was never touched came exactly once, each updated one once more
    QMap<int, int> seen;
    for (int id : ids(all))
        ++seen[id];
    // These rows come after the first page and are never touched. By offset they would be at risk:
    // once 80 rows have left the front, OFFSET 500 would start at id 581 and pass over 501 to 580.
    for (int id = 501; id <= 1500; ++id)
        QCOMPARE(seen.value(id), 1);
    for (int id : qAsConst(updated))
        QCOMPARE(seen.value(id), 2);
    // Changes are made before pages two, three and four, so 120 rows are updated. The fourth page
    // holds just these 120, which makes 1,620 in all.
    QCOMPARE(all.size(), 1500 + updated.size());
}

void TestDbManagerExport::deletedKeysInOneTransaction()
{
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(
        QStringLiteral("CREATE TABLE bulk (id int PRIMARY KEY, modified timestamp);"
                       "INSERT INTO bulk SELECT g, '2016-01-01' FROM generate_series(1, 1200) g")));
    QCOMPARE(deleted(QStringLiteral("bulk")), QJsonArray()); // creates table and trigger
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM bulk")));

    // All 1,200 records share one time: ordered by id as well, no page repeats or skips one,
    // by continuation or by offset alone.
    const QJsonArray byKey = allPages(QStringLiteral("bulk"), {"deleted", "id"}, true);
    QJsonArray byOffset;
    for (long offset = 0; offset < 1500; offset += 500) {
        for (const QJsonValue &record : deleted(QStringLiteral("bulk"), QDateTime(), offset))
            byOffset.append(record);
    }
    QCOMPARE(byKey, byOffset);
    // Collects the deleted ids from the nested key objects. Comparing the two ways of paging would
    // not notice a record that both left out.
    QSet<int> keys;
    for (const QJsonValue &record : byKey)
        keys << record.toObject().value("keys").toObject().value("id").toInt();
    QCOMPARE(keys.size(), 1200);
}

// The last row of a page is gone when the next page is asked for: the millisecond time that
// travelled stands for microseconds, so some rows come again, and none is left out.
void TestDbManagerExport::coarseContinuationRepeatsNeverSkips()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE coarse (id int PRIMARY KEY, modified timestamp);"
        "INSERT INTO coarse SELECT g, '2016-01-01 10:00:00'::timestamp + g * interval '3 "
        "microseconds' FROM generate_series(1, 1000) g")));
    const QStringList sortKey {"modified", "id"};
    // The rows are 3 microseconds apart, so the first page ends with row 500 at 1,500 microseconds
    // after the full second.
    const QJsonArray first = rows(QStringLiteral("coarse"));
    QCOMPARE(ids(first).last(), 500);
    // The export sends the exact time; a peer that knows only milliseconds (rounded as Qt
    // rounds) continues from a coarser one.
    QJsonObject last = first.last().toObject();
    // Half a millisecond is rounded up, so the peer's time of .002 is later than the row it came
    // from. Used as it stands, it would pass over rows 501 to 666, the last of which is at 1,998
    // microseconds.
    QCOMPARE(last.value("modified").toString(), QStringLiteral("2016-01-01 10:00:00.0015"));
    last.insert(QStringLiteral("modified"), QStringLiteral("2016-01-01 10:00:00.002"));
    const QString after = continuation(last, sortKey);

    // The row still there: its stored time is taken, the next page starts right after it.
    QCOMPARE(ids(rows(QStringLiteral("coarse"), QDateTime(), QString(), 500, after)).first(), 501);

    // The row gone: rows of the millisecond before come again, then all the rest.
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM coarse WHERE id = 500")));
    QSet<int> seen;
    QString next = after;
    for (int page = 0; page < 10; ++page) {
        // The offset is 0 on purpose. If the continuation were ignored, the page would start at id
        // 1 and the range check below would fail.
        const QJsonArray rowsOfPage
            = rows(QStringLiteral("coarse"), QDateTime(), QString(), 0, next);
        const QList<int> pageIds = ids(rowsOfPage);
        // Only the first page works with the rounded time. The start must lie before 500, which
        // proves the step back, but not by much: a millisecond holds about 333 rows at 3
        // microseconds each.
        if (page == 0) {
            QVERIFY(pageIds.first() < 500);
            QVERIFY(pageIds.first() >= 500 - 340); // at most a millisecond's worth again
        }
        seen.unite(QSet<int>(pageIds.begin(), pageIds.end()));
        if (rowsOfPage.size() < 500)
            break;
        // From here on the last row is still in the table and its exact time travels, so later
        // pages need no step back.
        next = continuation(rowsOfPage.last().toObject(), sortKey);
    }
    for (int id = 501; id <= 1000; ++id)
        QVERIFY2(seen.contains(id), qPrintable(QString::number(id)));
}

void TestDbManagerExport::refusedContinuation_data()
{
    QTest::addColumn<bool>("deletedKeys");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("reason");

    // A time that casts without trouble, so that in the rows using it the other part of the
    // continuation is the reason for the refusal.
    const QString time = QStringLiteral("\"2016-01-01 10:00:00.000\"");
    // Only the start of a reason is compared. What follows the colon is the parser's or the
    // server's own wording.
    QTest::newRow("not JSON") << false << "{\"modified\": "
                              << "not JSON: ";
    QTest::newRow("an array") << false << "[1, 2]"
                              << "not a JSON object";
    QTest::newRow("an empty object") << false << "{}"
                                     << "an empty object";
    // The reasons contain \" because the log quotes the whole message and escapes the quotes
    // around the member name.
    QTest::newRow("null value") << false << "{\"modified\": null, \"id\": 1}"
                                << "member \\\"modified\\\" is null";
    QTest::newRow("object value") << false << "{\"modified\": " + time + ", \"id\": {\"a\": 1}}"
                                  << "member \\\"id\\\" is not a string, number or boolean";
    QTest::newRow("extra member") << false << "{\"modified\": " + time + ", \"id\": 1, \"x\": 2}"
                                  << "member \\\"x\\\" is not a sort-key column";
    QTest::newRow("missing member") << false << "{\"modified\": " + time + "}"
                                    << "member \\\"id\\\" is missing";
    // Member names are only compared with the names of the sort key. SQL in a name thus ends up in
    // the warning and never in a statement.
    QTest::newRow("member name that is SQL")
        << false
        << "{\"modified\": " + time + ", \"id\": 1, \"id) > (0); DROP TABLE items; --\": 1}"
        << "member \\\"id) > (0); DROP TABLE items; --\\\" is not a sort-key column";
    QTest::newRow("time that does not cast")
        << false << "{\"modified\": \"yesterday noon\", \"id\": 1}"
        << "a value does not fit its column: ";
    // 1e20 is a valid JSON number but beyond the range of the integer column.
    QTest::newRow("number too large for the key")
        << false << "{\"modified\": " + time + ", \"id\": 1e20}"
        << "a value does not fit its column: ";
    // With about 70,000 characters the text is refused for its length, although it also lacks the
    // member id.
    QTest::newRow("too long") << false
                              << "{\"modified\": \"" + QString(70000, QLatin1Char('1')) + "\"}"
                              << "longer than 65536 characters";
    // Deletion records are sorted by deleted and id, so a continuation made for rows does not fit
    // them.
    QTest::newRow("deleted keys: the sort key of rows")
        << true << "{\"modified\": " + time + ", \"id\": 1}"
        << "member \\\"modified\\\" is not a sort-key column";
    QTest::newRow("deleted keys: id that does not cast")
        << true << "{\"deleted\": " + time + ", \"id\": \"one\"}"
        << "a value does not fit its column: ";
}

// A refused continuation costs one warning and runs nothing of the export: no trigger is made,
// no statement fails.
void TestDbManagerExport::refusedContinuation()
{
    QFETCH(bool, deletedKeys);
    QFETCH(QString, after);
    QFETCH(QString, reason);
    QVERIFY(fixture.configureCreation(true));
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS untouched (id int PRIMARY KEY, modified timestamp)")));
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QJsonDocument doc;
    // The list outlives a data row and would otherwise still hold the message of the row before.
    capturedMessages.clear();
    // Messages are collected instead of announced, because the test must also show that there is
    // no further one. ignoreMessage would not report extras.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const bool exported = deletedKeys
        ? PageExport::deletedKeys(db, doc, QStringLiteral("untouched"), QStringLiteral("untouched"),
            QDateTime(), 0, after)
        : PageExport::changedRows(db, doc, QStringLiteral("untouched"), QStringLiteral("untouched"),
            QDateTime(), QString(), 0, after);
    // The old handler comes back before the first check, since a failing check leaves the function
    // at once.
    qInstallMessageHandler(previous);

    QVERIFY(!exported);
    QVERIFY(doc.isNull());
    QCOMPARE(capturedMessages.size(), 1);
    QVERIFY2(capturedMessages.first().startsWith(
                 QStringLiteral("warning: Continuation rejected: \"") + reason),
        qPrintable(capturedMessages.first()));
    // Creation is on and the table exists, so an export that went ahead would have left triggers
    // here.
    QCOMPARE(fixture
                 .value(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname LIKE "
                                       "'tg_%_untouched'"))
                 .toInt(),
        0);
    QCOMPARE(fixture.value(QStringLiteral("SELECT count(*) FROM items")).toInt(), 6);
}

// The values kept and gone are close to each other, often so close that a shortened or rounded key
// would match both. A loss on the way would then delete the wrong row or none.
void TestDbManagerExport::deletedKeyTypes_data()
{
    QTest::addColumn<QString>("columns");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("gone");
    QTest::addColumn<QString>("newKey"); // empty: the row is deleted; else its key changes

    // A character(5) column pads its values with blanks, so the padded key must match 'abc'
    // without touching 'a'.
    QTest::newRow("char(5), 'abc' beside 'a'") << "k character(5)"
                                               << "k"
                                               << "'a'"
                                               << "'abc'" << QString();
    QTest::newRow("text with blanks and quotes") << "k text"
                                                 << "k"
                                                 << "'a'"
                                                 << "' it''s \"q\" & a=b '" << QString();
    QTest::newRow("uuid") << "k uuid"
                          << "k"
                          << "'00000000-0000-0000-0000-000000000001'"
                          << "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'" << QString();
    QTest::newRow("two-column key") << "a int, b varchar(10)"
                                    << "a, b"
                                    << "1, 'x'"
                                    << "1, 'xy'" << QString();
    QTest::newRow("numeric") << "k numeric(10,2)"
                             << "k"
                             << "1.5"
                             << "12.50" << QString();
    // As doubles the two keys are the same number, so the record must carry the larger one as
    // text.
    QTest::newRow("bigint beyond 2^53") << "k bigint"
                                        << "k"
                                        << "9007199254740992"
                                        << "9007199254740993" << QString();
    // Cut to milliseconds, the key of the deleted row would become that of the row to be kept.
    QTest::newRow("timestamp, microseconds beside milliseconds")
        << "k timestamp"
        << "k"
        << "'2020-01-01 10:00:00.123'"
        << "'2020-01-01 10:00:00.123456'" << QString();
    QTest::newRow("timestamp BC") << "k timestamp"
                                  << "k"
                                  << "'2020-01-01'"
                                  << "'0044-03-15 10:00:00 BC'" << QString();
    QTest::newRow("timestamp infinity") << "k timestamp"
                                        << "k"
                                        << "'2020-01-01'"
                                        << "'infinity'" << QString();
    QTest::newRow("timestamp with time zone") << "k timestamptz"
                                              << "k"
                                              << "'2020-01-01 10:00:00+00'"
                                              << "'2020-01-01 10:00:00.5+02'" << QString();
    // PostgreSQL treats NaN as equal to itself, so a row with this key can be found and deleted.
    QTest::newRow("float NaN") << "k double precision"
                               << "k"
                               << "0.5"
                               << "'NaN'" << QString();
    // The key to keep is a zero byte, and the other one starts with the same byte. A key that
    // ended at the zero would hit the wrong row.
    QTest::newRow("bytea") << "k bytea"
                           << "k"
                           << "'\\x00'"
                           << "'\\x00ff5c'" << QString();
    QTest::newRow("re-keyed text") << "k text"
                                   << "k"
                                   << "'a'"
                                   << "'old'"
                                   << "'new'";
    // Only the first column changes, from 1 to 2. The record must still name the full old key 1,
    // 'y'.
    QTest::newRow("re-keyed two-column key") << "a int, b text"
                                             << "a, b"
                                             << "1, 'x'"
                                             << "1, 'y'"
                                             << "2, 'y'";
}

// A deleted or re-keyed row's record reaches the export and deletes exactly that row where it
// is applied.
void TestDbManagerExport::deletedKeyTypes()
{
    QFETCH(QString, columns);
    QFETCH(QString, key);
    QFETCH(QString, kept);
    QFETCH(QString, gone);
    QFETCH(QString, newKey);
    // Gives each data row tables of its own, kt1 with kt1_b, then kt2 with kt2_b, so old records
    // cannot appear in a later row's export.
    static int tables = 0;
    const QString table = QStringLiteral("kt%1").arg(++tables);
    // The second table plays the receiving side. It starts with the same two rows and is not
    // touched until the records are applied.
    const QString local = table + QStringLiteral("_b");
    QVERIFY(fixture.configureCreation(true));
    for (const QString &name : {table, local}) {
        QVERIFY(fixture.exec(QStringLiteral("CREATE TABLE %1 (%2, modified timestamp DEFAULT "
                                            "localtimestamp, note text, PRIMARY KEY (%3));"
                                            "INSERT INTO %1 (%3) VALUES (%4), (%5)")
                                 .arg(name, columns, key, kept, gone)));
    }
    QCOMPARE(rows(table).size(), 2); // creates the triggers
    // An update that keeps the key records nothing.
    QVERIFY(fixture.exec(QStringLiteral("UPDATE %1 SET note = 'n'").arg(table)));
    QCOMPARE(deleted(table), QJsonArray());

    // Comparing with ROW() lets one statement serve keys of one column and of several.
    QVERIFY(fixture.exec(newKey.isEmpty()
            ? QStringLiteral("DELETE FROM %1 WHERE ROW(%2) = ROW(%3)").arg(table, key, gone)
            : QStringLiteral("UPDATE %1 SET (%2) = ROW(%3) WHERE ROW(%2) = ROW(%4)")
                  .arg(table, key, newKey, gone)));
    // A changed key counts as the deletion of the old one, so an UPDATE also leaves exactly one
    // record.
    const QJsonArray records = deleted(table);
    QCOMPARE(records.size(), 1);

    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    QVERIFY(RowApplier(db).apply(records, local));
    const QString count = QStringLiteral("SELECT count(*) FROM %1 WHERE ROW(%2) = ROW(%3)");
    // For the re-keyed text, the receiving table goes from 'a' and 'old' to 'a' alone. The new key
    // is missing there because it would arrive with the changed rows and not with the deletion
    // records.
    QCOMPARE(fixture.value(count.arg(local, key, gone)).toInt(), 0);
    QCOMPARE(fixture.value(count.arg(local, key, kept)).toInt(), 1);
}

// A connection that keeps its page statements prepared (as the server's workers do) answers the
// next page of a table whose columns changed in between, with the new columns.
void TestDbManagerExport::keptStatementFollowsTableChange()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE kept (id int PRIMARY KEY, a text, modified timestamp NOT NULL);"
        "INSERT INTO kept SELECT g, 'a' || g, timestamp '2020-01-01' + g * interval '1 second'"
        " FROM generate_series(1, 3) g")));
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    db.setSchemaCacheTime(60000);
    // Points at row 1, so each page holds rows 2 and 3. The table changes below leave the sort key
    // alone, and the same continuation stays valid throughout.
    const QString after = QStringLiteral("{\"id\":1,\"modified\":\"2020-01-01 00:00:01.000\"}");
    // Uses the one connection for all pages. The helper rows() would open a new one each time, and
    // nothing kept by the connection would be tested.
    auto page = [&db, &after](QJsonArray &rows) {
        QJsonDocument doc;
        const bool ok
            = PageExport::changedRows(db, doc, "kept", "kept", QDateTime(), QString(), 0, after);
        rows = doc.array();
        return ok;
    };
    QJsonArray rows;
    // The second round asks the same again, so it meets whatever the connection kept from the
    // first.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(page(rows));
        QCOMPARE(ids(rows), (QList<int> {2, 3}));
    }
    QVERIFY(fixture.exec(QStringLiteral("ALTER TABLE kept ADD COLUMN b int DEFAULT 7")));
    QVERIFY(page(rows));
    QCOMPARE(ids(rows), (QList<int> {2, 3}));
    // Rows that existed before get the default of a new column, so the 7 proves that the page has
    // the new column and its value.
    QCOMPARE(rows.first().toObject().value("b").toInt(), 7);
    QVERIFY(fixture.exec(QStringLiteral("ALTER TABLE kept DROP COLUMN a")));
    QVERIFY(page(rows));
    // The dropped column must be gone from the object, not be there with null.
    QVERIFY(!rows.first().toObject().contains("a"));
}

// The last row of a full page is shown before the page is written, with the members asked for,
// exactly as the page then holds them; a short page shows none.
void TestDbManagerExport::lastRowSeenBeforeWriting()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "CREATE TABLE shown (id bigint PRIMARY KEY, big bigint, at timestamp(6), modified "
        "timestamp NOT NULL);"
        "INSERT INTO shown SELECT g, g * 4503599627370497, timestamp '2020-01-01' + g * interval "
        "'1.000001 second', timestamp '2020-01-01' + g * interval '1.5 millisecond'"
        " FROM generate_series(1, 700) g")));
    // The members cover values that are easy to change on the way. In row 500, big is
    // 2251799813685248500, far above 2^53, and at has a fraction of 500 microseconds; both travel
    // as text.
    const QStringList members {"id", "modified", "big", "at"};
    // Of 700 rows, offset 0 gives a full page of 500 and offset 500 a short one of 200.
    for (const int offset : {0, 500}) {
        DbManager db(QString::number(++connectionCount), false, TestConfig::database());
        QList<QJsonObject> seen;
        QByteArray json;
        QVERIFY(PageExport::changedRowsJson(db, json, "shown", "shown", QDateTime(), QString(),
            offset, QString(), members, [&seen](const QJsonObject &last) { seen << last; }));
        const QJsonArray page = QJsonDocument::fromJson(json).array();
        QCOMPARE(page.size(), offset == 0 ? 500 : 200);
        if (offset > 0) {
            // A short page has no successor, so nobody needs its last row for a continuation and
            // the callback must not run.
            QCOMPARE(seen.size(), 0);
            continue;
        }
        QCOMPARE(seen.size(), 1);
        const QJsonObject last = page.last().toObject();
        // The callback's object and the parsed page are compared member by member, so a different
        // text form in one of them would show.
        for (const QString &member : members)
            QCOMPARE(seen.first().value(member), last.value(member));
        // The callback's object may hold nothing beyond the members asked for.
        QCOMPARE(seen.first().size(), members.size());
    }
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestDbManagerExport)
#include "tst_dbmanagerexport.moc"
