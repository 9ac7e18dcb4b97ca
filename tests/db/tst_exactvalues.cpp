/*
 * Sends awkward values through replication and compares their text at the ends. kinds() drives
 * everything: each entry gives a table in all three databases and a row in both tests. In the
 * first test two service processes run, A serving its filled tables and B pulling into empty ones,
 * and the test polls until B's dump equals A's. In the second a Client in this process pulls from
 * a CannedSite into database C. Databases and processes are shared by all rows, but each row works
 * on its own table.
 */
#include <QJsonArray>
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
#include "faultsitetable.h"
#include "siteconfig.h"
#include "siteprocess.h"
#include "testconfig.h"
#include "testdatabase.h"

// Values of every common kind, and those that no JSON number or date-time format holds, through
// two real sites and from a plain peer, compared as PostgreSQL's own text at both ends.
class tst_ExactValues : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void throughTwoSites_data();
    void throughTwoSites();
    void plainPeerStrings_data();
    void plainPeerStrings();

private:
    // One type under test. Each value is written as text and cast to the type by PostgreSQL. The
    // tag goes into the table name unquoted, so it has to be a plain lower-case word: int_array
    // for integer[].
    struct Kind
    {
        QString tag;
        QString type;
        bool keyed; // the values are the table's primary key as well
        // For a keyed kind no two may be equal by the type's own comparison: numeric 1.5 beside
        // 1.50 would break the primary key.
        QStringList values;
        // Only v takes it, not the key, so it may repeat one of the values and be the same in
        // every row.
        QString updated; // the value every row is updated to
    };
    static QList<Kind> kinds();
    static void addKindRows();
    static Kind kind(const QString &tag);
    static QString tableName(const Kind &kind) { return QStringLiteral("ev_") + kind.tag; }

    bool run(QSqlDatabase db, const QString &sql);
    bool createTables(QSqlDatabase db);
    bool fill(QSqlDatabase db, const Kind &kind);
    // Row count and every row as text, in the order of n.
    static QString dump(QSqlDatabase db, const QString &table);
    // PostgreSQL's text of each value, as a plain peer would send it.
    QStringList texts(const Kind &kind);

    QString nameA, nameB, nameC;
    QSqlDatabase dbA, dbB, dbC;
    QTemporaryDir dirA, dirB, dirC;
    // The processes work on databases A and B; database C has none and is written through local.
    SiteProcess *siteA = nullptr;
    SiteProcess *siteB = nullptr;
    DbManager *local = nullptr;
};

