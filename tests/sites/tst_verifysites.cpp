/*
 * Builds the same table in two databases, lets one process serve A and runs the program's verify
 * command for B as a child process, judging it by exit code, printed figures and the rows left in
 * B. Each test gets fresh databases from init() and creates its own tables; cleanup() takes the
 * sites down and fails the test if a process reported memory errors. Where the answers themselves
 * are under test, a canned server inside the test process takes A's place. The last test runs no
 * command: there B is a running service that compares by itself after its passes.
 */
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "cannedsite.h"
#include "siteconfig.h"
#include "sitepair.h"
#include "siteprocess.h"
#include "testdatabase.h"

// The table compare between processes of the real program: A serves, B runs verify against it.
// Each difference that rows can drift into is found and counted, the exit code tells, and
// repair makes B equal to A without writing any row that was equal already.
class tst_VerifySites : public QObject, private SitePair
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init() and cleanup() around each data row, not just around each test function,
    // so the drift made by one row cannot leak into the next.
    void init();
    void cleanup();
    void differencesFoundAndRepaired_data();
    void differencesFoundAndRepaired();
    void plainPeerIsTold();
    void hostileAnswersRefused_data();
    void hostileAnswersRefused();
    void periodicCompareMendsDrift();

private:
    struct Outcome
    {
        // Stays -1 when the command outlasts the time limit, and is set to -1 when it crashes. The
        // tests expect 0 for equal, 1 for differences found and 2 for a compare that failed, so -1
        // matches none of them.
        int exitCode = -1;
        QString out;
        QString err;
    };
    // Runs "verify siteA art" with B's configuration, pointed at the given port, and waits for it
    // to end.
    Outcome verify(quint16 port, bool repair);
    // id (or branch/id) and xmin of every row of B's table.
    QMap<QString, QString> versionsAtB();

    // Shared by all tests of the run, unlike the databases. verify() writes B's configuration into
    // dirB anew at each call.
    QTemporaryDir dirA, dirB;
};

namespace {

// The tests compare whole rows as text, modified included, so modified is kept to milliseconds at
// both sites.
const char ART[] = "CREATE TABLE art (id bigint PRIMARY KEY, name text, price numeric(12,2), "
                   "modified timestamp(3) NOT NULL DEFAULT localtimestamp)";
// Every value follows from i, modified too, so running this in both databases gives equal rows.
// With the column's default the two sites would differ from the start. Row 700, for example, gets
// price 875.00 and modified 07:19:49.123.
const char FILL_ART[]
    = "INSERT INTO art SELECT i, 'name ' || i, i * 1.25, timestamp '2024-05-06 07:08:09.123' + "
      "i * interval '1 second' FROM generate_series(1, 1200) i";
// Types whose values are easily changed on the way through a double, a shorter timestamp or a
// normalised text; "at" is filled with microseconds, for instance.
const char EXACT[]
    = "CREATE TABLE art (id int PRIMARY KEY, amount numeric, ratio float8, at timestamp, "
      "instant timestamptz, span interval, tag uuid, addr inet, data bytea, doc jsonb, "
      "day date, clock time, zoned timetz, list int[], flag boolean, "
      "modified timestamp(3) NOT NULL DEFAULT localtimestamp)";
const char FILL_EXACT[]
    = "INSERT INTO art SELECT i, 1.5 + i, i / 3.0, timestamp '2024-05-01 10:00:00.123456', "
      "timestamptz '2024-05-01 08:00:00.5+00', interval '1 day 2 hours', "
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '10.0.0.1/24', '\\x00ff'::bytea, "
      "jsonb_build_object('i', i), date '2024-05-01', time '10:00:00.25', "
      "timetz '08:15:00+02', ARRAY[i, i + 1], i % 2 = 0, timestamp '2024-05-02 10:00:00' FROM "
      "generate_series(1, "
      "600) i";
// The key has two columns, the first of them a blank-padded char(3), so 'b1' is stored with a
// trailing blank.
const char BRANCHES[] = "CREATE TABLE art (branch char(3), id int, name text, "
                        "modified timestamp(3) NOT NULL DEFAULT localtimestamp, "
                        "PRIMARY KEY (branch, id))";
// Each id occurs once, in the branch its remainder gives: 451 % 3 is 1, so row 451 belongs to
// 'b1', and row 2 to 'b2'.
const char FILL_BRANCHES[]
    = "INSERT INTO art SELECT 'b' || i % 3, i, 'n' || i, timestamp '2024-05-02 10:00:00' "
      "FROM generate_series(1, 900) i";

// The id and the table name must match the "siteA" and "art" that verify() passes on the command
// line.
QString server(quint16 port)
{
    return SiteConfig::server(QStringLiteral("siteA"), QStringLiteral("siteA"),
        QStringLiteral("127.0.0.1"), QString::number(port),
        SiteConfig::table(QStringLiteral("art"), SiteConfig::Params {{"sync_time", "600"}}));
}

// The number after "name: ", or before " name" in the repair's line.
int figure(const QString &out, const QString &name)
{
    // The colon and digits are required after the name, so the closing ": different" of the output
    // is not taken for the figure "different: 3".
    QRegularExpressionMatch match
        = QRegularExpression(name + QStringLiteral(": (\\d+)")).match(out);
    if (!match.hasMatch())
        match = QRegularExpression(QStringLiteral("(\\d+) ") + name).match(out);
    // -1 rather than 0 for a figure that is not printed, so a test expecting 0 fails when the line
    // is missing.
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

// A failure here makes Qt Test skip all the test functions, so a missing test cluster is reported
// once with its reason.
void tst_VerifySites::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dirA.isValid() && dirB.isValid());
}

