/*
 * Tests a table's first pull in two settings. In the first, site A serves real tables, B pulls
 * them in bulk, C by pages, and D meets tables that force it back to pages; the tests compare the
 * databases as text and read the sites' logs. In the second, a Client inside the test process
 * pulls bk_canned from a CannedSite whose answers are made here, some of them broken. All tables
 * and rows must exist before the sites start, and the tests on bk_canned clear it and the pass
 * records first.
 */
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include "cannedsite.h"
#include "client/client.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "db/syncbookkeeping.h"
#include "faultsitetable.h"
#include "messagecapture.h"
#include "server/answers.h"
#include "siteconfig.h"
#include "siteprocess.h"
#include "testconfig.h"
#include "testdatabase.h"

// The bulk form of a first pull: through real sites it gives the tables the pages give, row for
// row; a hostile or broken stream fails the pass without a trace in the table or the pass record;
// a server without the bulk form is pulled by pages.
class tst_BulkPull : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void bulkEqualsPages_data();
    void bulkEqualsPages();
    void brokenStream_data();
    void brokenStream();
    void plainPeerGetsPages();
    void fallsBackToPages_data();
    void fallsBackToPages();

private:
    // Runs SQL, which may hold several statements, and logs the database's error on failure, so
    // callers only have to check the result.
    bool run(QSqlDatabase db, const QString &sql);
    static QString dump(QSqlDatabase db, const QString &table, const QString &columns);
    void startSites();
    // The canned server's answers: the ranges (one range, the whole table) and the range's rows.
    static QByteArray offerTaken();
    // Its cursor differs from the one in offerTaken, which lets brokenStream tell which of the two
    // a finished pass reports.
    static QByteArray rangesAnswer();
    static QByteArray copyAnswer(const QByteArray &body);
    // Rows first to last, both included, with tabs between the fields and without the end marker;
    // callers that want a complete range append it themselves.
    static QByteArray linesOf(int first, int last);
    static QByteArray deflated(const QByteArray &block, int repeats);
    // Reads one figure of this process from /proc/self/status, in KiB. The field is given with its
    // colon, as in "VmRSS:".
    static qint64 residentKib(const char *field);
    QString localRows();
    bool recorded();

    QString nameA, nameB, nameC, nameD, nameLocal;
    QSqlDatabase dbA, dbB, dbC, dbD, dbLocal;
    QTemporaryDir dirA, dirB, dirC, dirD, dirLocal;
    // Kept beyond startSites because site D, started later by fallsBackToPages, pulls from the
    // same server.
    quint16 portA = 0;
    SiteProcess *siteA = nullptr;
    SiteProcess *siteB = nullptr;
    SiteProcess *siteC = nullptr;
    // Stays null until the first row of fallsBackToPages needs it.
    SiteProcess *siteD = nullptr;
    DbManager *local = nullptr;
};

