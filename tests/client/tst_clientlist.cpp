/*
 * Builds a ClientManager from configuration files with differing server lists and compares the
 * list it produces, flattened to text by describe(), and its sync interval with expected values.
 * Every data row carries the servers XML, which buildServerList() writes into the shared temporary
 * directory before it creates the manager from TestConfig::settings(), so the file has to be in
 * place first. initTestCase() points the configuration at that directory and opens the database
 * connection that the managers share until cleanupTestCase().
 */
#include <QTemporaryDir>
#include <QtTest>

#include "client/manager.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "siteconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

// The server and table list that the scheduler builds from the configuration file.
class tst_ClientList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void buildServerList_data();
    void buildServerList();

private:
    static QString describe(const QList<SyncServerTable> &servers);

    QTemporaryDir dir;
    DbManager *db = nullptr;
};

// Without a database server this fails with the reason from TestDatabase::available(), and Qt Test
// then runs none of the test functions. The connection goes to the stock "postgres" database,
// since no table is created here.
void tst_ClientList::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dir.isValid());
    SiteConfig::writeFresh(dir.path(), QStringLiteral("postgres"), QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("clientlist"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
}

void tst_ClientList::cleanupTestCase()
{
    // Qt Test calls this even after a failed initTestCase(). db is then still null, and deleting a
    // null pointer does nothing.
    delete db;
}

// One line per server, "id ip port:" and then one "[...]" per table: server name, client
// name, trigger name, sync time, filter, from-modified flag, group-by and the columns.
QString tst_ClientList::describe(const QList<SyncServerTable> &servers)
{
    // An empty server list gives an empty string, which is what the rows without servers expect.
    // Absent keys leave their separators standing: a server with the id "s9" and no ip, port or
    // tables reads "s9  :", with two spaces.
    QStringList lines;
    for (const SyncServerTable &server : servers) {
        QString line = server.Id() + QLatin1Char(' ') + server.Ip() + QLatin1Char(' ')
            + server.Port() + QLatin1Char(':');
        const QList<SyncTable> tables = server.getTables();
        for (const SyncTable &t : tables) {
            // The eight values go in with a single arg() call, so a value that itself contains
            // something like "%1" is not substituted again. Empty values keep their bars: a table
            // "t" with nothing set gives "[t|||0||||]".
            line += QStringLiteral("[%1|%2|%3|%4|%5|%6|%7|%8]")
                        .arg(t.serverTableName(), t.clientTableName(), t.triggerTableName(),
                            QString::number(t.SyncTime()), t.filter(),
                            t.isSyncFromModified() ? QStringLiteral("sfm") : QString(),
                            t.syncModGoupBy(), QStringList(t.getColumns()).join(QLatin1Char(',')));
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

void tst_ClientList::buildServerList_data()
{
    QTest::addColumn<QString>("extraXml");
    QTest::addColumn<QString>("expected");
    // The interval is the smallest sync_time of all tables, but at most 1000, which is also the
    // result when there are no tables.
    QTest::addColumn<int>("interval");

    using SC = SiteConfig;
    const auto oneServer = [](const QString &tablesXml) {
        return SC::servers({SC::server("main", "s1", "10.0.0.1", "8080", tablesXml)});
    };
    const auto sfm = [](const SC::Params &params) {
        return QStringLiteral("<DataSet name=\"sync_from_modified\">%1</DataSet>")
            .arg(SC::params(params));
    };

    QTest::newRow("no servers list") << QString() << QString() << 1000;
    QTest::newRow("empty servers list") << SC::servers({}) << QString() << 1000;
    QTest::newRow("all table keys")
        << oneServer(SC::table("art",
               {{"client_table_name", "art_local"}, {"trigger_table_name", "art_trig"},
                   {"filter", "branch = 3"}, {"sync_time", "15"}}))
        << "s1 10.0.0.1 8080:[art|art_local|art_trig|15|branch = 3|||]" << 15;
    QTest::newRow("DataParams inside servers and tables passed over") << SC::servers(
        {"<DataParam name=\"stray\" value=\"x\"/>",
            SC::server("main", "s1", "h", "1",
                "<DataParam name=\"stray\" value=\"y\"/>" + SC::table("t", {{"sync_time", "7"}}))})
                                                                      << "s1 h 1:[t|||7||||]" << 7;
    // The id comes from the DataParam and not from the DataSet's name "bare". The server stays in
    // the list although it has nothing to pull.
    QTest::newRow("server without tables")
        << SC::servers({"<DataSet name=\"bare\"><DataParam name=\"id\" value=\"s9\"/></DataSet>"})
        << "s9  :" << 1000;
    QTest::newRow("missing keys") << SC::servers({"<DataSet name=\"x\"><DataSet name=\"tables\">"
                                                  "<DataSet name=\"t\"/></DataSet></DataSet>"})
                                  << "  :[t|||0||||]" << 0;
    QTest::newRow("sync_time missing")
        << oneServer(SC::table("t")) << "s1 10.0.0.1 8080:[t|||0||||]" << 0;
    // Text that is no number counts as 0, just like a missing sync_time, and so pulls the whole
    // interval down to 0.
    QTest::newRow("sync_time not a number")
        << oneServer(SC::table("t", {{"sync_time", "ten"}})) << "s1 10.0.0.1 8080:[t|||0||||]" << 0;
    // Negative times pass through unchanged, both into the table and into the interval; nothing
    // raises them to 0.
    QTest::newRow("sync_time negative") << oneServer(SC::table("t", {{"sync_time", "-3"}}))
                                        << "s1 10.0.0.1 8080:[t|||-3||||]" << -3;
    QTest::newRow("sync_time 15 and 5")
        << oneServer(SC::table("a", {{"sync_time", "15"}}) + SC::table("b", {{"sync_time", "5"}}))
        << "s1 10.0.0.1 8080:[a|||15||||][b|||5||||]" << 5;
    // The smaller of the two is 1500, so the limit of 1000 decides the interval, while the tables
    // keep their own 2000 and 1500.
    QTest::newRow("sync_time 2000 and 1500")
        << oneServer(
               SC::table("a", {{"sync_time", "2000"}}) + SC::table("b", {{"sync_time", "1500"}}))
        << "s1 10.0.0.1 8080:[a|||2000||||][b|||1500||||]" << 1000;
    // The flag is set by the word "true" in any of the spellings tried here; "yes", "1" and an
    // empty value leave it off.
    QTest::newRow("force TRUE") << oneServer(SC::table("t", {}, sfm({{"force", "TRUE"}})))
                                << "s1 10.0.0.1 8080:[t|||0||sfm||]" << 0;
    QTest::newRow("force True with group_by")
        << oneServer(SC::table("t", {}, sfm({{"force", "True"}, {"group_by", "branch"}})))
        << "s1 10.0.0.1 8080:[t|||0||sfm|branch|]" << 0;
    QTest::newRow("force yes") << oneServer(SC::table("t", {}, sfm({{"force", "yes"}})))
                               << "s1 10.0.0.1 8080:[t|||0||||]" << 0;
    QTest::newRow("force 1") << oneServer(SC::table("t", {}, sfm({{"force", "1"}})))
                             << "s1 10.0.0.1 8080:[t|||0||||]" << 0;
    QTest::newRow("force empty") << oneServer(SC::table("t", {}, sfm({{"force", ""}})))
                                 << "s1 10.0.0.1 8080:[t|||0||||]" << 0;
    // group_by is read independently of force: the column is kept while the flag stays off.
    QTest::newRow("sync_from_modified with only group_by")
        << oneServer(SC::table("t", {}, sfm({{"group_by", "branch"}})))
        << "s1 10.0.0.1 8080:[t|||0|||branch|]" << 0;
    // Here "force" is a nested DataSet and not a DataParam, so it does not count as the setting.
    QTest::newRow("sync_from_modified with only lists") << oneServer(SC::table(
        "t", {}, "<DataSet name=\"sync_from_modified\"><DataSet name=\"force\"/></DataSet>"))
                                                        << "s1 10.0.0.1 8080:[t|||0||||]" << 0;
    // The values are listed in the order of their names: "b" is given first, yet the value of "a"
    // leads and the result is "x,y".
    QTest::newRow("columns ordered by child names") << oneServer(SC::table("t", {},
        "<DataSet name=\"columns\">" + SC::params({{"b", "y"}, {"a", "x"}}) + "</DataSet>"))
                                                    << "s1 10.0.0.1 8080:[t|||0||||x,y]" << 0;
    // Neither sorting nor merging takes place: "zeta" stays ahead of "alpha", and the shared id
    // "s1" still gives two servers.
    QTest::newRow("servers in file order, same id twice")
        << SC::servers({SC::server("zeta", "s1", "h1", "1", SC::table("t", {{"sync_time", "9"}})),
               SC::server("alpha", "s1", "h2", "2", SC::table("u", {{"sync_time", "8"}}))})
        << "s1 h1 1:[t|||9||||]\ns1 h2 2:[u|||8||||]" << 8;
}

void tst_ClientList::buildServerList()
{
    QFETCH(QString, extraXml);
    QFETCH(QString, expected);
    QFETCH(int, interval);

    // The file is rewritten for every row and has to be complete before the next line, where the
    // manager takes its settings and builds its list in the constructor.
    SiteConfig::writeFresh(dir.path(), QStringLiteral("postgres"), extraXml);
    ClientManager manager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QCOMPARE(describe(manager.serverList()), expected);
    QCOMPARE(manager.syncInterval(), interval);
}

QTEST_GUILESS_MAIN(tst_ClientList)
#include "tst_clientlist.moc"