void tst_VerifySites::init()
{
    QString error;
    QVERIFY2(createSites(QStringLiteral("verify"), this, &error), qPrintable(error));
}

// Runs after a failed test as well, so the sites are removed in that case too.
void tst_VerifySites::cleanup()
{
    const QStringList broken = removeSites();
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(", ") + " reported memory or UB errors"));
}

tst_VerifySites::Outcome tst_VerifySites::verify(quint16 port, bool repair)
{
    const QString config
        = TestDatabase::writeConfig(dirB.path(), nameB, SiteConfig::servers({server(port)}));
    QStringList arguments {QStringLiteral("-c"), config, QStringLiteral("verify"),
        QStringLiteral("siteA"), QStringLiteral("art")};
    if (repair)
        arguments << QStringLiteral("--repair");
    // The events go on meanwhile: the server may be a canned one of this process.
    QProcess process;
    QEventLoop loop;
    // A blocking waitForFinished() would keep a canned server in this thread from answering, and
    // the command would wait for it in vain. The loop ends when the process finishes or the time
    // limit below passes.
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
        &QEventLoop::quit);
    // The loop is the timer's receiver, so a timer still pending when this method returns is
    // dropped along with it.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    process.start(TestDatabase::programPath(), arguments);
    if (process.waitForStarted())
        loop.exec();
    Outcome outcome;
    // Still running after two minutes: the outcome keeps its -1, and the destructor of QProcess
    // kills the child.
    if (process.state() != QProcess::NotRunning)
        return outcome;
    // The exit code means something only after a normal exit; a crash is turned into -1.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

QMap<QString, QString> tst_VerifySites::versionsAtB()
{
    QMap<QString, QString> versions;
    // xmin is the transaction that wrote the row version, so an UPDATE shows even if it leaves
    // every value the same. The map's key is the id alone, as {"id":5}; that also tells the rows
    // of the two-column key apart, since their fill uses each id once.
    QSqlQuery query(QStringLiteral("SELECT row_to_json(k)::text, xmin::text FROM art, "
                                   "LATERAL (SELECT art.id) k"),
        dbB);
    while (query.next())
        versions.insert(query.value(0).toString(), query.value(1).toString());
    return versions;
}