namespace {

// Every kind of value that travels as PostgreSQL's text, beside a two-column key, NULLs and a
// column only the pulling sites have, filled by its default.
const char *TypesTable = "CREATE TYPE bk_mood AS ENUM ('sad', 'ok', 'happy');"
                         "CREATE TABLE bk_types (k1 int, k2 text, modified timestamp NOT NULL"
                         " DEFAULT localtimestamp, v_bytea bytea, v_float8 float8, v_real real,"
                         " v_date date, v_ts timestamp, v_tstz timestamptz, v_time time,"
                         " v_timetz timetz, v_numeric numeric, v_bigint bigint, v_text text,"
                         " v_bool boolean, v_jsonb jsonb, v_json json, v_uuid uuid,"
                         " v_interval interval, v_inet inet, v_money money, v_mood bk_mood,"
                         " v_range int4range, v_ints integer[], v_texts text[], v_xml xml,"
                         " PRIMARY KEY (k1, k2))";
// Leaves out local_note, which sites B and C have and A lacks, so that one list can be read at all
// three.
const char *TypesColumns = "k1, k2, modified, v_bytea, v_float8, v_real, v_date, v_ts, v_tstz,"
                           " v_time, v_timetz, v_numeric, v_bigint, v_text, v_bool, v_jsonb,"
                           " v_json, v_uuid, v_interval, v_inet, v_money, v_mood, v_range,"
                           " v_ints, v_texts, v_xml";
// The values are chosen to break a careless conversion. 9007199254740993 is 2^53 + 1, which a
// double cannot hold; 1.50 loses its zero as a plain number; a key of backslash and dot looks like
// the end marker of the copy text. Backslashes pass through two readers: C++ halves them first,
// and the E'' string then turns \t and \n into a real tab and newline.
const char *TypesRows
    = "INSERT INTO bk_types VALUES"
      " (1, 'a', '2024-01-01 00:00:00.123456', '\\x00ff5c', 'NaN', '-0', 'infinity',"
      "  '0044-03-15 10:00:00.5 BC', '2024-01-01 00:00:00.123456+02', '24:00:00', '08:15:00+02',"
      "  '1.50', 9007199254740993, E'tab\\there\\nline \\\\ back', true, '{\"a\": [1, 2.50]}',"
      "  '{\"a\" : 1.50}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '1 year 2 mons "
      "-00:00:00.000001',"
      "  '::1', '12.34', 'happy', '[1,5)', '{1,2}', '{\"a b\",NULL,\"\\\\\\\\\"}', '<a>1</a>'),"
      " (1, 'b', '2024-01-01 00:00:00', NULL, 'Infinity', '3.4028235e+38', '10000-01-01',"
      "  'infinity', '-infinity', '12:34:56.123456', '23:59:59.999999-03:30', 'NaN', -1, '',"
      "  false, 'null', '[]', NULL, NULL, '10.0.0.1/8', '-0.01', NULL, 'empty', '{}', '{}', NULL),"
      " (2, '\\.', '2024-05-01 10:00:00.250', '', '0.30000000000000004', '0.1', '2015-12-21',"
      "  '2024-01-01 00:00:00.123', '2024-01-01 00:00:00.123+00', '00:00:00.5', '12:00:00.5+00',"
      "  '12345678901234567890.0123456789', 7, '\\.', NULL, '\"s\"', NULL, NULL, '1 day', NULL,"
      "  NULL, 'sad', NULL, NULL, NULL, '<b/>')";
// A table of several ranges, with a two-column key.
const int ManyRows = 12000;
const char *ManyTable = "CREATE TABLE bk_many (grp int, n int, modified timestamp(3) NOT NULL,"
                        " label text, note text, PRIMARY KEY (grp, n))";
// Each row gets a modified of its own, one millisecond after the previous one, and even the last
// lies almost two days back. The note is NULL for every third row and empty where g is a multiple
// of 50 but not of 3, as for g = 50, so a mix-up of NULL and the empty string would show.
const char *ManyRows_ = "INSERT INTO bk_many SELECT g % 7, g, localtimestamp(3) - interval '2 days'"
                        " + g * interval '1 ms', 'label ' || g, CASE WHEN g % 3 = 0 THEN NULL"
                        " ELSE repeat('x', g % 50) END FROM generate_series(1, 12000) g";
// Tables that site D cannot take wholly in the bulk form: a range of one holds a row whose
// modified lies far ahead, which the copy straight into the empty table cannot leave out, and a
// trigger of its own keeps set statements from the other.
const char *AheadTable = "CREATE TABLE bk_ahead (id int PRIMARY KEY, modified timestamp(3) NOT"
                         " NULL, label text)";
// Row 4500 of 6000 is the one ahead of time, so the tables at A and D may differ in exactly this
// row.
const char *AheadRows = "INSERT INTO bk_ahead SELECT g, CASE WHEN g = 4500 THEN '2100-01-01'"
                        " ELSE localtimestamp(3) - interval '2 days' END, 'label ' || g"
                        " FROM generate_series(1, 6000) g";
const char *TriggeredTable = "CREATE TABLE bk_trig (id int PRIMARY KEY, modified timestamp(3) NOT"
                             " NULL, label text)";
const char *TriggeredRows = "INSERT INTO bk_trig SELECT g, localtimestamp(3) - interval '2 days',"
                            " 'label ' || g FROM generate_series(1, 100) g";
const char *LocalTable = "CREATE TABLE bk_canned (id int PRIMARY KEY, modified timestamp(3) NOT"
                         " NULL, label text)";

} // namespace

