/*
 * Checks that meeting two snapshots gives one that sees exactly the transactions both of them see,
 * and that malformed snapshot text is refused. Qt Test runs each test slot once per row of the
 * _data slot with the same name. The rows hold snapshots as text in the form xmin:xmax:running,
 * which parse turns into objects before meet and sees are tried on them.
 */
#include <QtTest>

#include "db/feedsnapshot.h"

// The snapshot that sees what two snapshots both see, which a watcher of the change log asks
// from: a change that one of them did not see must not be taken as seen.
class tst_FeedSnapshot : public QObject
{
    Q_OBJECT

private slots:
    void meetSeesWhatBothSee_data();
    void meetSeesWhatBothSee();
    void refusesWhatIsNoSnapshot_data();
    void refusesWhatIsNoSnapshot();
};

void tst_FeedSnapshot::meetSeesWhatBothSee_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("meet");
    QTest::newRow("equal") << "10:14:11,12"
                           << "10:14:11,12"
                           << "10:14:11,12";
    QTest::newRow("one older") << "10:12:"
                               << "15:20:17"
                               << "10:12:";
    // 12 ended before b but was running for a; 17 started after a.
    QTest::newRow("overlapping") << "10:16:12"
                                 << "14:20:14,17"
                                 << "10:16:12,14";
    // The smaller xmax, 30, bounds the result, so 33 drops out; 7 stays although the other xmin is
    // 20, and 25, running in both, is listed once.
    QTest::newRow("running below the other's xmin") << "20:30:25"
                                                    << "5:40:7,25,33"
                                                    << "5:30:7,25";
    QTest::newRow("none running") << "100:100:"
                                  << "90:95:"
                                  << "90:95:";
}

void tst_FeedSnapshot::meetSeesWhatBothSee()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, meet);
    FeedSnapshot first, second;
    QVERIFY(FeedSnapshot::parse(a, first));
    QVERIFY(FeedSnapshot::parse(b, second));
    const FeedSnapshot both = FeedSnapshot::meet(first, second);
    QCOMPARE(both.text(), meet);
    QCOMPARE(FeedSnapshot::meet(second, first).text(), meet);
    // Tests the meaning and not just the text: for bounds such as 5 and 40 the xids reach below
    // xmin and past xmax.
    for (quint64 xid = 0; xid < 60; ++xid)
        QCOMPARE(both.sees(xid), first.sees(xid) && second.sees(xid));
}

void tst_FeedSnapshot::refusesWhatIsNoSnapshot_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("xmin above xmax") << "20:10:";
    QTest::newRow("running below xmin") << "10:20:5";
    // A running id must be below xmax but may equal xmin, as 14 does in 14:20:14,17.
    QTest::newRow("running at xmax") << "10:20:20";
    QTest::newRow("not numbers") << "a:b:";
}

void tst_FeedSnapshot::refusesWhatIsNoSnapshot()
{
    QFETCH(QString, text);
    FeedSnapshot snapshot;
    QVERIFY(!FeedSnapshot::parse(text, snapshot));
}

QTEST_GUILESS_MAIN(tst_FeedSnapshot)
#include "tst_feedsnapshot.moc"