// Built anew on each call and read by createTables(), initTestCase() and addKindRows(), so a new
// entry needs no other change unless its type must first be created, as mood and pair are.
QList<tst_ExactValues::Kind> tst_ExactValues::kinds()
{
    return {
        // Kinds whose values the driver's typed form would alter.
        {"bytea", "bytea", true, {"", "\\x00ff", "\\xff", "\\x610062", "\\x5c", "\\x5c6e27"},
            "\\x5c78"},
        {"float8", "float8", true,
            {"NaN", "Infinity", "-Infinity", "-0", "0.30000000000000004", "1e-300"}, "NaN"},
        {"real", "real", true, {"NaN", "Infinity", "-Infinity", "-0", "0.1", "3.4028235e+38"},
            "-Infinity"},
        {"date", "date", true,
            {"infinity", "-infinity", "10000-01-01", "0044-03-15 BC", "2015-12-21"},
            "0001-01-01 BC"},
        // A key with microseconds beside its millisecond neighbour; infinity into NOT NULL.
        {"timestamp", "timestamp", true,
            {"infinity", "-infinity", "10000-01-01 00:00:00", "0044-03-15 10:00:00.5 BC",
                "2024-01-01 00:00:00.123456", "2024-01-01 00:00:00.123", "2024-01-01 00:00:00"},
            "2024-01-01 00:00:00.000001"},
        {"timestamptz", "timestamptz", true,
            {"infinity", "-infinity", "10000-01-01 00:00:00+00", "0044-03-15 10:00:00+00 BC",
                "2024-01-01 00:00:00.123456+02", "2024-01-01 00:00:00.123+00"},
            "-infinity"},
        {"time", "time", true, {"24:00:00", "12:34:56.123456", "12:34:56", "00:00:00.5"},
            "23:59:59.999999"},
        {"timetz", "timetz", true, {"08:15:00+02", "12:00:00.5+00", "23:59:59.999999-03:30"},
            "00:00:00+14"},
        {"numeric", "numeric", true,
            {"1.50", "1.0", "0.000", "12.5", "12345678901234567890.0123456789", "NaN"}, "2.000"},
        // Kinds that already travelled exactly, as a guard.
        {"bigint", "bigint", true, {"9007199254740993", "-9223372036854775808", "7"},
            "9223372036854775807"},
        {"integer", "integer", true, {"-2147483648", "0", "42"}, "1"},
        {"text", "text", true, {"", "it's", "back\\slash", "\u00e4\u00f6 \u20ac", "line\nbreak"},
            "new"},
        {"boolean", "boolean", true, {"true", "false"}, "false"},
        {"jsonb", "jsonb", true, {"{\"a\": [1, 2.50]}", "null", "\"s\""}, "[]"},
        {"json", "json", false, {"{\"a\" : 1.50}", "[]"}, "{}"},
        {"uuid", "uuid", true, {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
            "00000000-0000-0000-0000-000000000000"},
        {"interval", "interval", true, {"1 year 2 mons 3 days 04:05:06.789", "-00:00:00.000001"},
            "1 day"},
        {"inet", "inet", true, {"10.0.0.1/8", "::1"}, "192.168.0.1"},
        {"money", "money", true, {"12.34", "-0.01"}, "1000000.00"},
        {"enum", "mood", true, {"sad", "happy"}, "ok"},
        // Not a key: the applier's key condition cannot compare with a composite's text.
        {"composite", "pair", false, {"(1,x)", "(,\"a b\")"}, "(2,y)"},
        {"int4range", "int4range", true, {"[1,5)", "empty"}, "[2,3)"},
        {"tsrange", "tsrange", true, {"[\"2024-01-01 00:00:00.123456\",infinity)"}, "empty"},
        {"int_array", "integer[]", true, {"{1,2}", "{}"}, "{3}"},
        {"text_array", "text[]", true, {"{\"a b\",NULL,\"\\\\\"}"}, "{x}"},
        {"xml", "xml", false, {"<a>1</a>"}, "<b/>"},
    };
}

tst_ExactValues::Kind tst_ExactValues::kind(const QString &tag)
{
    for (const Kind &kind : kinds()) {
        if (kind.tag == tag)
            return kind;
    }
    return {};
}

void tst_ExactValues::addKindRows()
{
    // A row carries just the tag; the test looks the rest up with kind(), so Kind needs no
    // meta-type declaration.
    QTest::addColumn<QString>("tag");
    for (const Kind &kind : kinds())
        QTest::newRow(qPrintable(kind.tag)) << kind.tag;
}

bool tst_ExactValues::run(QSqlDatabase db, const QString &sql)
{
    QString error;
    if (TestDatabase::exec(db, sql, &error))
        return true;
    qWarning().noquote() << error;
    return false;
}

bool tst_ExactValues::createTables(QSqlDatabase db)
{
    if (!run(db,
            "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy'); CREATE TYPE pair AS (a int, b text)"))
        return false;
    for (const Kind &kind : kinds()) {
        // A keyed kind has its key in k, so n is a plain column there: bigint gives n int NOT
        // NULL, k bigint PRIMARY KEY, v bigint NOT NULL. Elsewhere n is the key; json and xml
        // could not be one, as PostgreSQL has no ordering for them to index by.
        const QString columns = kind.keyed
            ? QStringLiteral("n int NOT NULL, k %1 PRIMARY KEY, v %1 NOT NULL")
            : QStringLiteral("n int PRIMARY KEY, v %1 NOT NULL");
        // modified keeps microseconds, so it travels as exact text too.
        if (!run(db,
                QStringLiteral("CREATE TABLE %1 (%2, modified timestamp NOT NULL DEFAULT "
                               "localtimestamp)")
                    .arg(tableName(kind), columns.arg(kind.type))))
            return false;
    }
    return true;
}

bool tst_ExactValues::fill(QSqlDatabase db, const Kind &kind)
{
    QSqlQuery insert(db);
    // The CAST makes PostgreSQL parse the bound text itself, so no typed Qt value comes between,
    // and the same text serves for k and v.
    const QString statement = kind.keyed
        ? QStringLiteral("INSERT INTO %1 (n, k, v) VALUES (?, CAST(? AS %2), CAST(? AS %2))")
        : QStringLiteral("INSERT INTO %1 (n, v) VALUES (?, CAST(? AS %2))");
    if (!insert.prepare(statement.arg(tableName(kind), kind.type)))
        return false;
    for (int i = 0; i < kind.values.size(); ++i) {
        // exec() resets the bind position, so each round binds from the first placeholder again
        // without a new prepare(). Rows are numbered from 1.
        insert.addBindValue(i + 1);
        if (kind.keyed)
            insert.addBindValue(kind.values.at(i));
        insert.addBindValue(kind.values.at(i));
        if (!insert.exec()) {
            qWarning() << insert.lastError().text();
            return false;
        }
    }
    return true;
}

QString tst_ExactValues::dump(QSqlDatabase db, const QString &table)
{
    QSqlQuery query(db);
    // string_agg() over no rows is NULL, which would turn the whole expression into NULL; with
    // coalesce an empty table gives 0 and a line break. A failed query gives its error text
    // instead of a dump.
    if (!query.exec(QStringLiteral("SELECT count(*) || E'\\n' || coalesce(string_agg(t::text, "
                                   "E'\\n' ORDER BY n), '') FROM %1 t")
                        .arg(table))
        || !query.next())
        return QStringLiteral("failed: ") + query.lastError().text();
    return query.value(0).toString();
}

QStringList tst_ExactValues::texts(const Kind &kind)
{
    QStringList result;
    QSqlQuery query(dbC);
    // The inner cast reads the value, the outer one writes it in PostgreSQL's form. It runs on C,
    // whose output settings initTestCase() leaves alone.
    if (!query.prepare(QStringLiteral("SELECT CAST(CAST(? AS %1) AS text)").arg(kind.type)))
        return result;
    for (const QString &value : kind.values) {
        query.addBindValue(value);
        // A value that fails is left out, which the size comparison in plainPeerStrings() catches.
        if (query.exec() && query.next())
            result << query.value(0).toString();
    }
    return result;
}

void tst_ExactValues::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dirA.isValid() && dirB.isValid() && dirC.isValid());
    nameA = TestDatabase::uniqueName(QStringLiteral("exact_a"));
    nameB = TestDatabase::uniqueName(QStringLiteral("exact_b"));
    nameC = TestDatabase::uniqueName(QStringLiteral("exact_c"));
    for (const QString &name : {nameA, nameB, nameC})
        QVERIFY2(TestDatabase::create(name, &error), qPrintable(error));
    // The two sites' databases default to text forms other than those that travel; the
    // service's connections must not be swayed by them.
    for (const QString &name : {nameA, nameB}) {
        // Settings made with ALTER DATABASE apply to sessions opened later, so this comes before
        // dbA, dbB and the sites connect.
        QSqlDatabase admin = TestDatabase::open(QStringLiteral("admin"), name);
        QVERIFY(run(admin,
            QStringLiteral("ALTER DATABASE %1 SET DateStyle = 'SQL, DMY';"
                           "ALTER DATABASE %1 SET IntervalStyle = 'sql_standard';"
                           "ALTER DATABASE %1 SET extra_float_digits = -15;"
                           "ALTER DATABASE %1 SET bytea_output = 'escape'")
                .arg(name)));
        admin.close();
        // The handle must be given up before its connection is removed; the name is used again in
        // the next round.
        admin = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    }
    dbA = TestDatabase::open(QStringLiteral("a"), nameA);
    dbB = TestDatabase::open(QStringLiteral("b"), nameB);
    dbC = TestDatabase::open(QStringLiteral("c"), nameC);
    QVERIFY(dbA.isOpen() && dbB.isOpen() && dbC.isOpen());
    QString tables;
    QStringList served;
    for (QSqlDatabase db : {dbA, dbB, dbC})
        QVERIFY(createTables(db));
    for (const Kind &kind : kinds()) {
        // Only A gets rows. B has the same tables but empty, and C's are filled by
        // plainPeerStrings().
        QVERIFY2(fill(dbA, kind), qPrintable(kind.tag));
        tables += SiteConfig::table(tableName(kind), {{"sync_time", "0"}});
        served << tableName(kind);
    }

    siteA = new SiteProcess(QStringLiteral("site A"), this);
    siteB = new SiteProcess(QStringLiteral("site B"), this);
    const quint16 portA = SiteProcess::freePort();
    const QString configA
        = TestDatabase::writeConfig(dirA.path(), nameA, TestDatabase::servedXml(served));
    QVERIFY2(siteA->start(configA, portA, &error), qPrintable(error));
    const QString configB = TestDatabase::writeConfig(dirB.path(), nameB,
        SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"), QStringLiteral("siteA"),
            QStringLiteral("127.0.0.1"), QString::number(portA), tables)}));
    QVERIFY2(siteB->start(configB, SiteProcess::freePort(), &error), qPrintable(error));

    // The plain peer's pages are applied in this process, to database C.
    SiteConfig::writeFresh(dirC.path(), nameC, QString());
    // TestConfig has to point at C's configuration before local is built from
    // TestConfig::database().
    TestConfig::config().setConfigPath(dirC.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    local = new DbManager(QStringLiteral("exact"), false, TestConfig::database());
    QVERIFY(local->isDBOpen());
    QVERIFY(SchemaSetup(*local).checkCreateSyncTable());
}

