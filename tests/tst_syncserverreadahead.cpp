/*
 * Checks the building of answers before they are asked for, without a server or a database.
 * Requests are parsed from hand-made HTTP text and pages are made as JSON, so nextRequest() and
 * keyOf() can be tried as plain functions. The other tests drive the store of answers through its
 * life: begin() reserves a key, finish() or abandon() ends the building, and take() hands the
 * answer out and removes it. Where two sides must meet, a second thread plays the builder while
 * the test thread waits in take().
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QtTest>

#include <thread>

#include "syncserverreadahead.h"
#include "syncserverrequest.h"

namespace {

// The row count of a full page, given both to page() and to nextRequest(), so that a body of 499
// rows counts as short and ends the reading ahead.
const int PageSize = 500;

// Wraps target in a minimal HTTP request and lets the class under test parse it. Target must
// already be percent-encoded, as a bare space would end it early. Its own %20 and %3D survive
// because arg() is called once and doesn't look again at the text it puts in.
SyncServerRequest get(const QString &target)
{
    return SyncServerRequest(
        QStringLiteral("GET %1 HTTP/1.0\r\nHost: x\r\n\r\n").arg(target).toUtf8());
}

// Gives the value of an "after" item: the key as compact JSON, then percent-encoded so that its
// quotes, braces and colons can stand in a URL. The encoded text is pure ASCII, so fromLatin1()
// loses nothing.
QString continuation(const QJsonObject &key)
{
    return QString::fromLatin1(
        QUrl::toPercentEncoding(QJsonDocument(key).toJson(QJsonDocument::Compact)));
}

// A page as the server writes it: rows is the number of rows, each with id, modified and a
// nested object like a deleted key's record.
QByteArray page(int rows, int firstId = 1)
{
    QJsonArray array;
    for (int i = 0; i < rows; ++i) {
        const int id = firstId + i;
        // The seconds are id % 60, which keeps the time valid for large ids: row 1000 gets
        // 00:00:40.000. The nested object has an id of its own and a note that looks like the
        // start of a row, so finding the last row by a careless text search would go wrong.
        array.append(QJsonObject {{"id", id},
            {"modified", QStringLiteral("2020-01-01 00:00:%1.000").arg(id % 60, 2, 10, QChar('0'))},
            {"keys", QJsonObject {{"id", id}, {"note", "a\n    {"}}}, {"name", "x"}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

} // namespace

// Holds no fields: each test makes its own store or uses only the static functions, so no test
// depends on what another left behind.
class tst_SyncServerReadAhead : public QObject
{
    Q_OBJECT

private slots:
    void nextRequestFollowsLastRow();
    // Qt Test calls the slot with the _data suffix first and then runs the test of the same name
    // once for each row it added, so the two names must stay paired.
    void nextRequestOnlyForFullContinuedPages_data();
    void nextRequestOnlyForFullContinuedPages();
    void keysTellRequestsApart_data();
    void keysTellRequestsApart();
    void answerIsUsedOnce();
    void takeWaitsForAnswerBeingBuilt();
    void takeGivesUpWhenAbandonedOrStopped();
    void oldAnswersExpire();
    void boundedInNumber();
    void successorIsBuiltOnce();
};

void tst_SyncServerReadAhead::nextRequestFollowsLastRow()
{
    const QString target = QStringLiteral("/GetTableData?table=items&filter=a%20%3D%201&compress="
                                          "true&timestamp=1000&offset=500&after=")
        + continuation({{"id", 500}, {"modified", "2020-01-01 00:00:20.000"}});
    const SyncServerRequest request = get(target);
    SyncServerRequest next {QByteArray()};
    // The body holds rows 501 to 1000, a full page, so a next request exists. Its offset is 500 +
    // 500 = 1000 and its continuation comes from row 1000, while the table, filter, time and
    // compression are carried over.
    QVERIFY(SyncServerReadAhead::nextRequest(request, page(PageSize, 501), PageSize, next));
    QVERIFY(next.isValid());
    QCOMPARE(next.path(), request.path());
    QCOMPARE(next.table(), QStringLiteral("items"));
    QCOMPARE(next.filter(), QStringLiteral("a = 1"));
    QCOMPARE(next.since(), request.since());
    QVERIFY(next.compress());
    QCOMPARE(next.offset(), 1000L);
    // As the puller writes it: compact, the members of the continuation it sent.
    QCOMPARE(
        next.after(), QStringLiteral("{\"id\":1000,\"modified\":\"2020-01-01 00:00:40.000\"}"));

    // The request the puller then sends has the same key.
    const SyncServerRequest sent = get(QStringLiteral("/GetTableData?table=items&filter=a%20%3D%201"
                                                      "&compress=true&timestamp=1000&offset=1000"
                                                      "&after=")
        + continuation({{"id", 1000}, {"modified", "2020-01-01 00:00:40.000"}}));
    // This equality is what lets an answer built ahead be found: it is stored under the key of the
    // derived request and looked up under the key of the one that arrives.
    QCOMPARE(SyncServerReadAhead::keyOf(next, "peer"), SyncServerReadAhead::keyOf(sent, "peer"));
}

void tst_SyncServerReadAhead::nextRequestOnlyForFullContinuedPages_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    const QString after = QStringLiteral("&after=") + continuation({{"id", 1}, {"modified", "t"}});
    // The page is full here, so the missing continuation alone must stop the reading ahead.
    QTest::newRow("no continuation")
        << QStringLiteral("/GetTableData?table=items&offset=500") << page(PageSize);
    QTest::newRow("short page") << QStringLiteral("/GetTableData?table=items") + after
                                << page(PageSize - 1);
    QTest::newRow("empty page") << QStringLiteral("/GetTableData?table=items") + after
                                << QByteArray("[\n]\n");
    QTest::newRow("failed export")
        << QStringLiteral("/GetTableData?table=items") + after << QByteArray();
    // The continuation names "sequence", which the rows of page() don't have, so no value for the
    // next one can be read from the last row.
    QTest::newRow("member missing in the last row")
        << QStringLiteral("/GetTableData?table=items&after=")
            + continuation({{"id", 1}, {"sequence", 2}})
        << page(PageSize);
}

void tst_SyncServerReadAhead::nextRequestOnlyForFullContinuedPages()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    // Starts out invalid and must still be so after the refusal, so a caller can't mistake it for
    // a request to build.
    SyncServerRequest next {QByteArray()};
    QVERIFY(!SyncServerReadAhead::nextRequest(get(target), body, PageSize, next));
    QVERIFY(!next.isValid());
}

void tst_SyncServerReadAhead::keysTellRequestsApart_data()
{
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("otherPeer");
    QTest::addColumn<bool>("same");
    // The same text as the base request in keysTellRequestsApart(), which has peer "p". Change
    // both together, or the rows no longer differ from it in just the one item they name.
    const QString base = QStringLiteral("/GetTableData?table=t&filter=b%3D1&timestamp=5&after=a");
    QTest::newRow("offset and item order do not matter")
        << QStringLiteral("/GetTableData?after=a&offset=77&timestamp=5&filter=b%3D1&table=t") << "p"
        << true;
    QTest::newRow("peer") << base << "q" << false;
    QTest::newRow("path") << QStringLiteral(
        "/GetDeletedData?table=t&filter=b%3D1&timestamp=5&after=a")
                          << "p" << false;
    QTest::newRow("table") << QStringLiteral(
        "/GetTableData?table=u&filter=b%3D1&timestamp=5&after=a")
                           << "p" << false;
    QTest::newRow("trigger table") << base + QStringLiteral("&ttable=u") << "p" << false;
    QTest::newRow("filter") << QStringLiteral(
        "/GetTableData?table=t&filter=b%3D2&timestamp=5&after=a")
                            << "p" << false;
    QTest::newRow("time") << QStringLiteral(
        "/GetTableData?table=t&filter=b%3D1&timestamp=6&after=a")
                          << "p" << false;
    // A request without a time must not share a key with one that has a time.
    QTest::newRow("no time") << QStringLiteral("/GetTableData?table=t&filter=b%3D1&after=a") << "p"
                             << false;
    QTest::newRow("compressed") << base + QStringLiteral("&compress=true") << "p" << false;
    QTest::newRow("continuation") << QStringLiteral(
        "/GetTableData?table=t&filter=b%3D1&timestamp=5&after=b")
                                  << "p" << false;
}

void tst_SyncServerReadAhead::keysTellRequestsApart()
{
    QFETCH(QString, other);
    QFETCH(QString, otherPeer);
    QFETCH(bool, same);
    const SyncServerRequest base
        = get(QStringLiteral("/GetTableData?table=t&filter=b%3D1&timestamp=5&after=a"));
    QCOMPARE(
        SyncServerReadAhead::keyOf(base, "p") == SyncServerReadAhead::keyOf(get(other), otherPeer),
        same);
}

void tst_SyncServerReadAhead::answerIsUsedOnce()
{
    SyncServerReadAhead ahead(4, 1000, 60000);
    const SyncServerRequest next = get(QStringLiteral("/GetTableData?table=t&after=b"));
    QVERIFY(ahead.begin("k", false));
    QVERIFY(!ahead.begin("k", false)); // already being built
    // False tells the builder that nobody has asked for the page after this one, so it has nothing
    // more to start.
    QVERIFY(!ahead.finish("k", "answer", next));
    QByteArray answer;
    SyncServerRequest taken {QByteArray()};
    // A wait of 0 is enough because the answer is already built. Taking it removes the entry, so
    // the second take() fails and size() falls to 0.
    QVERIFY(ahead.take("k", 0, answer, taken));
    QCOMPARE(answer, QByteArray("answer"));
    QCOMPARE(taken.after(), QStringLiteral("b"));
    QVERIFY(!ahead.take("k", 0, answer, taken));
    QVERIFY(!ahead.take("other", 0, answer, taken));
    QCOMPARE(ahead.size(), 0);
}

void tst_SyncServerReadAhead::takeWaitsForAnswerBeingBuilt()
{
    SyncServerReadAhead ahead(4, 1000, 60000);
    QVERIFY(ahead.begin("k", false));
    std::thread builder([&ahead] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ahead.finish("k", "late", SyncServerRequest(QByteArray()));
    });
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    const bool taken = ahead.take("k", 10000, answer, next);
    // Joined before the result is checked: QVERIFY returns from the function on failure, and
    // destroying a thread that is still joinable ends the whole program.
    builder.join();
    QVERIFY(taken);
    QCOMPARE(answer, QByteArray("late"));

    // Too late: the request is answered without it, and the answer stays unused.
    QVERIFY(ahead.begin("slow", false));
    // Nothing finishes "slow", so take() waits out its 20 ms and returns false.
    QVERIFY(!ahead.take("slow", 20, answer, next));
}

void tst_SyncServerReadAhead::takeGivesUpWhenAbandonedOrStopped()
{
    // Both ways of ending a wait without an answer are tried: the builder giving up on one key,
    // and the whole store stopping.
    for (const bool stop : {false, true}) {
        SyncServerReadAhead ahead(4, 1000, 60000);
        QVERIFY(ahead.begin("k", false));
        std::thread builder([&ahead, stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stop)
                ahead.stop();
            else
                ahead.abandon("k");
        });
        QElapsedTimer waited;
        waited.start();
        QByteArray answer;
        SyncServerRequest next {QByteArray()};
        QVERIFY(!ahead.take("k", 30000, answer, next));
        builder.join();
        // take() returns false on a timeout too, so only the time tells the cases apart: less than
        // 20 s of the 30 s allowed means the waiter was woken.
        QVERIFY(waited.elapsed() < 20000);
        // An abandoned key is free to be begun again, while a stopped store takes no new work.
        QCOMPARE(ahead.begin("k", false), !stop);
    }
}

void tst_SyncServerReadAhead::oldAnswersExpire()
{
    // Answers live for 30 ms here, and the test waits 60 ms before asking.
    SyncServerReadAhead ahead(4, 1000, 30);
    QVERIFY(ahead.begin("k", false));
    ahead.finish("k", "answer", SyncServerRequest(QByteArray()));
    QTest::qWait(60);
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    QVERIFY(!ahead.take("k", 0, answer, next));
    QCOMPARE(ahead.size(), 0);
}

// Room is made by dropping the oldest built answer, never one still being built; answers are
// bounded in bytes as well.
void tst_SyncServerReadAhead::boundedInNumber()
{
    // Room for 2 entries and 10 bytes of answers. With "a" and "b" both being built nothing may be
    // dropped, so "c" is refused until "a" is finished and can make way.
    SyncServerReadAhead ahead(2, 10, 60000);
    QVERIFY(ahead.begin("a", false));
    QVERIFY(ahead.begin("b", false));
    QVERIFY(!ahead.begin("c", false));
    ahead.finish("a", "A", SyncServerRequest(QByteArray()));
    QVERIFY(ahead.begin("c", false));
    QCOMPARE(ahead.size(), 2);
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    QVERIFY(!ahead.take("a", 0, answer, next));

    // Bytes: an answer that would pass the bound is not kept, and a taken one frees its room.
    ahead.finish("b", "123456", SyncServerRequest(QByteArray()));
    // "b" already holds 6 bytes, and 5 more would make 11, over the bound of 10, so "c" is dropped
    // and "b" stays.
    ahead.finish("c", "12345", SyncServerRequest(QByteArray()));
    QVERIFY(!ahead.take("c", 0, answer, next));
    QVERIFY(ahead.take("b", 0, answer, next));
    QVERIFY(ahead.begin("d", false));
    // Exactly 10 bytes still fit, since taking "b" has freed its 6.
    ahead.finish("d", "1234567890", SyncServerRequest(QByteArray()));
    QVERIFY(ahead.take("d", 0, answer, next));
}

// The page after an entry is started exactly once, whether its builder or a request gets there
// first.
void tst_SyncServerReadAhead::successorIsBuiltOnce()
{
    const SyncServerRequest after = get(QStringLiteral("/GetTableData?table=t&after=n"));
    SyncServerRequest successor {QByteArray()};
    {
        // Wanted from the start: the builder starts it once it knows it.
        SyncServerReadAhead ahead(4, 1000, 60000);
        QVERIFY(ahead.begin("k", true));
        // The claim succeeds once, before the answer is finished. After that finish() and extend()
        // both return false, or the same page would be started twice.
        QVERIFY(ahead.claimSuccessor("k"));
        QVERIFY(!ahead.claimSuccessor("k"));
        QVERIFY(!ahead.finish("k", "x", after));
        QVERIFY(!ahead.extend("k", successor));
    }
    {
        // Wanted while being built: the builder starts it when done.
        SyncServerReadAhead ahead(4, 1000, 60000);
        QVERIFY(ahead.begin("k", false));
        QVERIFY(!ahead.claimSuccessor("k"));
        // False because the next request isn't known yet, but the wish is remembered: finish()
        // then returns true, which leaves the start to the builder.
        QVERIFY(!ahead.extend("k", successor));
        QVERIFY(ahead.finish("k", "x", after));
    }
    {
        // Wanted once built: the one who asks starts it.
        SyncServerReadAhead ahead(4, 1000, 60000);
        QVERIFY(ahead.begin("k", false));
        QVERIFY(!ahead.finish("k", "x", after));
        // True hands the stored request to the caller along with the duty to start it, so a second
        // call gets false.
        QVERIFY(ahead.extend("k", successor));
        QCOMPARE(successor.after(), QStringLiteral("n"));
        QVERIFY(!ahead.extend("k", successor));
    }
    {
        // The last page of a table has none.
        SyncServerReadAhead ahead(4, 1000, 60000);
        QVERIFY(ahead.begin("k", true));
        // An invalid next request means that no page follows, which outweighs the wish given to
        // begin().
        QVERIFY(!ahead.finish("k", "x", SyncServerRequest(QByteArray())));
        QVERIFY(!ahead.extend("k", successor));
    }
}

QTEST_GUILESS_MAIN(tst_SyncServerReadAhead)
#include "tst_syncserverreadahead.moc"