bool tst_BulkPull::run(QSqlDatabase db, const QString &sql)
{
    QString error;
    if (TestDatabase::exec(db, sql, &error))
        return true;
    qWarning().noquote() << error;
    return false;
}

// Turns a table into one string: the row count, a newline, then the rows as text. Sorting by that
// text makes the result independent of how the rows are stored or arrived. The coalesce is needed
// because string_agg gives NULL for no rows, which would make the whole string NULL; an empty
// table gives "0" and a newline. The table may also be a subquery with an alias, as
// fallsBackToPages passes it.
QString tst_BulkPull::dump(QSqlDatabase db, const QString &table, const QString &columns)
{
    return FaultSiteTable::value(db,
        QStringLiteral("SELECT count(*) || E'\\n' || coalesce(string_agg(r::text, E'\\n' ORDER BY"
                       " r::text), '') FROM (SELECT %1 FROM %2) r")
            .arg(columns, table));
}

void tst_BulkPull::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    nameA = TestDatabase::uniqueName(QStringLiteral("bulk_a"));
    nameB = TestDatabase::uniqueName(QStringLiteral("bulk_b"));
    nameC = TestDatabase::uniqueName(QStringLiteral("bulk_c"));
    nameD = TestDatabase::uniqueName(QStringLiteral("bulk_d"));
    nameLocal = TestDatabase::uniqueName(QStringLiteral("bulk_local"));
    for (const QString &name : {nameA, nameB, nameC, nameD, nameLocal})
        QVERIFY2(TestDatabase::create(name, &error), qPrintable(error));
    dbA = TestDatabase::open(QStringLiteral("a"), nameA);
    dbB = TestDatabase::open(QStringLiteral("b"), nameB);
    dbC = TestDatabase::open(QStringLiteral("c"), nameC);
    dbD = TestDatabase::open(QStringLiteral("d"), nameD);
    dbLocal = TestDatabase::open(QStringLiteral("local"), nameLocal);
    // The rows go into A only; D gets the same tables empty, to be filled by its pull.
    for (QSqlDatabase db : {dbA, dbD}) {
        QVERIFY(run(db, AheadTable));
        QVERIFY(run(db, TriggeredTable));
    }
    QVERIFY(run(dbA, AheadRows));
    QVERIFY(run(dbA, TriggeredRows));
    // The trigger returns the row unchanged, so its presence alone matters and the pulled rows can
    // still be compared with A's.
    QVERIFY(run(dbD,
        "CREATE FUNCTION bk_keep() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';"
        "CREATE TRIGGER bk_keep BEFORE INSERT OR UPDATE ON bk_trig FOR EACH ROW"
        " EXECUTE FUNCTION bk_keep()"));
    for (QSqlDatabase db : {dbA, dbB, dbC}) {
        QVERIFY(run(db, TypesTable));
        QVERIFY(run(db, ManyTable));
        QVERIFY(run(db,
            "CREATE TABLE bk_empty (id int PRIMARY KEY, modified timestamp(3) NOT"
            " NULL DEFAULT localtimestamp, v text)"));
        QVERIFY(run(db,
            "CREATE TABLE bk_one (id int PRIMARY KEY, modified timestamp(3) NOT NULL"
            " DEFAULT localtimestamp, v text)"));
    }
    // Added only where rows are pulled into: A never sends this column, so each pulled row must
    // take the default.
    for (QSqlDatabase db : {dbB, dbC})
        QVERIFY(run(db, "ALTER TABLE bk_types ADD COLUMN local_note text NOT NULL DEFAULT 'here'"));
    QVERIFY(run(dbA, TypesRows));
    QVERIFY(run(dbA, ManyRows_));
    QVERIFY(run(dbA, "INSERT INTO bk_one VALUES (1, '2024-01-01 10:00:00', NULL)"));
    QVERIFY(run(dbLocal, LocalTable));
    // Comes after the rows are in place, so that the first pull of B and C finds the full tables.
    startSites();

    SiteConfig::writeFresh(dirLocal.path(), nameLocal, QString());
    // The shared configuration is pointed at the fresh file before DbManager is created from it.
    TestConfig::config().setConfigPath(dirLocal.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    local = new DbManager(QStringLiteral("bulk"), false, TestConfig::database());
    QVERIFY(local->isDBOpen());
    // The tests on bk_canned read and clear sync.sync_table in this database, so it has to exist
    // before they run.
    QVERIFY(SchemaSetup(*local).checkCreateSyncTable());
}