void tst_ExactValues::cleanupTestCase()
{
    // PostgreSQL refuses to drop a database that still has sessions, so the processes, local and
    // the test's own connections all go before the drops.
    delete siteA;
    delete siteB;
    siteA = siteB = nullptr;
    delete local;
    local = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_exact"));
    for (QSqlDatabase *db : {&dbA, &dbB, &dbC}) {
        db->close();
        *db = QSqlDatabase();
    }
    for (const char *connection : {"a", "b", "c"})
        QSqlDatabase::removeDatabase(connection);
    for (const QString &name : {nameA, nameB, nameC})
        TestDatabase::drop(name);
}

void tst_ExactValues::cleanup()
{
    // Runs after every row; the sites' logs are printed only for a failed one, at most 20 lines
    // for each site.
    if (!QTest::currentTestFailed())
        return;
    for (SiteProcess *site : {siteA, siteB}) {
        const QStringList problems
            = site->lines(QStringLiteral("Warning:")) + site->lines(QStringLiteral("Critical:"));
        qInfo().noquote() << site->objectName() << "warnings and critical lines:\n"
                          << problems.mid(0, 20).join(QLatin1Char('\n'));
    }
}

void tst_ExactValues::throughTwoSites_data()
{
    addKindRows();
}

// Site B pulls every table from site A: the first copy, an update of every row and a delete of
// every row must leave B's rows equal to A's as text, modified included.
void tst_ExactValues::throughTwoSites()
{
    QFETCH(QString, tag);
    // this-> is needed because the new variable hides the method of the same name.
    const Kind kind = this->kind(tag);
    const QString table = tableName(kind);
    // Shows that A has its rows. Without it two empty tables would compare equal, and the wait
    // below would pass with nothing copied.
    QCOMPARE(
        dump(dbA, table).section(QLatin1Char('\n'), 0, 0), QString::number(kind.values.size()));

    // Both dumps are taken again on every poll. The longest limit is here, as B may still be busy
    // with the first copy of other tables.
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB, table), dump(dbA, table), 60000);

    QSqlQuery update(dbA);
    QVERIFY_SQL(
        update, prepare(QStringLiteral("UPDATE %1 SET v = CAST(? AS %2)").arg(table, kind.type)));
    update.addBindValue(kind.updated);
    QVERIFY_SQL(update, exec());
    // The update has already changed A, so B's old rows cannot satisfy the comparison.
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB, table), dump(dbA, table), 30000);

    QVERIFY(run(dbA, QStringLiteral("DELETE FROM %1").arg(table)));
    QTRY_COMPARE_WITH_TIMEOUT(dump(dbB, table), dump(dbA, table), 30000);
}

