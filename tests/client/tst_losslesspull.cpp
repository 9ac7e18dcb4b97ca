#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "cannedsite.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/pageexport.h"
#include "faultsitepair.h"
#include "faultsitetable.h"
#include "siteconfig.h"
#include "siteprocess.h"
#include "testconfig.h"
#include "testdatabase.h"

// Two real sites: a first pull that runs while the owner of site A's table keeps changing it,
// the same pull from a peer that pages by offset alone, and rows whose key changes or whose
// content PostgreSQL cannot read as text.
class tst_LosslessPull : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstPullWhileOwnerWrites();
    void firstPullFromPlainPeer();
    void rekeyedRowAndUnreadableJson();

private:
    static QString recordedPasses()
    {
        return QStringLiteral("SELECT count(*) FROM sync.sync_table");
    }
};

static const int Rows = 20000; // 40 pages
// Rows the owner deletes and updates per tick of its writer, and at most in all.
static const int WritesPerTick = 10;
static const int MaxWrites = Rows / 4;

void tst_LosslessPull::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
}

// Every update or delete of a row that sorts before the reader's position shifts the rows after
// it; paged by offset, rows at page boundaries were passed over and, being old, never came again.
void tst_LosslessPull::firstPullWhileOwnerWrites()
{
    // GIVEN site A holding 20,000 rows last changed two days ago, and site B pulling them
    FaultSitePair sites;
    QString error;
    QVERIFY2(sites.create(QStringLiteral("lossless_busy"), Rows, &error), qPrintable(error));
    const QSqlDatabase dbA = sites.a(), dbB = sites.b();
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));

    // WHEN A's owner deletes and updates the earliest rows, ten of each every few milliseconds,
    // from before B's first request until B has recorded its first pass
    int writes = 0;
    QString writeError;
    QTimer writer;
    writer.setInterval(5);
    QObject::connect(&writer, &QTimer::timeout, [&] {
        if (writes >= MaxWrites)
            return;
        QStringList deleted, updated;
        for (int i = 0; i < WritesPerTick; ++i) {
            deleted << QString::number(2 * (writes + i) + 1);
            updated << QString::number(2 * (writes + i) + 2);
        }
        // One statement per exec: of several, the driver reports only the first one's result.
        const QString table = FaultSiteTable::name();
        QString failed;
        if (!TestDatabase::exec(dbA,
                QStringLiteral("DELETE FROM %1 WHERE id IN (%2)").arg(table, deleted.join(',')),
                &failed)
            || !TestDatabase::exec(dbA,
                QStringLiteral("UPDATE %1 SET label = 'changed' WHERE id IN (%2)")
                    .arg(table, updated.join(',')),
                &failed))
            writeError = failed;
        writes += WritesPerTick;
    });
    writer.start();
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::value(dbB, recordedPasses()), QStringLiteral("1"), 90000);
    writer.stop();
    qInfo() << writes << "deletes and updates of early rows during B's first pull";
    QVERIFY2(writeError.isEmpty(), qPrintable(writeError));
    QVERIFY2(writes >= 100, "the pull ended before the owner's writes could shift its pages");

    // THEN B ends with exactly A's rows, every column alike
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 30000);
    QCOMPARE(FaultSiteTable::count(dbB), Rows - writes);
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
    QCOMPARE(siteA.lines(QStringLiteral("Continuation rejected")), QStringList());
}

