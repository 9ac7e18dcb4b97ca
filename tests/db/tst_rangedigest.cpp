/*
 * Splits the key range of PostgreSQL tables into parts through RangeDigest and checks the row
 * counts, digests and bounds that come back. makeTwins fills twin_a and twin_b from the same
 * statements; split lets RangeDigest choose the bounds on one table, and digestsAt takes those
 * bounds to digest a table again, so parts at the same index cover the same keys. The tests share
 * one connection and the two table names, so each makes the twins anew before it reads them.
 */
#include <QSqlQuery>
#include <QtTest>

#include "db/dbmanager.h"
#include "db/rangedigest.h"
#include "dbtestfixture.h"
#include "testconfig.h"

// Digests of key ranges, as two sites compare them: twin tables that hold the same rows must
// give the same digests part by part, one changed row must change its part's digest alone, and
// the parts must bound the keys alike whatever the session's collation and time zone.
class tst_RangeDigest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void twinsAgreeAndOneRowShows_data();
    void twinsAgreeAndOneRowShows();
    void partsAreAboutEqual();
    void boundsAreChecked_data();
    void boundsAreChecked();
    void timeZoneDoesNotMatter();
    void filterLimitsTheRows();

private:
    void makeTwins(const QString &ddl, const QString &rows);
    QVector<RangeDigest::Part> split(const QString &table, int parts, const QString &filter = {});
    QVector<RangeDigest::Part> digestsAt(
        const QString &table, const QVector<RangeDigest::Part> &of, const QString &filter = {});

    DbTestFixture fixture;
    DbManager *db = nullptr;
};

void tst_RangeDigest::initTestCase()
{
    QString error;
    if (!fixture.setUp(QStringLiteral("rangedigest"), &error))
        QFAIL(qPrintable(error));
    db = new DbManager(QString(), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
}

void tst_RangeDigest::cleanupTestCase()
{
    // Qt Test calls this also after a failed initTestCase; db is then still null, which delete
    // accepts.
    delete db;
    fixture.tearDown();
}

// ddl names its table as %1, while rows is what follows the table name in an INSERT, a SELECT or a
// VALUES list.
void tst_RangeDigest::makeTwins(const QString &ddl, const QString &rows)
{
    for (const QString &table : {QStringLiteral("twin_a"), QStringLiteral("twin_b")}) {
        QVERIFY(fixture.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(table)));
        QVERIFY(fixture.exec(ddl.arg(table)));
        QVERIFY(fixture.exec(QStringLiteral("INSERT INTO %1 %2").arg(table, rows)));
    }
}

// The empty range leaves both ends open, so the whole table is split. A failure is only logged;
// the caller sees it as a wrong number of parts or rows.
QVector<RangeDigest::Part> tst_RangeDigest::split(
    const QString &table, int parts, const QString &filter)
{
    RangeDigest digest(*db, table, filter);
    QVector<RangeDigest::Part> out;
    if (!digest.open() || !digest.split({}, parts, out))
        qWarning() << digest.error();
    return out;
}

QVector<RangeDigest::Part> tst_RangeDigest::digestsAt(
    const QString &table, const QVector<RangeDigest::Part> &of, const QString &filter)
{
    QList<QStringList> uptos;
    // The last part is open at its end, so its upto is left out: 8 parts give 7 bounds, and these
    // give 8 parts again. No parts at all give no bounds, which asks for a single part over the
    // whole range.
    for (int i = 0; i + 1 < of.size(); ++i)
        uptos << of.at(i).upto;
    RangeDigest digest(*db, table, filter);
    QVector<RangeDigest::Part> out;
    if (!digest.open() || !digest.digests({}, uptos, out))
        qWarning() << digest.error();
    return out;
}

// Each change must hit one row that the generator made. For the text key, g = 3 picks element 1 +
// 3 % 6 = 4 of the array, which gives 'é3'.
void tst_RangeDigest::twinsAgreeAndOneRowShows_data()
{
    QTest::addColumn<QString>("ddl");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("change");
    QTest::newRow("integer key")
        << "CREATE TABLE %1 (id int PRIMARY KEY, name text, price numeric(10,2), "
           "modified timestamp)"
        << "SELECT g, 'n' || g, g / 3.0, '2024-01-01'::timestamp + g * interval '1 s' "
           "FROM generate_series(1, 1000) g"
        << "UPDATE twin_b SET price = 1.5 WHERE id = 700";
    // Upper and lower case, punctuation and accents sort differently by collation.
    QTest::newRow("text key")
        << "CREATE TABLE %1 (code text PRIMARY KEY, n int, modified timestamp)"
        << "SELECT (ARRAY['a','B','_','é','Z','b'])[1 + g % 6] || g, g, NULL "
           "FROM generate_series(1, 600) g"
        << "UPDATE twin_b SET n = -1 WHERE code = 'é3'";
    // The key order puts branch before id, so a bound needs both values. 401 % 4 = 1 puts the
    // changed row into branch 'b1', as its 101st row.
    QTest::newRow("two-column key")
        << "CREATE TABLE %1 (branch char(3), id bigint, doc jsonb, data bytea, modified timestamp,"
           " PRIMARY KEY (branch, id))"
        << "SELECT 'b' || g % 4, g, jsonb_build_object('g', g), '\\x00ff'::bytea, NULL "
           "FROM generate_series(1, 800) g"
        << "UPDATE twin_b SET doc = NULL WHERE branch = 'b1' AND id = 401";
    // A deletion leaves no row behind to hash on twin_b's side; id 3 also lies in the first part,
    // whose lower end is open.
    QTest::newRow("deleted row") << "CREATE TABLE %1 (id int PRIMARY KEY, r float8)"
                                 << "SELECT g, g / 7.0 FROM generate_series(1, 300) g"
                                 << "DELETE FROM twin_b WHERE id = 3";
}

