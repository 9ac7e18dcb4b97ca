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
#include "server/request.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

// Inputs the fuzz targets in tests/fuzz found mishandled, replayed through the real code.
class tst_FuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void filterReachesServerUnchanged_data();
    void filterReachesServerUnchanged();

private:
    void exec(const QString &sql);

    QTemporaryDir dir;
    QString dbName;
    DbManager *db = nullptr;
};

void tst_FuzzRegressions::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    dbName = TestDatabase::uniqueName(QStringLiteral("fuzzregressions"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QVERIFY(dir.isValid());
    SiteConfig::writeFresh(dir.path(), dbName, QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("fuzzregressions"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    exec("CREATE TABLE items (id integer PRIMARY KEY, name text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
}

void tst_FuzzRegressions::cleanupTestCase()
{
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_fuzzregressions"));
    TestDatabase::drop(dbName);
}

void tst_FuzzRegressions::exec(const QString &sql)
{
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec(sql));
}

void tst_FuzzRegressions::filterReachesServerUnchanged_data()
{
    QTest::addColumn<QString>("filter");

    // Qt's URL query took a value whose every '%' precedes two hex digits as already encoded.
    QTest::newRow("percent before digits") << "name LIKE '%2023'";
    QTest::newRow("percent before hex letters") << "name LIKE '%ab' OR name LIKE '%CD'";
    QTest::newRow("percent escape of a letter") << "name LIKE '%41'";
    QTest::newRow("percent escape of UTF-8") << "name = '%C3%BE'";
    QTest::newRow("percent before other text") << "name LIKE 'a%' AND name NOT LIKE '%x%'";
    QTest::newRow("query delimiters") << "name = 'x&y=z' OR name = '1+1' OR name = '#1 ?'";
    QTest::newRow("non-ASCII") << QStringLiteral("name = '\u00fe\u00f3r \u20ac'");
}

// The filter of every request of a pass (both pages of rows and the deleted keys) arrives at the
// server as configured.
void tst_FuzzRegressions::filterReachesServerUnchanged()
{
    QFETCH(QString, filter);
    exec("TRUNCATE items");
    exec("DELETE FROM sync.sync_table");

    CannedSite site;
    QVERIFY(site.isListening());
    site.setResponder(CannedSite::pagedRows(501, [](int i) {
        return QJsonObject {{"id", i}, {"name", QStringLiteral("row %1").arg(i)},
            {"modified", "2024-01-01 10:00:00.000"}};
    }));
    Client client(nullptr, db, TestConfig::metrics(), QStringLiteral("127.0.0.1"),
        site.serverPort(), QStringLiteral("fuzz"));
    QSignalSpy finished(&client, &Client::replayFinished);
    QSignalSpy failed(&client, &Client::replayFinishedErr);
    client.start(SyncTable(QStringLiteral("items"), QString(), QString(), 0, filter));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + failed.count(), 1, 20000);
    QTRY_VERIFY(client.findChildren<QNetworkAccessManager *>().isEmpty());
    QCOMPARE(failed.count(), 0);

    // Two pages of rows and the deleted keys. Qt may send a request again when the canned site
    // closes a kept-alive connection at the moment it is reused, so count distinct requests.
    const QList<CannedSite::Request> requests = site.requests();
    QSet<QString> distinct;
    for (const CannedSite::Request &request : requests)
        distinct.insert(request.requestLine);
    QCOMPARE(distinct.size(), 3);
    for (const CannedSite::Request &request : requests) {
        const SyncServerRequest received(request.requestLine.toUtf8() + "\r\n\r\n");
        QCOMPARE(received.filter(), filter);
        QCOMPARE(received.table(), QStringLiteral("items"));
    }
}

QTEST_GUILESS_MAIN(tst_FuzzRegressions)
#include "tst_fuzzregressions.moc"
