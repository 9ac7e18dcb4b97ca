/*
 * Runs the program with --check as a child process and compares its standard output and exit
 * status with the expected findings. The setup creates one database with a sound table, a table
 * without a key and a table without a modified column, along with a role that has no grants. Each
 * data row names the tables to serve and pull; findings writes a configuration from them, changes
 * its user or port where the row asks for it, and looks for the expected lines in order.
 */
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include "siteconfig.h"
#include "testdatabase.h"

// The program's --check against a real database: one line per finding, exit status 0 when all
// is well and 1 otherwise, and nothing served or pulled.
class tst_SiteCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void findings_data();
    void findings();

private:
    QString dbName;
    QString role; // a login role without grants on anything
    QSqlDatabase db;
};

// Only "ready" has both a primary key and a modified column; the other two tables lack one each,
// so each gives its own finding. The role name goes into the SQL unquoted and so has to be a plain
// identifier.
void tst_SiteCheck::initTestCase()
{
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("sitecheck"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    db = TestDatabase::open(QStringLiteral("sitecheck"), dbName);
    QVERIFY(db.isOpen());
    role = TestDatabase::uniqueName(QStringLiteral("check_role"));
    for (const QString &sql :
        {QStringLiteral("CREATE TABLE ready (id integer PRIMARY KEY, modified timestamp)"),
            QStringLiteral("CREATE TABLE nokey (id integer, modified timestamp)"),
            QStringLiteral("CREATE TABLE nomodified (id integer PRIMARY KEY)"),
            QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)})
        QVERIFY2(TestDatabase::exec(db, sql, &error), qPrintable(error));
}

void tst_SiteCheck::cleanupTestCase()
{
    db.close();
    // The member has to let go of the connection before removeDatabase, or Qt warns that it is
    // still in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("sitecheck"));
    TestDatabase::drop(dbName);
    // Roles belong to the whole cluster and outlive the dropped database, so the role is removed
    // through another database.
    QSqlDatabase admin = TestDatabase::open(QStringLiteral("admin"), QStringLiteral("postgres"));
    TestDatabase::exec(admin, QStringLiteral("DROP ROLE IF EXISTS %1").arg(role));
}

void tst_SiteCheck::findings_data()
{
    QTest::addColumn<QStringList>("served");
    QTest::addColumn<QStringList>("pulled");
    // Two values are markers, not user names: "role" makes findings put in the role without
    // grants, and "unreachable" changes the port and leaves the user alone.
    QTest::addColumn<QString>("user"); // empty: the cluster's superuser
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // lines the output holds, in order

    // No process is started for siteA, yet the pulled table is reported as ready: the finding is
    // about the local table, not about the peer.
    QTest::newRow("all well")
        << QStringList {"ready"} << QStringList {"ready"} << QString() << 0
        << QStringList {"OK   sync schema: installed",
               "OK   served table \"ready\": ready, sync triggers created at the first request",
               "OK   pulled table \"ready\" from \"siteA\": ready"};
    QTest::newRow("pulled table missing")
        << QStringList {"ready"} << QStringList {"nosuch"} << QString() << 1
        << QStringList {"FAIL pulled table \"nosuch\" from \"siteA\": table nosuch does not "
                        "exist at this site"};
    QTest::newRow("no key, no modified")
        << QStringList {"nokey"} << QStringList {"nomodified"} << QString() << 1
        << QStringList {"FAIL served table \"nokey\": table nokey has no primary key",
               "FAIL pulled table \"nomodified\" from \"siteA\": table nomodified has no modified "
               "column"};
    // The same table needs different rights in each direction: SELECT and TRIGGER to be served,
    // SELECT and the three writing rights to be pulled into.
    QTest::newRow("role without grants")
        << QStringList {"ready"} << QStringList {"ready"} << "role" << 1
        << QStringList {"FAIL sync schema: permission denied for schema sync",
               "FAIL served table \"ready\": permission denied for table ready (SELECT, TRIGGER "
               "not granted)",
               "FAIL pulled table \"ready\" from \"siteA\": permission denied for table ready "
               "(SELECT, INSERT, UPDATE, DELETE not granted)"};
    // Only the start of the line is compared, since the database name that follows is new in each
    // run.
    QTest::newRow("database unreachable") << QStringList {"ready"} << QStringList() << "unreachable"
                                          << 1 << QStringList {"FAIL database \""};
}

void tst_SiteCheck::findings()
{
    QFETCH(QStringList, served);
    QFETCH(QStringList, pulled);
    QFETCH(QString, user);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    QString tables;
    for (const QString &table : qAsConst(pulled))
        tables += SiteConfig::table(table);
    QTemporaryDir dir;
    QString config = TestDatabase::writeConfig(dir.path(), dbName,
        TestDatabase::servedXml(served)
            + SiteConfig::servers({SiteConfig::server("a", "siteA", "127.0.0.1", "1", tables)}));
    QFile file(config);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray xml = file.readAll();
    file.close();
    // The search text has to match what writeConfig wrote to the letter; when it is not found,
    // replace changes nothing and the check runs as the usual user.
    if (user == QLatin1String("role"))
        xml.replace(QStringLiteral("name=\"user\" value=\"%1\"").arg(TestDatabase::user()).toUtf8(),
            QStringLiteral("name=\"user\" value=\"%1\"").arg(role).toUtf8());
    if (user == QLatin1String("unreachable"))
        xml.replace(QStringLiteral("name=\"port\" value=\"%1\"").arg(TestDatabase::port()).toUtf8(),
            "name=\"port\" value=\"1\"");
    // Truncate matters when the new text is shorter: a port of four digits replaced by "1" would
    // otherwise leave three old bytes at the end of the file.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(xml);
    file.close();

    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An empty home directory keeps the settings of whoever runs the tests out of the child
    // process.
    env.insert(QStringLiteral("HOME"), home.path());
    process.setProcessEnvironment(env);
    process.start(TestDatabase::programPath(), {QStringLiteral("--check"), "-c", config});
    // A program that went on to serve instead of ending after the check would fail here after 20
    // seconds.
    QVERIFY(process.waitForFinished(20000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    QCOMPARE(process.exitCode(), exitCode);
    int from = 0;
    for (const QString &line : qAsConst(lines)) {
        const int at = out.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(line + QStringLiteral("\nnot in:\n") + out));
        // The next search starts behind this match, which enforces the order while still letting
        // other output stand between the expected lines.
        from = at + line.size();
    }
}

QTEST_GUILESS_MAIN(tst_SiteCheck)
#include "tst_sitecheck.moc"
