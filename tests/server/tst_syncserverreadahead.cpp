#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QtTest>

#include <thread>

#include "server/readahead.h"
#include "server/request.h"

namespace {

const int PageSize = 500;

SyncServerRequest get(const QString &target)
{
    return SyncServerRequest(
        QStringLiteral("GET %1 HTTP/1.0\r\nHost: x\r\n\r\n").arg(target).toUtf8());
}

QString continuation(const QJsonObject &key)
{
    return QString::fromLatin1(
        QUrl::toPercentEncoding(QJsonDocument(key).toJson(QJsonDocument::Compact)));
}

// A page as the server writes it: rows is the number of rows, each with id, modified and a
// nested object like a deleted key's record.
QByteArray pageBody(int rows, int firstId = 1)
{
    QJsonArray array;
    for (int i = 0; i < rows; ++i) {
        const int id = firstId + i;
        array.append(QJsonObject {{"id", id},
            {"modified", QStringLiteral("2020-01-01 00:00:%1.000").arg(id % 60, 2, 10, QChar('0'))},
            {"keys", QJsonObject {{"id", id}, {"note", "a\n    {"}}}, {"name", "x"}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

// The request for the page after the n-th, and its key, as peer "p" sends it.
SyncServerRequest page(int n)
{
    return get(QStringLiteral("/GetTableData?table=t&after=%1").arg(n));
}

QString key(int n)
{
    return SyncServerReadAhead::keyOf(page(n), "p");
}

} // namespace

class tst_SyncServerReadAhead : public QObject
{
    Q_OBJECT

private slots:
    void nextRequestFollowsLastRow();
    void nextRequestOnlyForFullContinuedPages_data();
    void nextRequestOnlyForFullContinuedPages();
    void keysTellRequestsApart_data();
    void keysTellRequestsApart();
    void continuationCountsByItsValues();
    void answerIsUsedOnce();
    void takeWaitsForAnswerBeingBuilt();
    void takeGivesUpWhenAbandonedOrStopped();
    void oldAnswersExpire();
    void boundedInNumber();
    void readsAheadToTheDepth();
};

void tst_SyncServerReadAhead::nextRequestFollowsLastRow()
{
    const QString target = QStringLiteral("/GetTableData?table=items&filter=a%20%3D%201&compress="
                                          "true&timestamp=1000&offset=500&after=")
        + continuation({{"id", 500}, {"modified", "2020-01-01 00:00:20.000"}});
    const SyncServerRequest request = get(target);
    SyncServerRequest next {QByteArray()};
    QVERIFY(SyncServerReadAhead::nextRequest(request, pageBody(PageSize, 501), PageSize, next));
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
    QCOMPARE(SyncServerReadAhead::keyOf(next, "peer"), SyncServerReadAhead::keyOf(sent, "peer"));
}

void tst_SyncServerReadAhead::nextRequestOnlyForFullContinuedPages_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    const QString after = QStringLiteral("&after=") + continuation({{"id", 1}, {"modified", "t"}});
    QTest::newRow("no continuation")
        << QStringLiteral("/GetTableData?table=items&offset=500") << pageBody(PageSize);
    QTest::newRow("short page") << QStringLiteral("/GetTableData?table=items") + after
                                << pageBody(PageSize - 1);
    QTest::newRow("empty page") << QStringLiteral("/GetTableData?table=items") + after
                                << QByteArray("[\n]\n");
    QTest::newRow("failed export")
        << QStringLiteral("/GetTableData?table=items") + after << QByteArray();
    QTest::newRow("member missing in the last row")
        << QStringLiteral("/GetTableData?table=items&after=")
            + continuation({{"id", 1}, {"sequence", 2}})
        << pageBody(PageSize);
}

void tst_SyncServerReadAhead::nextRequestOnlyForFullContinuedPages()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    SyncServerRequest next {QByteArray()};
    QVERIFY(!SyncServerReadAhead::nextRequest(get(target), body, PageSize, next));
    QVERIFY(!next.isValid());
}

void tst_SyncServerReadAhead::keysTellRequestsApart_data()
{
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("otherPeer");
    QTest::addColumn<bool>("same");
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

void tst_SyncServerReadAhead::continuationCountsByItsValues()
{
    auto keyWith = [](const char *after) {
        return SyncServerReadAhead::keyOf(
            get(QStringLiteral("/GetTableData?table=t&after=")
                + QString::fromLatin1(QUrl::toPercentEncoding(after))),
            "p");
    };
    QCOMPARE(
        keyWith("{ \"modified\": \"x\", \"id\": 1.0 }"), keyWith("{\"id\":1,\"modified\":\"x\"}"));
    QVERIFY(keyWith("{\"id\":2,\"modified\":\"x\"}") != keyWith("{\"id\":1,\"modified\":\"x\"}"));
    QVERIFY(
        keyWith("{\"id\":\"1\",\"modified\":\"x\"}") != keyWith("{\"id\":1,\"modified\":\"x\"}"));
}

void tst_SyncServerReadAhead::answerIsUsedOnce()
{
    SyncServerReadAhead ahead(4, 1000, 60000);
    SyncServerRequest start {QByteArray()};
    QVERIFY(ahead.follow(page(1), "p", start));
    QCOMPARE(start.after(), QStringLiteral("1"));
    QVERIFY(!ahead.follow(page(1), "p", start)); // being built
    QVERIFY(!ahead.finish(key(1), "answer", SyncServerRequest(QByteArray()), "p"));
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    QVERIFY(!ahead.take(SyncServerReadAhead::keyOf(page(1), "q"), 0, answer, next));
    QVERIFY(ahead.take(key(1), 0, answer, next));
    QCOMPARE(answer, QByteArray("answer"));
    QVERIFY(!next.isValid());
    QVERIFY(!ahead.take(key(1), 0, answer, next));
    QCOMPARE(ahead.size(), 0);
}

void tst_SyncServerReadAhead::takeWaitsForAnswerBeingBuilt()
{
    SyncServerReadAhead ahead(4, 1000, 60000);
    SyncServerRequest start {QByteArray()};
    QVERIFY(ahead.follow(page(1), "p", start));
    QVERIFY(ahead.startBuilding(key(1)));
    QVERIFY(!ahead.startBuilding(key(1)));
    std::thread builder([&ahead] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ahead.finish(key(1), "late", SyncServerRequest(QByteArray()), "p");
    });
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    const bool taken = ahead.take(key(1), 10000, answer, next);
    builder.join();
    QVERIFY(taken);
    QCOMPARE(answer, QByteArray("late"));

    // Too late: the request is answered without it, and the answer stays unused.
    QVERIFY(ahead.follow(page(2), "p", start));
    QVERIFY(ahead.startBuilding(key(2)));
    QVERIFY(!ahead.take(key(2), 20, answer, next));

    // Still waiting for a worker: the request builds the page itself, at once, and the worker
    // that comes to it later leaves it.
    QVERIFY(ahead.follow(page(3), "p", start));
    QElapsedTimer waited;
    waited.start();
    QVERIFY(!ahead.take(key(3), 30000, answer, next));
    QVERIFY(waited.elapsed() < 10000);
    QVERIFY(!ahead.startBuilding(key(3)));
}

void tst_SyncServerReadAhead::takeGivesUpWhenAbandonedOrStopped()
{
    for (const bool stop : {false, true}) {
        SyncServerReadAhead ahead(4, 1000, 60000);
        SyncServerRequest start {QByteArray()};
        QVERIFY(ahead.follow(page(1), "p", start));
        QVERIFY(ahead.startBuilding(key(1)));
        std::thread builder([&ahead, stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stop)
                ahead.stop();
            else
                ahead.abandon(key(1));
        });
        QElapsedTimer waited;
        waited.start();
        QByteArray answer;
        SyncServerRequest next {QByteArray()};
        QVERIFY(!ahead.take(key(1), 30000, answer, next));
        builder.join();
        QVERIFY(waited.elapsed() < 20000);
        QCOMPARE(ahead.follow(page(1), "p", start), !stop);
    }
}

void tst_SyncServerReadAhead::oldAnswersExpire()
{
    SyncServerReadAhead ahead(4, 1000, 30);
    SyncServerRequest start {QByteArray()};
    QVERIFY(ahead.follow(page(1), "p", start));
    ahead.finish(key(1), "answer", SyncServerRequest(QByteArray()), "p");
    QTest::qWait(60);
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    QVERIFY(!ahead.take(key(1), 0, answer, next));
    QCOMPARE(ahead.size(), 0);
}

// Room is made by dropping the oldest built answer, never one still being built; answers are
// bounded in bytes as well.
void tst_SyncServerReadAhead::boundedInNumber()
{
    SyncServerReadAhead ahead(2, 10, 60000);
    SyncServerRequest start {QByteArray()};
    const SyncServerRequest none {QByteArray()};
    QVERIFY(ahead.follow(page(1), "p", start));
    QVERIFY(ahead.follow(page(2), "p", start));
    QVERIFY(!ahead.follow(page(3), "p", start));
    ahead.finish(key(1), "A", none, "p");
    QVERIFY(ahead.follow(page(3), "p", start));
    QCOMPARE(ahead.size(), 2);
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    QVERIFY(!ahead.take(key(1), 0, answer, next));

    // Bytes: an answer that would pass the bound is not kept, and a taken one frees its room.
    ahead.finish(key(2), "123456", none, "p");
    ahead.finish(key(3), "12345", none, "p");
    QVERIFY(!ahead.take(key(3), 0, answer, next));
    QVERIFY(ahead.take(key(2), 0, answer, next));
    QVERIFY(ahead.follow(page(4), "p", start));
    ahead.finish(key(4), "1234567890", none, "p");
    QVERIFY(ahead.take(key(4), 0, answer, next));
}

// A pull is read ahead at most Depth pages beyond its newest request; each request answered
// lets it go one page further, whether the pages ahead are built or still being built.
void tst_SyncServerReadAhead::readsAheadToTheDepth()
{
    QCOMPARE(SyncServerReadAhead::Depth, 3);
    SyncServerReadAhead ahead(16, 1000, 60000);
    SyncServerRequest start {QByteArray()};
    // Page 1 follows a request answered; each builder starts the next once it knows it.
    QVERIFY(ahead.follow(page(1), "p", start));
    QVERIFY(ahead.claimSuccessor(key(1), page(2), "p"));
    QVERIFY(ahead.claimSuccessor(key(2), page(3), "p"));
    QVERIFY(!ahead.claimSuccessor(key(3), page(4), "p"));
    QVERIFY(!ahead.finish(key(1), "1", page(2), "p"));
    QVERIFY(!ahead.finish(key(2), "2", page(3), "p"));
    QVERIFY(!ahead.finish(key(3), "3", page(4), "p"));
    QCOMPARE(ahead.size(), 3);

    // The request for page 1: pages 2 and 3 come nearer, page 4 is due.
    QByteArray answer;
    SyncServerRequest next {QByteArray()};
    QVERIFY(ahead.take(key(1), 0, answer, next));
    QVERIFY(ahead.follow(next, "p", start));
    QCOMPARE(start.after(), QStringLiteral("4"));
    QVERIFY(!ahead.follow(next, "p", start));

    // Page 4 still being built when pages 2 and 3 are asked for: its builder goes on at once.
    QVERIFY(ahead.take(key(2), 0, answer, next));
    QVERIFY(!ahead.follow(next, "p", start));
    QVERIFY(ahead.take(key(3), 0, answer, next));
    QVERIFY(!ahead.follow(next, "p", start));
    QVERIFY(ahead.claimSuccessor(key(4), page(5), "p"));
    QVERIFY(!ahead.finish(key(4), "4", page(5), "p"));

    // Page 5 asked for while still being built: at its end its builder goes on.
    QVERIFY(ahead.take(key(4), 0, answer, next));
    QVERIFY(!ahead.follow(next, "p", start));
    QVERIFY(ahead.finish(key(5), "5", page(6), "p"));

    // The last page of a table has none after it.
    SyncServerReadAhead last(16, 1000, 60000);
    QVERIFY(last.follow(page(1), "p", start));
    QVERIFY(!last.claimSuccessor(key(1), SyncServerRequest(QByteArray()), "p"));
    QVERIFY(!last.finish(key(1), "1", SyncServerRequest(QByteArray()), "p"));
    QVERIFY(!last.follow(page(1), "p", start));
}

QTEST_GUILESS_MAIN(tst_SyncServerReadAhead)
#include "tst_syncserverreadahead.moc"