void tst_ExactValues::plainPeerStrings_data()
{
    addKindRows();
}

// A peer that sends every value as a string of PostgreSQL's text, and a deleted key the same way:
// the puller applies them exactly.
void tst_ExactValues::plainPeerStrings()
{
    QFETCH(QString, tag);
    const Kind kind = this->kind(tag);
    const QString table = tableName(kind);
    const QStringList values = texts(kind);
    QCOMPARE(values.size(), kind.values.size());

    QJsonArray rows;
    for (int i = 0; i < values.size(); ++i) {
        // Only n is a number. PostgreSQL prints modified without the zero fraction, which is why
        // the lines of expected() end in 10:00:00.
        QJsonObject row {
            {"n", i + 1}, {"v", values.at(i)}, {"modified", "2024-01-01 10:00:00.000"}};
        if (kind.keyed)
            row.insert(QStringLiteral("k"), values.at(i));
        rows.append(row);
    }
    // A deleted key names the primary key column, which is k or, for an unkeyed kind, n.
    const QJsonObject firstKey
        = kind.keyed ? QJsonObject {{"k", values.first()}} : QJsonObject {{"n", 1}};
    // deleted lies a day after the rows' modified, so the deletion is the later event.
    const QJsonArray deleted {QJsonObject {{"id", 1}, {"schema", "public"}, {"table", table},
        {"keys", firstKey}, {"deleted", "2024-01-02T10:00:00"}}};

    // The first pass brings the rows, the second the deleted key.
    bool rowsPass = true;
    CannedSite site;
    // rowsPass is captured by reference, so changing it in the loop changes the answers of the
    // running site. Pass 1 gives rows and no deletions, pass 2 the reverse; any path but
    // /GetTableData counts as a request for deletions.
    site.setResponder([&](const CannedSite::Request &request) {
        const bool rowsPath = request.path == QLatin1String("/GetTableData");
        return CannedSite::jsonAnswer(
            rowsPass ? (rowsPath ? rows : QJsonArray()) : (rowsPath ? QJsonArray() : deleted));
    });
    Client client(nullptr, local, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("peer"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);

    // Every local row as n,[k,]v,modified, each on a line of its own after the count.
    const QString localRows
        = QStringLiteral(
            "SELECT count(*) || coalesce(string_agg(E'\\n' || n || ',' || %1v::text || ',' || "
            "modified, '' ORDER BY n), '') FROM %2")
              .arg(kind.keyed ? QStringLiteral("k::text || ',' || ") : QString(), table);
    // from is the number of leading rows that are gone. For boolean, expected(1) is 1 and then, on
    // a new line, 2,false,false,2024-01-01 10:00:00: the count falls, but the remaining row keeps
    // its n.
    const auto expected = [&](int from) {
        QString text = QString::number(values.size() - from);
        // Key and value go in through one arg() call with two arguments, so a percent sign in
        // either could not be mistaken for a placeholder.
        for (int i = from; i < values.size(); ++i)
            text
                += QStringLiteral("\n%1,%2%3,2024-01-01 10:00:00")
                       .arg(i + 1)
                       .arg(kind.keyed ? values.at(i) + QLatin1Char(',') : QString(), values.at(i));
        return text;
    };
    for (int pass = 1; pass <= 2; ++pass) {
        rowsPass = pass == 1;
        client.start(SyncTable(table, QString(), QString(), 0, QString()));
        // Either signal ends the wait, so a failed pass is reported by the check on failed instead
        // of by a timeout.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), pass, 20000);
        // The next start() waits until the client has no network manager left from this pass.
        QTRY_VERIFY(client.findChildren<QNetworkAccessManager *>().isEmpty());
        QCOMPARE(failed.count(), 0);
        QCOMPARE(FaultSiteTable::value(dbC, localRows), expected(pass == 1 ? 0 : 1));
    }
}

QTEST_GUILESS_MAIN(tst_ExactValues)
#include "tst_exactvalues.moc"
