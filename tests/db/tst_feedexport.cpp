#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QtTest>

#include "db/dbmanager.h"
#include "db/deletedkeyretention.h"
#include "db/feedexport.h"
#include "dbtestfixture.h"
#include "testconfig.h"

// The change feed on the serving side, through the real capture trigger and the log: what a
// pass between two cursors exports, however long its transactions ran and whatever their rows'
// modified say.
class tst_FeedExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void idleThenExactChanges();
    void longOpenTransaction();
    void largeBatchInPages();
    void originLeftOut();
    void stampOnlyGrows();
    void hostileCursors_data();
    void hostileCursors();
    void trimmedLogExpiresCursor();

private:
    struct Pass
    {
        QStringList rows; // ids of the rows exported, in order of the pages
        QStringList deleted; // ids of the deleted keys
        int rowPages = 0;
        QString upto;
    };
    // A whole pass from since, as the puller walks it; a full pass when since is empty.
    Pass pass(const QString &since, const QString &skipOrigin = QString());
    QString exec(const QString &sql) { return fixture.exec(sql) ? QString() : sql; }

    DbTestFixture fixture;
    DbManager *db = nullptr;
};

void tst_FeedExport::initTestCase()
{
    QString error;
    if (!fixture.setUp(QStringLiteral("feedexport"), &error))
        QFAIL(qPrintable(error));
    db = new DbManager(QStringLiteral("feed"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
}

void tst_FeedExport::init()
{
    QVERIFY(fixture.exec(QStringLiteral(
        "DROP TABLE IF EXISTS items; TRUNCATE sync.change_log, sync.change_log_marks;"
        "CREATE TABLE items (id int PRIMARY KEY, name text,"
        " modified timestamp NOT NULL DEFAULT localtimestamp);"
        "INSERT INTO items (id, name, modified) SELECT i, 'row ' || i,"
        " '2020-01-01'::timestamp + i * interval '1 s' FROM generate_series(1, 10) i")));
    db->forgetTable(QStringLiteral("items"));
}

void tst_FeedExport::cleanupTestCase()
{
    delete db;
    QSqlDatabase::removeDatabase(QStringLiteral("feed"));
    fixture.tearDown();
}

tst_FeedExport::Pass tst_FeedExport::pass(const QString &since, const QString &skipOrigin)
{
    Pass result;
    FeedExport feed(*db, QStringLiteral("items"), QStringLiteral("items"));
    FeedExport::Cursors cursors {since, QString(), QString(), skipOrigin};
    if (feed.prepare(cursors) != FeedExport::Outcome::Ready)
        return result;
    result.upto = cursors.upto;
    if (since.isEmpty())
        return result;
    for (bool rows : {true, false}) {
        QString next;
        cursors.after.clear();
        do {
            QByteArray json;
            const bool ok = rows ? feed.changedRows(json, cursors, QString(), next)
                                 : feed.deletedKeys(json, cursors, next);
            if (!ok)
                return Pass();
            result.rowPages += rows ? 1 : 0;
            for (const QJsonValue &element : QJsonDocument::fromJson(json).array()) {
                const QJsonObject object = element.toObject();
                if (rows)
                    result.rows << QString::number(object.value("id").toInt());
                else
                    result.deleted << object.value("keys").toObject().value("id").toString();
            }
            cursors.after = next;
        } while (!next.isEmpty());
    }
    result.deleted.sort();
    return result;
}

void tst_FeedExport::idleThenExactChanges()
{
    // A first (full) pass takes the cursor and installs the capture.
    const QString start = pass(QString()).upto;
    QVERIFY(!start.isEmpty());
    // An idle pass exports nothing.
    const Pass idle = pass(start);
    QCOMPARE(idle.rows, QStringList());
    QCOMPARE(idle.deleted, QStringList());

    // WHEN rows are inserted, updated (one twice), deleted, one re-keyed and one inserted and
    // deleted again between the passes
    for (const char *sql : {"INSERT INTO items (id, name) VALUES (101, 'a'), (102, 'b')",
             "UPDATE items SET name = 'one' WHERE id = 1", "DELETE FROM items WHERE id = 2",
             "UPDATE items SET id = 303 WHERE id = 3", "UPDATE items SET name = 'x' WHERE id = 4",
             "UPDATE items SET name = 'y' WHERE id = 4",
             "INSERT INTO items (id, name) VALUES (500, 'gone')",
             "DELETE FROM items WHERE id = 500"})
        QCOMPARE(exec(QString::fromLatin1(sql)), QString());

    // THEN the next pass exports exactly those keys, each once: rows where they exist, deleted
    // keys where they do not
    const Pass changed = pass(idle.upto);
    QStringList rows = changed.rows;
    rows.sort();
    QCOMPARE(rows, QStringList({"1", "101", "102", "303", "4"}));
    QCOMPARE(changed.deleted, QStringList({"2", "3", "500"}));
    // and the pass after it nothing again
    QCOMPARE(pass(changed.upto).rows, QStringList());
    QCOMPARE(pass(changed.upto).deleted, QStringList());
}

void tst_FeedExport::longOpenTransaction()
{
    const QString start = pass(QString()).upto;
    // GIVEN a transaction that stamps a row two hours back and stays open across passes
    QSqlDatabase other = QSqlDatabase::cloneDatabase(fixture.db(), QStringLiteral("long"));
    QVERIFY(other.open());
    {
        QSqlQuery query(other);
        QVERIFY(query.exec("BEGIN"));
        QVERIFY(query.exec("UPDATE items SET name = 'late', modified = localtimestamp - "
                           "interval '2 hours' WHERE id = 5"));
        QCOMPARE(exec("UPDATE items SET name = 'quick' WHERE id = 6"), QString());
        const Pass first = pass(start);
        QCOMPARE(first.rows, QStringList({"6"}));
        const Pass second = pass(first.upto);
        QCOMPARE(second.rows, QStringList());
        QVERIFY(query.exec("COMMIT"));
        // THEN the pass after the commit gets the row, old as its modified is
        const Pass third = pass(second.upto);
        QCOMPARE(third.rows, QStringList({"5"}));
        QCOMPARE(pass(third.upto).rows, QStringList());
    }
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("long"));
}

// One statement's 1,200 changes (one transaction) come in pages of the log, each row once.
void tst_FeedExport::largeBatchInPages()
{
    const QString start = pass(QString()).upto;
    QCOMPARE(exec("INSERT INTO items (id, name) SELECT i, 'n' FROM generate_series(11, 1210) i"),
        QString());
    const Pass changed = pass(start);
    QCOMPARE(changed.rows.size(), 1200);
    QCOMPARE(QSet<QString>(changed.rows.begin(), changed.rows.end()).size(), 1200);
    QCOMPARE(changed.rowPages, 3);
}

// Rows written by an applying session that names its peer are left out for that peer only.
void tst_FeedExport::originLeftOut()
{
    const QString start = pass(QString()).upto;
    QCOMPARE(exec("SELECT set_config('rz_sync.origin', 'site-b', false);"
                  "UPDATE items SET name = 'from b' WHERE id = 7;"
                  "SELECT set_config('rz_sync.origin', '', false);"
                  "UPDATE items SET name = 'local' WHERE id = 8"),
        QString());
    QCOMPARE(pass(start, QStringLiteral("site-b")).rows, QStringList({"8"}));
    QStringList all = pass(start, QStringLiteral("site-c")).rows;
    all.sort();
    QCOMPARE(all, QStringList({"7", "8"}));
}

// Of two transactions updating one row, the one that started first and commits last leaves the
// newer modified, so that no puller keeps the other's version as the newer one.
void tst_FeedExport::stampOnlyGrows()
{
    pass(QString());
    QSqlDatabase other = QSqlDatabase::cloneDatabase(fixture.db(), QStringLiteral("early"));
    QVERIFY(other.open());
    {
        QSqlQuery early(other);
        QVERIFY(early.exec("BEGIN"));
        QVERIFY(early.exec("SELECT 1"));
        QTest::qWait(20);
        QCOMPARE(exec("UPDATE items SET name = 'later start' WHERE id = 3"), QString());
        // (compared in PostgreSQL: the step is a microsecond, finer than a QDateTime)
        const QString between
            = fixture.value("SELECT modified::text FROM items WHERE id = 3").toString();
        QVERIFY(early.exec("UPDATE items SET name = 'earlier start' WHERE id = 3"));
        QVERIFY(early.exec("COMMIT"));
        QVERIFY(
            fixture.value("SELECT modified > '" + between + "'::timestamp FROM items WHERE id = 3")
                .toBool());
    }
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("early"));
}