// Site B pulls in the bulk form, site C by pages, both from site A.
void tst_BulkPull::startSites()
{
    QString error;
    const QStringList tables {"bk_types", "bk_many", "bk_empty", "bk_one"};
    // A serves two tables more than B and C pull; they are meant for site D.
    const QStringList served = tables + QStringList {"bk_ahead", "bk_trig"};
    QString pulled;
    for (const QString &table : tables)
        pulled += SiteConfig::table(table, {{"sync_time", "0"}});
    siteA = new SiteProcess(QStringLiteral("site A"), this);
    siteB = new SiteProcess(QStringLiteral("site B"), this);
    siteC = new SiteProcess(QStringLiteral("site C"), this);
    portA = SiteProcess::freePort();
    // A is started first, because the configurations of B and C name its port.
    QVERIFY2(
        siteA->start(TestDatabase::writeConfig(dirA.path(), nameA, TestDatabase::servedXml(served)),
            portA, &error),
        qPrintable(error));
    const QString servers = SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"),
        QStringLiteral("siteA"), QStringLiteral("127.0.0.1"), QString::number(portA), pulled)});
    QVERIFY2(siteB->start(TestDatabase::writeConfig(dirB.path(), nameB, servers),
                 SiteProcess::freePort(), &error),
        qPrintable(error));
    // The only difference between C's configuration and B's is this switch, so a difference in the
    // rows can only come from the form of the pull.
    const QString pagesOnly
        = QStringLiteral("<DataSet name=\"pull\"><DataParam name=\"bulk\" value=\"false\"/>"
                         "</DataSet>")
        + servers;
    QVERIFY2(siteC->start(TestDatabase::writeConfig(dirC.path(), nameC, pagesOnly),
                 SiteProcess::freePort(), &error),
        qPrintable(error));
}

void tst_BulkPull::cleanupTestCase()
{
    // The sites go first: PostgreSQL refuses to drop a database while other sessions are connected
    // to it.
    delete siteA;
    delete siteB;
    delete siteC;
    delete siteD;
    siteA = siteB = siteC = siteD = nullptr;
    delete local;
    local = nullptr;
    // The connection is removed by name only after the DbManager that used it is gone.
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_bulk"));
    // Loops over pointers because the members themselves have to be reset; a copy would leave each
    // member holding its connection when removeDatabase is called.
    for (QSqlDatabase *db : {&dbA, &dbB, &dbC, &dbD, &dbLocal}) {
        db->close();
        *db = QSqlDatabase();
    }
    for (const char *connection : {"a", "b", "c", "d", "local"})
        QSqlDatabase::removeDatabase(connection);
    for (const QString &name : {nameA, nameB, nameC, nameD, nameLocal})
        TestDatabase::drop(name);
}

void tst_BulkPull::bulkEqualsPages_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("columns");
    QTest::addColumn<int>("rows");
    QTest::newRow("every kind of value") << "bk_types" << TypesColumns << 3;
    QTest::newRow("several ranges") << "bk_many"
                                    << "*" << ManyRows;
    QTest::newRow("empty table") << "bk_empty"
                                 << "*" << 0;
    QTest::newRow("one row") << "bk_one"
                             << "*" << 1;
}