void tst_RangeDigest::twinsAgreeAndOneRowShows()
{
    QFETCH(QString, ddl);
    QFETCH(QString, rows);
    QFETCH(QString, change);
    makeTwins(ddl, rows);
    const QVector<RangeDigest::Part> a = split(QStringLiteral("twin_a"), 8);
    QCOMPARE(a.size(), 8);
    const QVector<RangeDigest::Part> equal = digestsAt(QStringLiteral("twin_b"), a);
    QCOMPARE(equal.size(), a.size());
    for (int i = 0; i < a.size(); ++i) {
        QCOMPARE(equal.at(i).rows, a.at(i).rows);
        QCOMPARE(equal.at(i).digest, a.at(i).digest);
        QCOMPARE(equal.at(i).upto, a.at(i).upto);
    }
    QVERIFY(fixture.exec(change));
    // The bounds stay those of twin_a. Splitting twin_b anew after a deletion would move the
    // bounds and make parts differ that hold no change.
    const QVector<RangeDigest::Part> changed = digestsAt(QStringLiteral("twin_b"), a);
    int differing = -1;
    for (int i = 0; i < a.size(); ++i) {
        if (changed.at(i).digest != a.at(i).digest) {
            // A second differing part fails here, since differing then holds the index of the
            // first.
            QCOMPARE(differing, -1);
            differing = i;
        }
    }
    QVERIFY(differing >= 0);

    // Row by row, the part shows exactly the changed key.
    RangeDigest left(*db, QStringLiteral("twin_a"), QString());
    RangeDigest right(*db, QStringLiteral("twin_b"), QString());
    QVERIFY(left.open() && right.open());
    // A part begins after the upto of the part before it. With 1000 integer keys in 8 parts of
    // 125, id 700 lies in part 5, so the range runs from after 625 up to and including 750.
    RangeDigest::Range part {
        differing > 0 ? a.at(differing - 1).upto : QStringList(), a.at(differing).upto};
    QVector<RangeDigest::RowHash> l, r;
    // The limit of 1000 is the size of the largest table here, so no part is cut short by it.
    QVERIFY(left.rowHashes(part, 1000, l));
    QVERIFY(right.rowHashes(part, 1000, r));
    QCOMPARE(l.size(), int(a.at(differing).rows));
    QMap<QStringList, QString> byKey;
    for (const RangeDigest::RowHash &row : qAsConst(r))
        byKey.insert(row.key, row.hash);
    int differ = 0;
    // A key that twin_b lacks yields a null string, which equals no hash, so a deleted row counts
    // as one difference. The loop runs over twin_a because the changes never add a key to twin_b.
    for (const RangeDigest::RowHash &row : qAsConst(l))
        differ += byKey.value(row.key) != row.hash;
    QCOMPARE(differ, 1);
}

void tst_RangeDigest::partsAreAboutEqual()
{
    makeTwins(QStringLiteral("CREATE TABLE %1 (id int PRIMARY KEY)"),
        QStringLiteral("SELECT g * 3 FROM generate_series(1, 1000) g"));
    const QVector<RangeDigest::Part> parts = split(QStringLiteral("twin_a"), 16);
    QCOMPARE(parts.size(), 16);
    qint64 total = 0;
    for (const RangeDigest::Part &part : parts) {
        // The part size is rounded up: 1000 / 16 = 62.5 gives 63 rows, and the last part keeps the
        // remaining 1000 - 945 = 55.
        QVERIFY(part.rows == 63 || part.rows == 1000 - 15 * 63);
        total += part.rows;
    }
    QCOMPARE(total, qint64(1000));
    // Keys are multiples of three, so the 63rd row, the last of the first part, has the key 189.
    QCOMPARE(parts.first().upto, QStringList {QStringLiteral("189")});
    // The last part reaches to the end of the range, past the last row.
    QVERIFY(parts.last().upto.isEmpty());
    // Fewer rows than parts: a part a row.
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM twin_a WHERE id > 9")));
    // Only the keys 3, 6 and 9 are left.
    QCOMPARE(split(QStringLiteral("twin_a"), 16).size(), 3);
    QVERIFY(fixture.exec(QStringLiteral("DELETE FROM twin_a")));
    QCOMPARE(split(QStringLiteral("twin_a"), 16).size(), 0);
    // An empty table splits into no parts, yet digesting it without bounds still reports one part,
    // with no rows.
    const QVector<RangeDigest::Part> none = digestsAt(QStringLiteral("twin_a"), {});
    QCOMPARE(none.size(), 1);
    QCOMPARE(none.first().rows, qint64(0));
    QCOMPARE(none.first().digest, QString(32, QLatin1Char('0')));
}