// The counts are seen from B: missingHere are rows only A has, which repair inserts; missingThere
// are rows only B has, which it deletes; different are rows it replaces. The values of a row must
// follow the order of the columns.
void tst_VerifySites::differencesFoundAndRepaired_data()
{
    QTest::addColumn<QString>("ddl");
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("changeA");
    QTest::addColumn<QString>("changeB");
    QTest::addColumn<int>("missingHere");
    QTest::addColumn<int>("missingThere");
    QTest::addColumn<int>("different");

    QTest::newRow("equal") << ART << FILL_ART << ""
                           << "" << 0 << 0 << 0;
    // Changed by hand at B with modified set back: no pass would ever bring A's row again.
    QTest::newRow("changed at B, older modified")
        << ART << FILL_ART << ""
        << "UPDATE art SET name = 'by hand', modified = modified - interval '1 day' WHERE id = 700"
        << 0 << 0 << 1;
    QTest::newRow("missing at B") << ART << FILL_ART << ""
                                  << "DELETE FROM art WHERE id = 5" << 1 << 0 << 0;
    // Id 5000 lies beyond A's last id, 1200, so the compare must also cover keys past the end of
    // A's table.
    QTest::newRow("extra at B") << ART << FILL_ART << ""
                                << "INSERT INTO art VALUES (5000, 'only at B', 1, localtimestamp)"
                                << 0 << 1 << 0;
    // Deleted at A so long ago that its deleted key is gone from A's history.
    QTest::newRow("deleted key older than retention")
        << ART << FILL_ART << "DELETE FROM art WHERE id = 1200; DELETE FROM sync.synch_deleted_keys"
        << "" << 0 << 1 << 0;
    // Values of the same number, instant or document whose text differs are different values.
    QTest::newRow("every exact-values type")
        << EXACT << FILL_EXACT << ""
        << "UPDATE art SET amount = 3.50 WHERE id = 2; UPDATE art SET ratio = -0.0, "
           "at = at + interval '1 microsecond' WHERE id = 300; UPDATE art SET "
           "instant = instant + interval '1 us', span = interval '26 hours', "
           "addr = '10.0.0.1', data = '\\x00fe', doc = '{\"i\": 1.0}', zoned = '08:15:00+03', "
           "list = ARRAY[1], tag = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12' WHERE id = 599"
        << 0 << 0 << 3;
    // All of B's 1200 rows are surplus here, and the repair has to empty the table.
    QTest::newRow("empty at A") << ART << FILL_ART << "DELETE FROM art"
                                << "" << 0 << 1200 << 0;
    QTest::newRow("empty at B") << ART << FILL_ART << ""
                                << "DELETE FROM art" << 1200 << 0 << 0;
    // Row ('b1', 451) is changed with its modified left alone, and ('b2', 2) is missing: one
    // replaced, one inserted.
    QTest::newRow("two-column key")
        << BRANCHES << FILL_BRANCHES << ""
        << "UPDATE art SET name = 'x' WHERE branch = 'b1' AND id = 451; "
           "DELETE FROM art WHERE branch = 'b2' AND id = 2"
        << 1 << 0 << 1;
}

void tst_VerifySites::differencesFoundAndRepaired()
{
    QFETCH(QString, ddl);
    QFETCH(QString, fill);
    QFETCH(QString, changeA);
    QFETCH(QString, changeB);
    QFETCH(int, missingHere);
    QFETCH(int, missingThere);
    QFETCH(int, different);

    // GIVEN the same rows at both sites, and A serving them
    for (QSqlDatabase db : {dbA, dbB}) {
        run(db, ddl);
        run(db, fill);
    }
    const quint16 portA = SiteProcess::freePort();
    startSite(*siteA, dirA, nameA, QString(), portA);
    // The baseline: with no difference before the drift, whatever is found later comes from
    // changeA and changeB.
    QCOMPARE(verify(portA, false).exitCode, 0);
    // WHEN they drift apart
    if (!changeA.isEmpty())
        run(dbA, changeA);
    if (!changeB.isEmpty())
        run(dbB, changeB);
    // Sorting by the row's text works for any key. Over an empty table string_agg gives NULL,
    // which would make the whole value NULL; with coalesce it is "0:".
    const QString dump = QStringLiteral("SELECT count(*) || ':' || coalesce(md5(string_agg("
                                        "art::text, ',' ORDER BY art::text)), '') FROM art");
    const bool drifted = missingHere + missingThere + different > 0;

    // THEN verify tells each difference
    const Outcome found = verify(portA, false);
    QVERIFY2(found.exitCode == (drifted ? 1 : 0), qPrintable(found.out + found.err));
    QCOMPARE(figure(found.out, "missing here"), missingHere);
    QCOMPARE(figure(found.out, "missing there"), missingThere);
    QCOMPARE(figure(found.out, "different"), different);
    QVERIFY(found.out.contains(drifted ? ": different\n" : ": equal\n"));

    // and repair makes B equal to A, writing only the rows that differed
    const QMap<QString, QString> before = versionsAtB();
    const Outcome repaired = verify(portA, true);
    // With repair the exit code still tells what was found, so a mended drift gives 1. Only the
    // verify after it gives 0.
    QVERIFY2(repaired.exitCode == (drifted ? 1 : 0), qPrintable(repaired.out + repaired.err));
    QCOMPARE(figure(repaired.out, "inserted"), missingHere);
    QCOMPARE(figure(repaired.out, "deleted"), missingThere);
    QCOMPARE(figure(repaired.out, "replaced"), different);
    QCOMPARE(value(dbB, dump), value(dbA, dump));
    const QMap<QString, QString> after = versionsAtB();
    int rewritten = 0;
    // Counts only rows present before and after whose version changed. Inserted rows are not in
    // before and deleted ones not in after, so the result must equal the replaced rows alone: 1
    // for the two-column key, although a row is inserted there as well.
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        rewritten += before.contains(it.key()) && before.value(it.key()) != it.value();
    QCOMPARE(rewritten, different);
    QCOMPARE(verify(portA, false).exitCode, 0);
    QCOMPARE(siteA->count(QStringLiteral("Warning:")), 0);
}