void tst_FeedExport::hostileCursors_data()
{
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("upto");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a snapshot") << "x:y:"
                                    << ""
                                    << ""
                                    << "cursor is not a snapshot";
    QTest::newRow("statement in it") << "1:2:3);DROP TABLE items;--"
                                     << ""
                                     << ""
                                     << "cursor is not a snapshot";
    QTest::newRow("too long") << "1:2:" + QString(40000, '1') << ""
                              << ""
                              << "cursor is not a snapshot";
    QTest::newRow("bad upto") << ""
                              << "1:2:a"
                              << ""
                              << "cursor_upto is not a snapshot";
    QTest::newRow("bad position") << ""
                                  << ""
                                  << "7"
                                  << "cursor_after is not a log position";
    QTest::newRow("xmin above xmax") << "9:3:"
                                     << ""
                                     << ""
                                     << "not a snapshot: ";
    QTest::newRow("upto ahead") << ""
                                << "1:99999999999:"
                                << ""
                                << "cursor_upto lies ahead of the database";
}

// A cursor of the wrong form is refused with one warning, before any page is read.
void tst_FeedExport::hostileCursors()
{
    QFETCH(QString, since);
    QFETCH(QString, upto);
    QFETCH(QString, after);
    QFETCH(QString, reason);
    pass(QString());
    FeedExport feed(*db, QStringLiteral("items"), QStringLiteral("items"));
    FeedExport::Cursors cursors {since, upto, after, QString()};
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(
            QStringLiteral("^Cursor rejected: ") + QRegularExpression::escape(reason)));
    QCOMPARE(feed.prepare(cursors), FeedExport::Outcome::Refused);
}

