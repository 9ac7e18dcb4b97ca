/*
 * Holds the JSON page writer to the bytes that QJsonDocument gives in its indented form, and to
 * giving no output where it does not take a value. The synthetic tests run one set of names and
 * rows through written and byQt and compare the results. The export tests use a real database,
 * which initTestCase sets up and cleanupTestCase tears down: exported fetches a page, once through
 * the writer and once as a document. The last test feeds pages to the server's binary-form check
 * and reads from captured messages whether it complained.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <limits>

#include "db/dbmanager.h"
#include "db/pagejsonwriter.h"
#include "db/tableexport.h"
#include "dbtestfixture.h"
#include "messagecapture.h"
#include "server/worker.h"
#include "testconfig.h"

using Row = QVector<QJsonValue>;
using Rows = QVector<Row>;
// Test columns of this type pass through QVariant, so Qt's meta-type system has to know it for
// addColumn and QFETCH to work. A page is a list of rows, and a row holds its values by column
// index.
Q_DECLARE_METATYPE(Rows)

// The page writer against Qt's own serialisation: synthetic pages of every kind of value and
// name, real exported pages, and the binary-form check of the pages the server sends.
class tst_PageJsonWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void sameBytesAsQt_data();
    void sameBytesAsQt();
    void randomValuesAsQt();
    void variantsAsFromVariant_data();
    void variantsAsFromVariant();
    void refusesWhatItCannotWrite_data();
    void refusesWhatItCannotWrite();
    void exportedPagesAsDocument_data();
    void exportedPagesAsDocument();
    void binaryFormCheck_data();
    void binaryFormCheck();

private:
    static QByteArray written(const QStringList &names, const Rows &rows);
    static QByteArray byQt(const QStringList &names, const Rows &rows);
    static QString text(std::initializer_list<ushort> units);
    QByteArray exported(const QString &table, TableExport::Serialisation serialisation,
        const QString &after = QString());

    DbTestFixture fixture;
    // Numbers the connections, so that each export opens one under a name of its own.
    int connectionCount = 0;
};

// Builds a page with the writer's calls in their order: beginRow, one addValue per column, endRow,
// and take at the end. The columns are visited in memberOrder, since Qt writes an object's members
// sorted by name: with names b and a, column 1 has to come before column 0. Values are still
// addressed by column, not by place in the output.
QByteArray tst_PageJsonWriter::written(const QStringList &names, const Rows &rows)
{
    PageJsonWriter writer(names.toVector());
    for (const Row &row : rows) {
        writer.beginRow();
        for (int column : writer.memberOrder())
            writer.addValue(column, row.at(column));
        writer.endRow();
    }
    return writer.take();
}

QByteArray tst_PageJsonWriter::byQt(const QStringList &names, const Rows &rows)
{
    QJsonArray array;
    for (const Row &row : rows) {
        QJsonObject object;
        // Inserting an undefined value into a QJsonObject removes the key, so such a member is
        // missing from the expected bytes instead of being null.
        for (int i = 0; i < names.size(); ++i)
            object.insert(names.at(i), row.at(i));
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

// Builds a string from raw UTF-16 code units, which allows the lone halves of surrogate pairs that
// valid UTF-8 text cannot give.
QString tst_PageJsonWriter::text(std::initializer_list<ushort> units)
{
    QString result;
    for (ushort unit : units)
        result += QChar(unit);
    return result;
}

void tst_PageJsonWriter::initTestCase()
{
    QString error;
    // When initTestCase fails, Qt Test runs none of the test slots, not even those that need no
    // database.
    if (!fixture.setUp(QStringLiteral("pagewriter"), &error))
        QFAIL(qPrintable(error));
    QVERIFY(fixture.configureCreation(false));
}

void tst_PageJsonWriter::cleanupTestCase()
{
    fixture.tearDown();
}

void tst_PageJsonWriter::sameBytesAsQt_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<Rows>("rows");

    QString ascii;
    for (ushort unit = 0; unit < 0x80; ++unit)
        ascii += QChar(unit);
    const QJsonValue undefined(QJsonValue::Undefined);
    const QJsonValue null(QJsonValue::Null);
    const double twoTo53 = 9007199254740992.0;
    const double twoTo64 = 18446744073709551616.0;

    QTest::newRow("empty page") << QStringList {"a"} << Rows();
    QTest::newRow("rows without members") << QStringList() << Rows {{}, {}};
    // In the second row a is left out and b is written, so the comma before a member has to depend
    // on what was written and not on the column's place.
    QTest::newRow("every member undefined")
        << QStringList {"a", "b"} << Rows {{undefined, undefined}, {undefined, 1}};
    // The values sit on the edges of the encoding: 0x7ff and 0x800 lie between two and three bytes
    // of UTF-8, and surrogates appear alone, swapped and before a valid pair. The long strings
    // grow when written: 5000 characters of code 1 take six bytes each as escapes, 30000 in all,
    // so room reckoned by length alone would not do.
    QTest::newRow("strings") << QStringList {"v"}
                             << Rows {{ascii}, {""}, {QString()}, {"\"quoted\" \\ back\\slash"},
                                    {text({0x7f})}, {QString::fromUtf8("é ü ß € 日本")},
                                    {text({0x7ff, 0x800, 0xfffd, 0xfffe, 0xffff})},
                                    {text({0xfdd0, 0x00a0, 0x2028, 0x2029, 0xfeff})},
                                    {QString::fromUcs4(U"😀 \U0010FFFF \U00010000")},
                                    {text({0xd83d})}, {text({0xd83d, 'x'})}, {text({0xde00})},
                                    {text({0xde00, 0xd83d})}, {text({'a', 0xd83d, 0xd83d, 0xde00})},
                                    {QString(5000, QChar(1))}, {QString(3000, QChar(0xd800))},
                                    {QString(4000, QChar(0x20ac))
                                        + QString(4000, QLatin1Char('a'))}};
    // JSON has no form for NaN and infinity, and Qt writes null for them. The other values lie
    // where the notation or the type can change: around 2^53 and 2^64, at the limits of qint64, at
    // powers of ten, and at the smallest and largest doubles.
    QTest::newRow("numbers")
        << QStringList {"n"}
        << Rows {{0.0}, {-0.0}, {1.0}, {-1.0}, {42}, {qint64(-2147483648LL)}, {twoTo53},
               {twoTo53 + 2}, {-twoTo53}, {-twoTo53 - 2}, {qint64(9007199254740993LL)},
               {std::numeric_limits<qint64>::max()}, {std::numeric_limits<qint64>::min()}, {1e15},
               {1e16}, {1e17}, {1e19}, {2e19}, {3e19}, {twoTo64}, {std::nextafter(twoTo64, 0.0)},
               {std::nextafter(twoTo64, 1e300)}, {-twoTo64}, {1e20}, {1e21}, {1e22}, {0.5}, {-2.5},
               {0.1 + 0.2}, {1.0 / 3}, {1e-7}, {1e-6}, {0.0001}, {123456789012.5}, {5e-324},
               {2.2250738585072014e-308}, {1.7976931348623157e308}, {-1.7976931348623157e308},
               {std::numeric_limits<double>::quiet_NaN()},
               {std::numeric_limits<double>::infinity()},
               {-std::numeric_limits<double>::infinity()}};
    QTest::newRow("literals") << QStringList {"t", "f", "n"}
                              << Rows {{true, false, null}, {null, undefined, true}};
    // Names sort by code unit and not by language or number: A comes before _, _ before a, and 10
    // before 9. The first row gives each column its own place as its value, 1 for b and 2 for a,
    // so a value written under the wrong name shows.
    QTest::newRow("names needing order and escapes")
        << QStringList {"b", "a", "A", "_", QString::fromUtf8("é"), "B", "ab", "aB", "Ab", "",
               "a\"b", "a\\b", "\n", text({0x1f}), text({0x7f}), QString::fromUcs4(U"😀"),
               text({0xd800}), "10", "9", "a b"}
        << Rows {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
               {"x", undefined, null, true, "y", 0.5, undefined, "z", 1e21, "", false, null, 1, 2,
                   3, 4, 5, 6, 7, undefined}};
}

void tst_PageJsonWriter::sameBytesAsQt()
{
    QFETCH(QStringList, names);
    QFETCH(Rows, rows);
    QCOMPARE(written(names, rows), byQt(names, rows));
}

// Many random values of each kind, in pages of many rows, from one fixed seed: strings of code
// units weighted towards those that need care, and doubles of every magnitude.
void tst_PageJsonWriter::randomValuesAsQt()
{
    QRandomGenerator random(20261222);
    const ushort special[] = {0, 0x1f, '"', '\\', 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xd800, 0xdbff,
        0xdc00, 0xdfff, 0xe000, 0xfffe, 0xffff};
    Rows strings;
    for (int row = 0; row < 2000; ++row) {
        QString value;
        const int length = int(random.bounded(12));
        for (int i = 0; i < length; ++i) {
            // A quarter of the units come from the special list, a quarter are ASCII and half are
            // drawn from all 16-bit values. The division by 2 turns the list's size in bytes into
            // its count of 16 entries.
            const int pick = int(random.bounded(4));
            value += QChar(pick == 0 ? special[random.bounded(int(sizeof special / 2))]
                    : pick == 1      ? ushort(random.bounded(0x80))
                                     : ushort(random.bounded(0x10000)));
        }
        strings << Row {value, QString(value).prepend(QLatin1String("k"))};
    }
    QCOMPARE(written({"s", "t"}, strings), byQt({"s", "t"}, strings));

    Rows numbers;
    for (int row = 0; row < 20000; ++row) {
        const double sign = random.bounded(2) ? 1 : -1;
        // Shifting 64 random bits right by 11 leaves 53, which a double holds exactly. With
        // exponents from -90 to 49 the numbers reach from tiny fractions to about 5e30.
        const double mantissa = double(random.generate64() >> 11);
        const int exponent = int(random.bounded(140)) - 90;
        const double number = sign * std::ldexp(mantissa, exponent);
        quint64 bits = random.generate64();
        double anyBits = 0;
        // Copying raw bits lets NaN, infinities and the tiniest values turn up as well, which the
        // computed number cannot give.
        memcpy(&anyBits, &bits, sizeof anyBits);
        // The truncated value covers whole numbers, and negative zero where a negative number was
        // smaller than 1 in size.
        numbers << Row {number, std::trunc(number), anyBits};
    }
    QCOMPARE(written({"x", "i", "r"}, numbers), byQt({"x", "i", "r"}, numbers));
}

// Qt's own conversion, QJsonValue::fromVariant, sets what is expected for each type, so the rows
// need no result column. Some values are ones that a conversion to double alters: 9007199254740993
// lies beyond its exact range, and 0.1f widens to 0.10000000149011612.
void tst_PageJsonWriter::variantsAsFromVariant_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("invalid") << QVariant();
    QTest::newRow("nullptr") << QVariant::fromValue(nullptr);
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("int") << QVariant(std::numeric_limits<int>::min());
    QTest::newRow("uint") << QVariant(std::numeric_limits<uint>::max());
    QTest::newRow("longlong beyond 2^53") << QVariant(qlonglong(9007199254740993LL));
    QTest::newRow("longlong min") << QVariant(std::numeric_limits<qlonglong>::min());
    QTest::newRow("ulonglong max") << QVariant(std::numeric_limits<qulonglong>::max());
    QTest::newRow("float") << QVariant(0.1f);
    QTest::newRow("double") << QVariant(0.30000000000000004);
    QTest::newRow("double NaN") << QVariant(std::numeric_limits<double>::quiet_NaN());
    QTest::newRow("null string") << QVariant(QString());
    QTest::newRow("string") << QVariant(QString::fromUtf8("a\tb é"));
}

void tst_PageJsonWriter::variantsAsFromVariant()
{
    QFETCH(QVariant, value);
    PageJsonWriter writer({"v"});
    writer.beginRow();
    writer.addVariant(0, value);
    writer.endRow();
    QVERIFY(!writer.failed());
    QCOMPARE(writer.take(),
        QJsonDocument(QJsonArray {QJsonObject {{"v", QJsonValue::fromVariant(value)}}})
            .toJson(QJsonDocument::Indented));
}

void tst_PageJsonWriter::refusesWhatItCannotWrite_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QVariant>("variant");

    // A value the writer takes, so in the rows that use it the refusal must come from the repeated
    // name or from the variant. An invalid variant means that none is added.
    const QJsonValue plain(1);
    QTest::newRow("object") << QStringList {"v"} << QJsonValue(QJsonObject {{"a", 1}})
                            << QVariant();
    QTest::newRow("array") << QStringList {"v"} << QJsonValue(QJsonArray {1}) << QVariant();
    QTest::newRow("name twice") << QStringList {"v", "v"} << plain << QVariant();
    QTest::newRow("byte array") << QStringList {"v"} << plain << QVariant(QByteArray("a"));
    QTest::newRow("date") << QStringList {"v"} << plain << QVariant(QDate(2020, 1, 2));
    QTest::newRow("map") << QStringList {"v"} << plain << QVariant(QVariantMap {{"a", 1}});
    QTest::newRow("list") << QStringList {"v"} << plain << QVariant(QVariantList {1});
}

void tst_PageJsonWriter::refusesWhatItCannotWrite()
{
    QFETCH(QStringList, names);
    QFETCH(QJsonValue, value);
    QFETCH(QVariant, variant);
    PageJsonWriter writer(names.toVector());
    for (int row = 0; row < 2; ++row) {
        writer.beginRow();
        for (int column : writer.memberOrder()) {
            writer.addValue(column, value);
            if (variant.isValid())
                writer.addVariant(column, variant);
        }
        writer.endRow();
    }
    QVERIFY(writer.failed());
    // A refused page gives no bytes at all, which sets it apart from a page without rows, where Qt
    // still writes the brackets.
    QVERIFY(writer.take().isEmpty());
}

// Exports one page over a connection of its own. With an empty after it is the first page;
// otherwise the page continues behind the row that after names by modified time and id.
QByteArray tst_PageJsonWriter::exported(
    const QString &table, TableExport::Serialisation serialisation, const QString &after)
{
    DbManager db(QString::number(++connectionCount), false, TestConfig::database());
    if (!db.openDB(false)) {
        // QFAIL contains a plain return and does not fit a function with a result, so qFail
        // records the failure and the function returns by itself.
        QTest::qFail("no connection", __FILE__, __LINE__);
        return QByteArray();
    }
    QByteArray json;
    if (!TableExport(db, serialisation)
             .changedRows(json, table, table, QDateTime(), QString(), 0, after))
        QTest::qFail("export failed", __FILE__, __LINE__);
    return json;
}

void tst_PageJsonWriter::exportedPagesAsDocument_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("after"); // a continuation, for a page further in
    QTest::newRow("first page") << "wide" << QString();
    // Row 500 was modified 500 seconds after 10:00:00, at 10:08:20, so the rows left to send are
    // 501 to 700.
    QTest::newRow("second page") << "wide"
                                 << QStringLiteral(
                                        R"({"modified":"2016-01-01 10:08:20.000","id":500})");
    // The driver reads a domain as its base type, a date as a QDate that the writer does not
    // take: from the first such value on, the page is built as a document.
    QTest::newRow("values the writer does not take") << "domains" << QString();
    QTest::newRow("empty page") << "wide"
                                << QStringLiteral(
                                       R"({"modified":"2017-01-01 00:00:00.000","id":0})");
}

// Pages of a table of many column types and awkward values and names, as the server builds them
// and as QJsonDocument would have.
void tst_PageJsonWriter::exportedPagesAsDocument()
{
    QFETCH(QString, table);
    QFETCH(QString, after);
    // The tables are made once for all data rows, since a second CREATE TABLE would fail; the flag
    // is set after the statements have succeeded. In domains the first date comes in row 3, the
    // first time in row 4 and the first bytes in row 5, so two rows have gone through the writer
    // when it meets a value it does not take.
    static bool created = false;
    if (!created) {
        // GIVEN a table whose names sort differently by case and accent, and values of every
        // form the export sends
        QVERIFY(fixture.exec(QStringLiteral(
            "CREATE TABLE wide (id int PRIMARY KEY, modified timestamp(3), \"B\" text, "
            "a text, \"é\" text, \"_x\" boolean, \"a b\" smallint, big bigint, num numeric, "
            "num4 numeric(14,4), f8 float8, f4 real, bin bytea, doc json, docb jsonb, day date, "
            "at time, attz timetz, ts timestamp, tstz timestamptz, span interval, ints int[], "
            "u uuid, nothing text);"
            "INSERT INTO wide SELECT g, '2016-01-01 10:00:00'::timestamp + g * interval '1 "
            "second', 'ctl ' || chr(1 + g % 31) || ' \"q\" \\ ' || repeat('é€😀', g % 4), "
            "'', chr(127) || g, g % 2 = 0, g % 100, "
            "CASE g % 3 WHEN 0 THEN 9007199254740993 + g WHEN 1 THEN -g ELSE 9007199254740992 "
            "END, (g * 7919 % 1000000) / 100.0, round(g / 7.0, 4), "
            "CASE g % 4 WHEN 0 THEN 'NaN' WHEN 1 THEN '-0' ELSE 1.0 / g * 10 ^ (g % 40 - 20) "
            "END, g / 3.0, decode('00ff5c' || lpad(to_hex(g), 8, '0'), 'hex'), "
            "json_build_object('k', g, 's', 'x\ny'), jsonb_build_object('g', g), "
            "DATE '2016-01-01' + g, TIME '10:00:00.123456' + g * interval '1 ms', "
            "'12:00:00+05:30', TIMESTAMP '2016-01-01 10:00:00.25' + g * interval '1 day', "
            "TIMESTAMPTZ '2016-01-01 10:00:00+00' + g * interval '1 hour', "
            "g * interval '1 minute', ARRAY[g, -g], md5(g::text)::uuid, "
            "CASE WHEN g % 5 = 0 THEN NULL ELSE 'n' END FROM generate_series(1, 700) g;"
            "INSERT INTO wide (id, modified) VALUES (0, '2016-01-01 09:00:00');"
            "CREATE DOMAIN day_domain AS date; CREATE DOMAIN time_domain AS time;"
            "CREATE DOMAIN bytes_domain AS bytea;"
            "CREATE TABLE domains (id int PRIMARY KEY, modified timestamp(3), v text, "
            "d day_domain, t time_domain, b bytes_domain);"
            "INSERT INTO domains SELECT g, '2016-01-01'::timestamp + g * interval '1 second', "
            "'v' || g, CASE WHEN g > 2 THEN DATE '2016-01-01' + g END, "
            "CASE WHEN g > 3 THEN TIME '10:00:00.5' END, CASE WHEN g > 4 THEN '\\x00ff'::bytea "
            "END FROM generate_series(1, 6) g")));
        created = true;
    }
    // WHEN the page is written and, apart, built as a document
    const QByteArray written = exported(table, TableExport::Serialisation::Writer, after);
    const QByteArray document = exported(table, TableExport::Serialisation::Document, after);
    // THEN the bytes are the same, and they are what Qt writes for what they read as
    QVERIFY(!written.isEmpty());
    // Two failed exports could also be equal, which is why the check for an empty result comes
    // first.
    QCOMPARE(written, document);
    QCOMPARE(QJsonDocument::fromJson(written).toJson(QJsonDocument::Indented), written);
}

void tst_PageJsonWriter::binaryFormCheck_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("logs");

    const int bound = SyncServerWorker::BinaryFormSafeBytes;
    const QByteArray rows
        = QJsonDocument(QJsonArray {QJsonObject {{"v", "a"}}}).toJson(QJsonDocument::Indented);
    QTest::newRow("failed export") << QByteArray() << true;
    QTest::newRow("page") << rows << false;
    // Below the bound nothing is looked at; above it the page is read and converted.
    QTest::newRow("not JSON, small") << QByteArray(1000, 'x') << false;
    // Has exactly as many bytes as the bound, which is already enough for the page to be read.
    QTest::newRow("not JSON, above the bound") << QByteArray(bound, 'x') << true;

    const QByteArray row = "    {\n        \"n\": 1.5,\n        \"t\": true,\n        \"v\": \""
        + QByteArray(20000, 'a') + "\"\n    }";
    QByteArray big = "[\n" + row;
    // Rows of about 20000 bytes are added until the size reaches the bound, so this page is read
    // and converted too, and as valid JSON that fits it must not be logged.
    while (big.size() < bound)
        big += ",\n" + row;
    QTest::newRow("above the bound, fits") << QByteArray(big + "\n]\n") << false;
}

// The check logs when the page cannot pass through Qt's binary form whole, whatever the way.
void tst_PageJsonWriter::binaryFormCheck()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, logs);
    MessageCapture capture;
    SyncServerWorker::checkBinaryForm(json);
    // Looks for a captured line that starts with this warning, followed by a blank or nothing;
    // other messages do not count.
    const bool logged = !capture.lines()
                             .filter(QRegularExpression(
                                 QStringLiteral("^Warning: problem with binary data !!!( |$)")))
                             .isEmpty();
    QCOMPARE(logged, logs);
}

QTEST_GUILESS_MAIN(tst_PageJsonWriter)
#include "tst_pagejsonwriter.moc"