// A server without the compare answers its path as an unknown one.
void tst_VerifySites::plainPeerIsTold()
{
    run(dbB, ART);
    CannedSite plain;
    plain.setResponder([](const CannedSite::Request &) {
        return QByteArrayLiteral("HTTP/1.0 404 Not Found Ok\r\nContent-Type: text/html\r\n\r\n"
                                 "<html></html>");
    });
    const Outcome told = verify(plain.serverPort(), true);
    QCOMPARE(told.exitCode, 2);
    QVERIFY2(told.err.contains("verify: peer does not support verify"), qPrintable(told.err));
    // One request only: the command gives up at the first 404 instead of retrying or going on to
    // ask for rows.
    QCOMPARE(plain.requestCount(), 1);
    QCOMPARE(plain.requests().first().path, QStringLiteral("/GetRangeDigest"));
}

void tst_VerifySites::hostileAnswersRefused_data()
{
    // The first three columns are byte arrays, so their values have to be QByteArray too: Qt Test
    // stores a bare string literal as a QString, which suits only the error column.
    QTest::addColumn<QByteArray>("parts");
    QTest::addColumn<QByteArray>("hashes");
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QString>("error");
    const QByteArray zero(32, '0');
    const QByteArray one = QByteArray(31, '0') + '1';
    // A well-formed answer: one row up to id 10, then an empty part whose null end means the end
    // of the range. The cases below each spoil one thing around it.
    const QByteArray twoParts = R"([{"to":{"id":"10"},"rows":1,"digest":")" + one
        + R"("},{"to":null,"rows":0,"digest":")" + zero + R"("}])";
    const QByteArray hashes = R"([["1",")" + one + R"("]])";
    // Repair writes no row outside the range it compared, whatever the server sends.
    QTest::newRow("row outside the range")
        << twoParts << hashes
        << QByteArray(
               R"([{"id":999999,"name":"evil","price":1,"modified":"2024-01-01 00:00:00.000"}])")
        << "the server sent 1 rows outside the range";
    // The only part stops at id 10, so nothing is said about the keys after it.
    QTest::newRow("parts end early")
        << R"([{"to":{"id":"10"},"rows":1,"digest":")" + one + R"("}])" << hashes
        << QByteArray("[]") << "the server's parts do not end where the range ends";
    // Asked for the same range again and again, it would never end.
    QTest::newRow("range not cut")
        << R"([{"to":null,"rows":100000,"digest":")" + one + R"("}])" << hashes << QByteArray("[]")
        << "the server did not cut a range of 100000 rows";
    // "zz" is neither hexadecimal nor as long as the 32 digits of the other hashes.
    QTest::newRow("malformed hash") << twoParts << QByteArray(R"([["1","zz"]])") << QByteArray("[]")
                                    << "malformed row hash in the server's answer";
    // The id is the number 7, where the well-formed parts carry this bigint key as a string, "10".
    QTest::newRow("key of another type")
        << R"([{"to":{"id":7},"rows":1,"digest":")" + one + R"("},{"to":null,"rows":0,"digest":")"
            + zero + R"("}])"
        << hashes << QByteArray("[]") << "malformed part in the server's answer";
}