// The rows as PostgreSQL's text at both pulling sites, the local column's default included.
void tst_BulkPull::bulkEqualsPages()
{
    QFETCH(QString, table);
    QFETCH(QString, columns);
    QFETCH(int, rows);
    const QString expected = dump(dbA, table, columns);
    // The first line of the dump is the row count. Checking it first makes sure that the sites are
    // not compared with a source that was never filled.
    QCOMPARE(expected.section(QLatin1Char('\n'), 0, 0), QString::number(rows));
    // Site A's rows stay as they are, so one dump serves as the goal while B and C catch up.
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB, table, columns), expected, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbC, table, columns), expected, 60000);
    // Compared with all columns, so local_note counts here although the source has no such column.
    QCOMPARE(dump(dbB, table, QStringLiteral("*")), dump(dbC, table, QStringLiteral("*")));
    // Site B took the first pull of each table with rows as one pass of ranges, not pages.
    if (rows > 0) {
        // Retried, since the rows can be visible in the database before the line about the
        // finished pass has reached the log.
        QTRY_VERIFY_WITH_TIMEOUT(
            siteB->count(QStringLiteral("Pass of %1 from siteA done: %2 rows").arg(table).arg(rows))
                > 0,
            20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            siteC->count(QStringLiteral("Pass of %1 from siteA done: %2 rows").arg(table).arg(rows))
                > 0,
            20000);
    }
    // Its ranges are several, and far fewer than the pages of the page form.
    if (table == QLatin1String("bk_many")) {
        // A single range would be logged as "1 pages", and the page form needs 24 for 12000 rows,
        // that is 500 rows each. Site B must show neither, site C the 24 exactly once.
        QCOMPARE(
            siteB->count(QStringLiteral("bk_many from siteA done: 12000 rows and 0 deleted keys "
                                        "applied, 1 pages")),
            0);
        QCOMPARE(siteB->count(QStringLiteral("applied, 24 pages")), 0);
        QCOMPARE(siteC->count(QStringLiteral("applied, 24 pages")), 1);
    }
    // No range fell back to pages.
    QCOMPARE(siteB->count(QStringLiteral("taken by pages")), 0);
    QCOMPARE(siteB->count(QStringLiteral("pulling by pages")), 0);
    QCOMPARE(siteB->count(QStringLiteral("Warning:")), 0);
    QCOMPARE(siteB->count(QStringLiteral("Critical:")), 0);
}

// The answer of a server with the bulk form to a first pull's first request.
QByteArray tst_BulkPull::offerTaken()
{
    // The body is an empty array, so the answer carries no rows; the X-Sync-Bulk line is what
    // tells the client to go on and ask for ranges.
    return SyncServer_NS::withHeaderLine(CannedSite::jsonAnswer(QJsonArray()),
        "X-Sync-Cursor: 900:900:\r\nX-Sync-Site: canned\r\nX-Sync-Bulk: ranges\r\n");
}

QByteArray tst_BulkPull::rangesAnswer()
{
    return QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: application/json; charset=UTF-8\r\n"
                             "X-Sync-Cursor: 1000:1000:\r\nX-Sync-Site: canned\r\n\r\n"
                             "{\"rows\":1000,\"bounds\":[]}");
}

QByteArray tst_BulkPull::copyAnswer(const QByteArray &body)
{
    // There is no Content-Length, so the body lasts until the connection closes, as HTTP/1.0
    // allows. The column list gives the order of the tab-separated fields that linesOf writes.
    return QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                             "X-Sync-Columns: [\"id\",\"modified\",\"label\"]\r\n\r\n")
        + body;
}

QByteArray tst_BulkPull::linesOf(int first, int last)
{
    QByteArray text;
    for (int i = first; i <= last; ++i)
        text += QByteArray::number(i) + "\t2024-01-01 10:00:00.5\tlabel " + QByteArray::number(i)
            + "\n";
    return text;
}

// qCompress's form of block repeated, built without holding the inflated text.
QByteArray tst_BulkPull::deflated(const QByteArray &block, int repeats)
{
    // The 256 MiB used here fit easily into the 32 bits of the size header, which could not
    // describe 4 GiB or more.
    const quint64 total = quint64(block.size()) * quint64(repeats);
    QByteArray out(4, '\0');
    // qUncompress expects the inflated size in front of the zlib data, highest byte first: a size
    // of 1000 becomes 0, 0, 3, 232.
    out[0] = char((total >> 24) & 0xff);
    out[1] = char((total >> 16) & 0xff);
    out[2] = char((total >> 8) & 0xff);
    out[3] = char(total & 0xff);
    // Zeroed, because deflateInit reads the allocator fields and takes its own functions when they
    // are null.
    z_stream stream {};
    deflateInit(&stream, 1);
    char buffer[64 * 1024];
    for (int i = 0; i < repeats; ++i) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()));
        stream.avail_in = uInt(block.size());
        // Only the last block ends the stream, so repeats has to be at least 1 for the result to
        // be complete.
        const int flush = i == repeats - 1 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that deflate may have more to give, so it is called again.
        // Once room is left over it has consumed the whole block, and the next round may point
        // next_in at the start again.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