// A server that knows nothing of continuations ignores the "after" that the puller sends and
// pages by the offset that goes along.
void tst_LosslessPull::firstPullFromPlainPeer()
{
    // GIVEN site A's rows served by a peer that pages by offset alone
    FaultSitePair sites;
    QString error;
    QVERIFY2(sites.create(QStringLiteral("lossless_plain"), Rows, &error), qPrintable(error));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SiteConfig::writeFresh(dir.path(), sites.a().databaseName(), QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    DbManager exporter(QStringLiteral("plain_peer"), false, TestConfig::database());
    QVERIFY(exporter.isDBOpen());
    CannedSite peer;
    peer.setResponder([&exporter](const CannedSite::Request &request) {
        const QString table = request.query.queryItemValue(QStringLiteral("table"));
        const QDateTime since = request.query.hasQueryItem(QStringLiteral("timestamp"))
            ? QDateTime::fromMSecsSinceEpoch(
                request.query.queryItemValue(QStringLiteral("timestamp")).toLongLong())
            : QDateTime();
        const long offset = request.query.queryItemValue(QStringLiteral("offset")).toLong();
        QJsonDocument doc;
        if (request.path == QLatin1String("/GetTableData"))
            PageExport::changedRows(exporter, doc, table, table, since, QString(), offset);
        else
            PageExport::deletedKeys(exporter, doc, table, table, since, offset);
        return CannedSite::jsonAnswer(doc.toJson(QJsonDocument::Compact));
    });

    // WHEN site B pulls the table from it
    QTemporaryDir dirB;
    QVERIFY(dirB.isValid());
    const QString configB = TestDatabase::writeConfig(dirB.path(), sites.b().databaseName(),
        FaultSiteTable::serversXml(QStringLiteral("plain"), peer.serverPort()));
    SiteProcess siteB(QStringLiteral("site B"));
    QVERIFY2(siteB.start(configB, SiteProcess::freePort(), &error), qPrintable(error));

    // THEN B holds exactly A's rows after its first pass, paged by offset while sending
    // continuations
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::value(sites.b(), recordedPasses()), QStringLiteral("1"), 120000);
    QCOMPARE(FaultSiteTable::fingerprint(sites.b()), FaultSiteTable::fingerprint(sites.a()));
    const QList<CannedSite::Request> requests = peer.requests();
    QVERIFY(requests.size() >= Rows / 500 + 2);
    for (int page = 1; page < Rows / 500; ++page) {
        const CannedSite::Request &request = requests.at(page);
        QCOMPARE(request.query.queryItemValue(QStringLiteral("offset")).toInt(), page * 500);
        const QJsonObject after = QJsonDocument::fromJson(
            request.query.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded).toUtf8())
                                      .object();
        QCOMPARE(after.value("id").toInt(), page * 500);
    }
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
}

// An update that changes a row's key reaches the puller as a delete of the old key and the row
// under its new one; a row whose json the owner's PostgreSQL cannot turn into text is deleted by
// its owner as any other, and at the puller too.
void tst_LosslessPull::rekeyedRowAndUnreadableJson()
{
    // GIVEN sites A and B in step on ten rows, two of them with json PostgreSQL cannot unescape
    FaultSitePair sites;
    QString error;
    QVERIFY2(sites.create(QStringLiteral("lossless_keys"), 10, &error), qPrintable(error));
    const QSqlDatabase dbA = sites.a(), dbB = sites.b();
    const QString table = FaultSiteTable::name();
    for (const QSqlDatabase &db : {dbA, dbB})
        QVERIFY2(TestDatabase::exec(
                     db, QStringLiteral("ALTER TABLE %1 ADD COLUMN body json").arg(table), &error),
            qPrintable(error));
    QVERIFY2(TestDatabase::exec(dbA,
                 QStringLiteral("UPDATE %1 SET body = '{\"a\": \"\\u0000\"}' WHERE id = 3;"
                                "UPDATE %1 SET body = '{\"a\": \"\\ud800\"}' WHERE id = 4")
                     .arg(table),
                 &error),
        qPrintable(error));
    SiteProcess siteA(QStringLiteral("site A"));
    SiteProcess siteB(QStringLiteral("site B"));
    QVERIFY2(sites.startA(siteA, &error), qPrintable(error));
    QVERIFY2(sites.startB(siteB, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);

    // WHEN A's owner gives row 5 the key 1005 and deletes rows 3 and 4
    for (const QString &sql : {QStringLiteral("UPDATE %1 SET id = 1005 WHERE id = 5"),
             QStringLiteral("DELETE FROM %1 WHERE id = 3"),
             QStringLiteral("DELETE FROM %1 WHERE id = 4")})
        QVERIFY2(TestDatabase::exec(dbA, sql.arg(table), &error), qPrintable(error));

    // THEN B follows: no row under the old keys, the re-keyed row under its new one
    QTRY_COMPARE_WITH_TIMEOUT(
        FaultSiteTable::fingerprint(dbB), FaultSiteTable::fingerprint(dbA), 60000);
    QCOMPARE(FaultSiteTable::value(dbB,
                 QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY id) FROM %1").arg(table)),
        QStringLiteral("1,2,6,7,8,9,10,1005"));
    QCOMPARE(siteB.lines(QStringLiteral("Critical:")), QStringList());
}

QTEST_GUILESS_MAIN(tst_LosslessPull)
#include "tst_losslesspull.moc"