// A server that answers the compare, but not as the compare asks: the compare fails with the
// reason, and the local rows stay as they were.
void tst_VerifySites::hostileAnswersRefused()
{
    QFETCH(QByteArray, parts);
    QFETCH(QByteArray, hashes);
    QFETCH(QByteArray, rows);
    QFETCH(QString, error);
    run(dbB, ART);
    run(dbB, "INSERT INTO art SELECT i, 'n' || i, i, localtimestamp FROM generate_series(1, 5) i");
    const QString dump
        = QStringLiteral("SELECT md5(string_agg(art::text, ',' ORDER BY id)) FROM art");
    const QString before = value(dbB, dump);
    // The opening fields both kinds of compare answer share. The object is left open here and
    // closed by the responder, after the hashes or the parts.
    const QByteArray head
        = R"({"site":"evil","columns":["id","modified","name","price"],"key":["id"],"filter":"")";
    CannedSite evil;
    // Called from within verify(), while its event loop runs, so the locals captured by reference
    // are still alive. Requests are told apart by path first and then by the hashes parameter;
    // anything else gets the parts.
    evil.setResponder([&](const CannedSite::Request &request) {
        if (request.path == QLatin1String("/GetRangeRows"))
            return CannedSite::jsonAnswer(rows);
        if (request.query.queryItemValue(QStringLiteral("hashes")) == QLatin1String("true"))
            return CannedSite::jsonAnswer(head + R"(,"hashes":)" + hashes + R"(,"more":false})");
        return CannedSite::jsonAnswer(head + R"(,"rows":1,"parts":)" + parts + "}");
    });
    // Repair is asked for on purpose: without it, unchanged rows at B would prove nothing.
    const Outcome refused = verify(evil.serverPort(), true);
    QCOMPARE(refused.exitCode, 2);
    QVERIFY2(refused.err.contains(error), qPrintable(refused.err));
    QCOMPARE(value(dbB, dump), before);
}

// A site that pulls and compares after every pass: a row changed by hand with its modified set
// back, which no pass brings again, is found and mended by the compare after the next pass (by
// its timer: a long-polled pass would end only when A changes).
void tst_VerifySites::periodicCompareMendsDrift()
{
    for (QSqlDatabase db : {dbA, dbB})
        run(db, ART);
    // Only A is filled; B has to get its 1200 rows by pulling.
    run(dbA, FILL_ART);
    const quint16 portA = SiteProcess::freePort();
    startSite(*siteA, dirA, nameA, QString(), portA);
    // Compares after every pass and repairs what it finds.
    const QString pull
        = QStringLiteral("<DataSet name=\"pull\"><DataParam name=\"verify_every\" value=\"1\"/>"
                         "<DataParam name=\"verify_repair\" value=\"true\"/>"
                         "<DataParam name=\"long_poll\" value=\"0\"/></DataSet>");
    const QString servers = SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"),
        QStringLiteral("siteA"), QStringLiteral("127.0.0.1"), QString::number(portA),
        SiteConfig::table(QStringLiteral("art"), SiteConfig::Params {{"sync_time", "0"}}))});
    startSite(*siteB, dirB, nameB, pull + servers, SiteProcess::freePort());
    const QString dump = QStringLiteral("SELECT count(*) || ':' || md5(string_agg(art::text, ',' "
                                        "ORDER BY id)) FROM art");
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, dump), value(dbA, dump), 60000);
    // Waits for a compare that found both sites equal before making the drift, so the difference
    // logged later can only be the one made below.
    QTRY_VERIFY_WITH_TIMEOUT(siteB->count(QStringLiteral("Verify of art against server siteA: "
                                                         "equal"))
            > 0,
        30000);

    // A's row 9 stays untouched and is now the newer of the two, yet nothing at A has changed that
    // would make a pass send it.
    run(dbB,
        "UPDATE art SET name = 'by hand', modified = modified - interval '1 day' WHERE id = 9");
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, dump), value(dbA, dump), 60000);
    // The compare logs once it has committed the repair.
    QTRY_COMPARE(
        siteB->count(QStringLiteral("Verify of art against server siteA: different, 1200 "
                                    "rows here, 1200 there; 0 missing here, 0 missing there, "
                                    "1 different, repaired")),
        1);
    // One repair in the whole run: the first rows came through the pull, and compares after the
    // mending find nothing more to write.
    QCOMPARE(siteB->count(QStringLiteral("Repaired art from server siteA")), 1);
}

// A main with a QCoreApplication, which gives the event loops and timers used here without needing
// a display.
QTEST_GUILESS_MAIN(tst_VerifySites)
#include "tst_verifysites.moc"