qint64 tst_BulkPull::residentKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmRSS:", some blanks and "12345 kB" loses its name and padding, and the
        // part before the next space gives 12345. The result is 0 when the file or the field is
        // missing.
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

QString tst_BulkPull::localRows()
{
    return FaultSiteTable::value(dbLocal, QStringLiteral("SELECT count(*) FROM bk_canned"));
}

// True once the pulling side holds a record for bk_canned, which a failed pass must not leave
// behind.
bool tst_BulkPull::recorded()
{
    return FaultSiteTable::value(dbLocal,
               QStringLiteral("SELECT count(*) FROM sync.sync_table WHERE table_to_sync = "
                              "'bk_canned'"))
        != QLatin1String("0");
}

void tst_BulkPull::brokenStream_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    const QByteArray rows = linesOf(1, 1000);
    // The text is halved before it is compressed, so the compressed data is whole and only the
    // missing end marker can give the break away.
    QTest::newRow("cut in the middle")
        << qCompress(rows.left(rows.size() / 2), 1) << "the range ended before its end marker";
    QByteArray malformed = linesOf(1, 500) + "501\t2024-01-01 10:00:00\n" + linesOf(502, 1000);
    QTest::newRow("malformed line")
        << qCompress(malformed + "\\.\n", 1) << "malformed line 501: 2 fields, not 3";
    // 256 MiB of rows, inflated, against a limit of 4 MiB.
    QTest::newRow("longer than the limit")
        << deflated(linesOf(1, 2000), 256 * 1024 * 1024 / linesOf(1, 2000).size())
        << "Inflated answer larger than the limit of 4194304 bytes";
}

// The range is rolled back, the pass fails with one warning and records nothing, the puller's
// memory stays far below the stream; the next pass, from a mended server, converges.
void tst_BulkPull::brokenStream()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    // The pass record is deleted along with the rows; each data row thus starts with a true first
    // pull, the only kind this test is about.
    QVERIFY(run(dbLocal, "TRUNCATE bk_canned; DELETE FROM sync.sync_table"));
    bool mended = false;
    CannedSite site;
    site.setBulkForm(true);
    // Plays the three steps of a bulk pull: the offer is taken, the ranges are given, then the
    // range's rows are sent. The lambda holds mended by reference, so setting it later changes the
    // answer of the same server.
    site.setResponder([&](const CannedSite::Request &request) {
        if (request.query.queryItemValue(QStringLiteral("bulk")) == QLatin1String("ranges"))
            return offerTaken();
        if (request.path == QLatin1String("/GetTableRanges"))
            return rangesAnswer();
        if (request.path == QLatin1String("/GetTableCopy"))
            return copyAnswer(mended ? qCompress(linesOf(1, 1000) + "\\.\n", 1) : body);
        return CannedSite::jsonAnswer(QJsonArray());
    });
    Client client(nullptr, local, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("canned"));
    // 4 * 1024 * 1024 is the 4194304 that the expected error text of the longest stream names.
    client.setMaxAnswerBytes(4 * 1024 * 1024);
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    // Taken before the pull starts, as the base from which the growth is measured.
    const qint64 before = residentKib("VmRSS:");
    Q_UNUSED(before) // beside AddressSanitizer
    {
        MessageCapture capture;
        client.start(SyncTable(QStringLiteral("bk_canned"), QString(), QString(), 0, QString()));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(failed.first().at(2).toString(), error);
        // One warning exactly: a failure reported at several levels would fill the log with
        // repeats.
        QCOMPARE(capture.lines().filter(QStringLiteral("Warning:")).size(), 1);
        QVERIFY(capture.lines().filter(QStringLiteral("Warning:")).first().contains(error));
    }
    QTRY_COMPARE(localRows(), QStringLiteral("0"));
    QVERIFY(!recorded());
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer keeps freed memory in quarantine
    // VmHWM is the highest resident size so far, so a short peak during the pull shows even when
    // the memory has been given back. The 64 MiB allowed are a quarter of the 256 MiB stream.
    QVERIFY2(residentKib("VmHWM:") - before < 64 * 1024,
        qPrintable(QStringLiteral("%1 KiB more").arg(residentKib("VmHWM:") - before)));