// A bound is a JSON object with exactly the key columns as members, their values given as strings
// or numbers. An empty text is valid too and stands for an open end.
void tst_RangeDigest::boundsAreChecked_data()
{
    QTest::addColumn<QString>("bound");
    QTest::addColumn<bool>("valid");
    QTest::newRow("key") << R"({"branch":"b1","id":"7"})" << true;
    QTest::newRow("numbers") << R"({"branch":"b1","id":7})" << true;
    QTest::newRow("open") << "" << true;
    QTest::newRow("a member missing") << R"({"id":"7"})" << false;
    QTest::newRow("another column") << R"({"branch":"b1","id":"7","doc":"x"})" << false;
    QTest::newRow("no object") << R"(["b1", 7])" << false;
    QTest::newRow("nested") << R"({"branch":{"a":1},"id":"7"})" << false;
    QTest::newRow("not json") << "branch=b1" << false;
}

void tst_RangeDigest::boundsAreChecked()
{
    QFETCH(QString, bound);
    QFETCH(bool, valid);
    makeTwins(QStringLiteral("CREATE TABLE %1 (branch char(3), id bigint, doc jsonb, PRIMARY KEY "
                             "(branch, id))"),
        QStringLiteral("VALUES ('b1', 7, NULL)"));
    RangeDigest digest(*db, QStringLiteral("twin_a"), QString());
    QVERIFY(digest.open());
    QStringList values;
    QString why;
    QCOMPARE(digest.readBound(bound, values, why), valid);
    // A reason must be given exactly when the bound is refused.
    QCOMPARE(why.isEmpty(), valid);
    if (valid && !bound.isEmpty()) {
        QVector<RangeDigest::Part> parts;
        QVERIFY2(digest.digests({values, {}}, {}, parts), qPrintable(digest.error()));
        // The range begins after the bound, and the bound is the key of the only row, so nothing
        // is left to count.
        QCOMPARE(parts.first().rows, qint64(0));
    }
}

void tst_RangeDigest::timeZoneDoesNotMatter()
{
    makeTwins(QStringLiteral("CREATE TABLE %1 (id int PRIMARY KEY, at timestamptz)"),
        QStringLiteral("SELECT g, '2024-05-01 10:00:00+02'::timestamptz + g * interval '1 h'"
                       " FROM generate_series(1, 50) g"));
    const QVector<RangeDigest::Part> utc = split(QStringLiteral("twin_a"), 1);
    // The zone is set on the connection that split and digestsAt use. The rows hold fixed
    // instants, the first being 09:00 UTC, and only their printed form changes with the zone.
    QSqlQuery(QStringLiteral("SET TimeZone = 'America/Santiago'"), *db);
    const QVector<RangeDigest::Part> chile = split(QStringLiteral("twin_a"), 1);
    const QVector<RangeDigest::Part> chileAt = digestsAt(QStringLiteral("twin_a"), utc);
    // Reset before the comparisons, because a failing one returns at once and would leave the zone
    // set for the next test.
    QSqlQuery(QStringLiteral("RESET TimeZone"), *db);
    QCOMPARE(chile.size(), 1);
    QCOMPARE(chile.first().digest, utc.first().digest);
    QCOMPARE(chileAt.first().digest, utc.first().digest);
}

void tst_RangeDigest::filterLimitsTheRows()
{
    makeTwins(QStringLiteral("CREATE TABLE %1 (id int PRIMARY KEY, branch int)"),
        QStringLiteral("SELECT g, g % 3 FROM generate_series(1, 90) g"));
    // The 60 rows outside the filter now have other keys in twin_b, so the digests can agree only
    // if those rows are left out.
    QVERIFY(fixture.exec(QStringLiteral("UPDATE twin_b SET id = -id WHERE branch <> 1")));
    const QVector<RangeDigest::Part> a = split(QStringLiteral("twin_a"), 4, "branch = 1");
    qint64 rows = 0;
    for (const RangeDigest::Part &part : a)
        rows += part.rows;
    // Of 1 to 90, the numbers 1, 4, ... 88 leave the remainder 1, which makes 30.
    QCOMPARE(rows, qint64(30));
    const QVector<RangeDigest::Part> b = digestsAt(QStringLiteral("twin_b"), a, "branch = 1");
    for (int i = 0; i < a.size(); ++i)
        QCOMPARE(b.at(i).digest, a.at(i).digest);
    // The filter is judged in open(), before a digest is asked for.
    RangeDigest refused(*db, QStringLiteral("twin_a"), QStringLiteral("1; DROP TABLE twin_a"));
    QVERIFY(!refused.open());
    QVERIFY(refused.error().startsWith("filter rejected"));
}

QTEST_GUILESS_MAIN(tst_RangeDigest)
#include "tst_rangedigest.moc"
