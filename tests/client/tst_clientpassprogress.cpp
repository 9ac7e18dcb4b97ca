/*
 * Runs Client passes over one table against a canned HTTP site and checks the text they log,
 * besides how they end. A message handler installed for the whole run gathers the info lines that
 * start with "Pass of " into passLines, which init() empties before each test along with the
 * table. One test slows the site until a pass lasts more than 10 s and expects progress lines and
 * a closing line; the other runs passes that apply nothing or fail, and expects silence.
 */
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include "cannedsite.h"
#include "client/client.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "dbtestfixture.h"
#include "testconfig.h"

// The lines a pass logs while it runs and when it ends, against a slow canned site.
class tst_ClientPassProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void longPassReportsProgress();
    void quietPasses_data();
    void quietPasses();

private:
    DbTestFixture fixture;
    DbManager *db = nullptr;
};

static QStringList passLines;
static QtMessageHandler previousHandler = nullptr;

// Info messages stop here, whether kept or not. Other types go on to the handler that was
// installed before, so warnings still reach the test output.
static void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtInfoMsg && text.startsWith(QLatin1String("Pass of ")))
        passLines << text;
    if (type != QtInfoMsg)
        previousHandler(type, context, text);
}

static QJsonObject row(int i)
{
    return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
        {"modified", "2024-01-01 10:00:00.000"}};
}

static QJsonObject deletedKey(int i)
{
    return QJsonObject {{"id", i}, {"schema", "public"}, {"table", "items"},
        {"keys", QJsonObject {{"id", i}}}, {"deleted", "2024-01-02T10:00:00"}};
}

void tst_ClientPassProgress::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QString error;
    QVERIFY2(fixture.setUp(QStringLiteral("passprogress"), &error), qPrintable(error));
    QVERIFY2(fixture.exec(QStringLiteral("CREATE TABLE items (id integer PRIMARY KEY, name text, "
                                         "modified timestamp NOT NULL DEFAULT localtimestamp)"),
                 &error),
        qPrintable(error));
    db = new DbManager(QStringLiteral("passprogress"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
}

void tst_ClientPassProgress::cleanupTestCase()
{
    // The connection must be closed by deleting its owner before removeDatabase(), which warns
    // about a connection still in use. The message handler goes back last, so messages of the
    // teardown still pass through captureMessage().
    delete db;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_passprogress"));
    fixture.tearDown();
    qInstallMessageHandler(previousHandler);
}

void tst_ClientPassProgress::init()
{
    QVERIFY(fixture.exec(QStringLiteral("TRUNCATE items")));
    passLines.clear();
}

void tst_ClientPassProgress::longPassReportsProgress()
{
    // GIVEN a first pull of 3000 rows and 2 deleted keys, each of its 8 answers (6 full pages of
    // rows, an empty one, a page of deleted keys) given 1.5 s after it was asked for
    CannedSite site;
    site.setResponder(CannedSite::pagedRows(3000, row, 2, deletedKey));
    site.setAnswerDelay(1500);
    Client client(
        nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"), site.serverPort(), "s1");
    QSignalSpy finished(&client, &Client::replayFinished);
    const QDateTime started = QDateTime::currentDateTime();
    client.start(SyncTable(QStringLiteral("items"), QString(), QString(), 5, QString()));

    // WHEN it runs for more than 10 s
    QVERIFY(finished.wait(60000));
    QCOMPARE(site.requestCount(), 8);

    // THEN every 10 s it says how far it is
    const QRegularExpression progress(
        "^Pass of items from s1 running for (\\d+) s: phase (rows|deleted keys), (\\d+) rows "
        "and (\\d) deleted keys applied so far, (\\d+) rows/s$");
    // At least one progress line and the closing one: 8 answers at 1.5 s each make a pass of at
    // least 12 s, which crosses the 10 s mark.
    QVERIFY2(passLines.size() >= 2, qPrintable(passLines.join('\n')));
    for (int i = 0; i < passLines.size() - 1; ++i) {
        const QRegularExpressionMatch match = progress.match(passLines.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(passLines.at(i)));
        const int seconds = match.captured(1).toInt();
        // Line i is due at 10 * (i + 1) s and may come up to 4 s late, so the first one must say
        // 10 to 14.
        QVERIFY2(
            seconds >= 10 * (i + 1) && seconds <= 10 * (i + 1) + 4, qPrintable(passLines.at(i)));
        const int rows = match.captured(3).toInt();
        // Rows are counted in whole pages of 500; a number in between would mean that a page was
        // reported half applied.
        QVERIFY2(rows % 500 == 0 && rows <= 3000, qPrintable(passLines.at(i)));
        // At least 10 s have gone by, so the rate cannot exceed a tenth of what was applied: 3000
        // rows allow at most 300 rows/s. For later lines the bound is only looser.
        QVERIFY(match.captured(5).toInt() <= (rows + match.captured(4).toInt()) / 10);
    }
    // and it ends with one line of what it did; the empty page applied nothing
    const QRegularExpression done("^Pass of items from s1 done: 3000 rows and 2 deleted keys "
                                  "applied, 7 pages, (\\d+\\.\\d) s; due again from (.+)$");
    // The 7 pages are the 6 of rows and the one of deleted keys.
    const QRegularExpressionMatch match = done.match(passLines.last());
    QVERIFY2(match.hasMatch(), qPrintable(passLines.last()));
    QVERIFY(match.captured(1).toDouble() >= 12.0);
    const QDateTime due = QDateTime::fromString(match.captured(2), "yyyy-MM-dd HH:mm:ss");
    // The due time counts from the start of the pass: the 5 given to start() comes out as 300 s.
    // The 2 s of tolerance would not cover a time counted from the end, at least 12 s later.
    QVERIFY2(qAbs(due.secsTo(started.addSecs(300))) <= 2, qPrintable(match.captured(2)));
    // Both deleted keys name rows pulled earlier in the same pass, which leaves 3000 - 2.
    QCOMPARE(fixture.value("SELECT count(*) FROM items").toInt(), 2998);
}

void tst_ClientPassProgress::quietPasses_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("nothing to apply") << CannedSite::jsonAnswer(QJsonArray()) << true;
    // Two rows are less than a full page of 500, so they are applied and the pass moves on to the
    // deleted keys, where it fails.
    QTest::newRow("failed after a page")
        << CannedSite::jsonAnswer(QJsonArray {row(1), row(2)}) << false;
}

// A pass that applied nothing, or failed, says nothing of its own; the scheduler reports it.
void tst_ClientPassProgress::quietPasses()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, succeeds);

    CannedSite site;
    site.setResponder([&](const CannedSite::Request &request) {
        // An object parses as JSON but is not the array a page has to be, so the error comes after
        // the rows were applied.
        if (!succeeds && request.path == QLatin1String("/GetDeletedData"))
            return CannedSite::jsonAnswer(QByteArray("{}"));
        return request.path == QLatin1String("/GetDeletedData")
            ? CannedSite::jsonAnswer(QJsonArray())
            : answer;
    });
    Client client(
        nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"), site.serverPort(), "s1");
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    client.start(SyncTable(QStringLiteral("items"), QString(), QString(), 5, QString()));
    // Waiting for either signal lets a pass that ends the wrong way fail at the next check instead
    // of running into the timeout.
    QTRY_COMPARE(finished.size() + failed.size(), 1);
    QCOMPARE(finished.size(), succeeds ? 1 : 0);
    QCOMPARE(passLines, QStringList());
}

QTEST_GUILESS_MAIN(tst_ClientPassProgress)
#include "tst_clientpassprogress.moc"