#endif

    mended = true;
    // The same client is used again, so this also shows that a failed pass leaves it able to start
    // another.
    client.start(SyncTable(QStringLiteral("bk_canned"), QString(), QString(), 0, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    // Still the one failure of the first pass; the second has added none.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(localRows(), QStringLiteral("1000"));
    // The cursor from rangesAnswer, not the 900:900: of the offer, is what the finished pass
    // reports.
    QCOMPARE(finished.first().at(3).toString(), QStringLiteral("1000:1000:"));
}

// A server that knows no bulk form does not answer the offer: the first pull goes by pages as
// before, and the bulk form's paths are never asked for.
void tst_BulkPull::plainPeerGetsPages()
{
    QVERIFY(run(dbLocal, "TRUNCATE bk_canned; DELETE FROM sync.sync_table"));
    CannedSite site;
    // The index counts from 0, so the ids run from 1 to 1200, more than one page of 500.
    site.setResponder(CannedSite::pagedRows(1200, [](int i) {
        return QJsonObject {{"id", i + 1}, {"modified", "2024-01-01 10:00:00.000"},
            {"label", QStringLiteral("label %1").arg(i + 1)}};
    }));
    Client client(nullptr, local, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("plain"));
    QSignalSpy finished(&client, &Client::replayFinished);
    MessageCapture capture;
    client.start(SyncTable(QStringLiteral("bk_canned"), QString(), QString(), 0, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(localRows(), QStringLiteral("1200"));
    QCOMPARE(capture.lines().filter(QStringLiteral("Warning:")).size(), 0);
    QCOMPARE(site.bulkRequestCount(), 0);
    QCOMPARE(site.requests().first().path, QStringLiteral("/GetTableData"));
    // The client did make the offer in its first request; it is the server's silence about it that
    // leads to the pages.
    QCOMPARE(site.requests().first().query.queryItemValue(QStringLiteral("bulk")),
        QStringLiteral("ranges"));
}

void tst_BulkPull::fallsBackToPages_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("line");
    // The log line names a key the range starts after, so the range is not the first one, and the
    // rows before it can still come in bulk. The text is cut inside that key, whose value depends
    // on how the ranges are divided.
    QTest::newRow("a range with a row ahead of time") << "bk_ahead"
                                                      << "modified < '2100-01-01'"
                                                      << "Range of bk_ahead after {\"id\":\"";
    QTest::newRow("a table that takes no set statements")
        << "bk_trig"
        << "true"
        << "Pulling bk_trig by pages: the table takes no set statements";
}

// Site D takes what it can in bulk and the rest by pages, with their own log lines: the other
// rows of the range arrive by pages under the range's key filter, and the row ahead of time is
// left out as the pages leave it out.
void tst_BulkPull::fallsBackToPages()
{
    QFETCH(QString, table);
    QFETCH(QString, condition);
    QFETCH(QString, line);
    // Both data rows share one site D, started by whichever runs first and pulling both tables
    // from then on.
    if (!siteD) {
        QString error;
        siteD = new SiteProcess(QStringLiteral("site D"), this);
        QString pulled;
        for (const char *name : {"bk_ahead", "bk_trig"})
            pulled += SiteConfig::table(QLatin1String(name), {{"sync_time", "0"}});
        const QString servers = SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"),
            QStringLiteral("siteA"), QStringLiteral("127.0.0.1"), QString::number(portA), pulled)});
        QVERIFY2(siteD->start(TestDatabase::writeConfig(dirD.path(), nameD, servers),
                     SiteProcess::freePort(), &error),
            qPrintable(error));
    }
    const QString columns = QStringLiteral("*");
    // The condition is applied at the source. For bk_ahead it leaves 5999 of the 6000 rows, for
    // bk_trig "true" keeps all 100.
    const QString expected
        = dump(dbA, QStringLiteral("(SELECT * FROM %1 WHERE %2) s").arg(table, condition), columns);
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbD, table, columns), expected, 30000);
    // Exactly one such line: one range, or the one table, falls back once and is not tried in bulk
    // again and again.
    QTRY_VERIFY_WITH_TIMEOUT(siteD->count(line) == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        siteD->count(QStringLiteral("Pass of %1 from siteA done").arg(table)) > 0, 20000);
}

QTEST_GUILESS_MAIN(tst_BulkPull)
#include "tst_bulkpull.moc"