// The purge trims the log below the newest mark older than the retention: a cursor that had not
// seen all of it has expired, one taken after it has not.
void tst_FeedExport::trimmedLogExpiresCursor()
{
    const QString old = pass(QString()).upto;
    QCOMPARE(exec("UPDATE items SET name = 'old change' WHERE id = 9"), QString());
    // A mark two days old above every entry (other sessions of the cluster may hold the xmin of
    // a snapshot lower).
    QCOMPARE(exec("INSERT INTO sync.change_log_marks (taken, horizon) SELECT now() - interval "
                  "'2 days', (max(txid)::text::bigint + 1)::text::xid8 FROM sync.change_log"),
        QString());
    QVERIFY(DeletedKeyRetention::trimChangeLog(*db, 1) >= 1);
    QCOMPARE(fixture.value("SELECT count(*) FROM sync.change_log").toInt(), 0);

    FeedExport feed(*db, QStringLiteral("items"), QStringLiteral("items"));
    FeedExport::Cursors expired {old, QString(), QString(), QString()};
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cursor of items expired"));
    QCOMPARE(feed.prepare(expired), FeedExport::Outcome::Expired);
    // A cursor that saw every transaction below the mark still holds.
    const QString xmax
        = fixture.value("SELECT pg_snapshot_xmax(pg_current_snapshot())::text").toString();
    FeedExport::Cursors valid {xmax + ':' + xmax + ':', QString(), QString(), QString()};
    QCOMPARE(feed.prepare(valid), FeedExport::Outcome::Ready);
}

QTEST_GUILESS_MAIN(tst_FeedExport)
#include "tst_feedexport.moc"
