/*
 * Runs two sites against each other over TLS, and one server alone inside the test process. The
 * certificates are made once for the whole run, while databases, tables and rows are made again
 * for each test and each data row. A pull row gives A a certificate and B its TLS settings, then
 * judges the outcome by B's table and by the text both processes log. The last test starts no site
 * process: it changes process-wide settings and watches a bare connection being closed.
 */
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "config/appconfig.h"
#include "server/connection.h"
#include "server/server.h"
#include "siteconfig.h"
#include "sitepair.h"
#include "siteprocess.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

// Two sites of the real program over TLS, with a throwaway certificate authority made here by
// the openssl command: the puller verifies the server's certificate and host name against the
// authority it is given.
class tst_TlsSites : public QObject, private SitePair
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pull_data();
    void pull();
    void stalledHandshakeTimesOut();

private:
    // Runs one command to its end and logs its error output on failure. It returns a bool so that
    // callers can wrap it in QVERIFY, which ends the calling function.
    bool openssl(const QStringList &arguments);
    // Full path of a file in certs, for the site configurations. The openssl commands use bare
    // names instead, as they run inside that directory.
    QString file(const QString &name) const { return certs.filePath(name); }

    QTemporaryDir certs;
    QTemporaryDir dirA, dirB;
};

bool tst_TlsSites::openssl(const QStringList &arguments)
{
    QProcess process;
    // Keys, requests and certificates are named without a path in the arguments, so they are all
    // read and written here.
    process.setWorkingDirectory(certs.path());
    process.start(QStringLiteral("openssl"), arguments);
    // Also false when the program could not be started, so a machine without openssl fails here
    // and not later in a pull.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning().noquote() << "openssl" << arguments.join(' ')
                             << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

void tst_TlsSites::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(certs.isValid() && dirA.isValid() && dirB.isValid());
    const QString days = QStringLiteral("2");
    // Both authorities sign themselves. Only "ca" signs site certificates; "other" is there to be
    // handed to a puller as the wrong one.
    for (const QString &ca : {QStringLiteral("ca"), QStringLiteral("other")})
        QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key",
            "-out", ca + ".pem", "-days", days, "-subj", "/CN=Throwaway " + ca}));
    // One key and one request serve both site certificates below: they share name, key and
    // authority and differ in their dates, so the expired row can fail only for its date, and
    // site.key fits either.
    QVERIFY(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "site.key", "-out",
        "site.csr", "-subj", "/CN=127.0.0.1"}));
    QFile ext(file("san.ext"));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Closing writes out the buffered text before openssl opens the file by name.
    ext.close();
    // The expired one ended a day before it began, so it is out of date from the start.
    for (const auto &cert : {qMakePair(QStringLiteral("site.pem"), days),
             qMakePair(QStringLiteral("expired.pem"), QStringLiteral("-1"))})
        QVERIFY(openssl({"x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", cert.first, "-days", cert.second, "-extfile", "san.ext"}));
}

// Qt Test calls this before each row of pull too. Only A gets rows; B's table starts empty, so any
// row found there came through a pull.
void tst_TlsSites::init()
{
    QString error;
    QVERIFY2(createSites(QStringLiteral("tls"), this, &error), qPrintable(error));
    for (QSqlDatabase db : {dbA, dbB}) {
        QSqlQuery query(db);
        QVERIFY_SQL(query,
            exec("CREATE TABLE art (id integer PRIMARY KEY, name text, modified timestamp NOT "
                 "NULL DEFAULT localtimestamp)"));
    }
    QSqlQuery fill(dbA);
    QVERIFY_SQL(fill,
        exec("INSERT INTO art (id, name) SELECT i, 'row ' || i "
             "FROM generate_series(1, 700) i"));
}

void tst_TlsSites::cleanup()
{
    removeSites();
}

void tst_TlsSites::pull_data()
{
    QTest::addColumn<QString>("serverCert");
    QTest::addColumn<QString>("clientTls"); // the server entry's tls value
    QTest::addColumn<QString>("clientCa");
    // Text looked for in B's log; it need not be a whole line.
    QTest::addColumn<QString>("siteBWarning"); // empty: the pull succeeds
    QTest::addColumn<QString>("siteAWarning");

    QTest::newRow("trusted") << "site.pem"
                             << "true"
                             << "ca.pem" << QString() << QString();
    // The capital T matters: the awaited message comes from verification, which B reaches only if
    // it takes "True" as on.
    QTest::newRow("wrong CA") << "site.pem"
                              << "True"
                              << "other.pem"
                              << "TLS verification of \"127.0.0.1\" failed:" << QString();
    QTest::newRow("expired certificate") << "expired.pem"
                                         << "true"
                                         << "ca.pem"
                                         << "The certificate has expired" << QString();
    // Neither side can read the other here, so both logs are checked: A reports the handshake, B
    // just a failed pass.
    QTest::newRow("plain puller against a TLS server")
        << "site.pem"
        << "false"
        << ""
        << "ERROR: syncronization failed!"
        << "TLS handshake failed, peer \"127.0.0.1\"";
}

void tst_TlsSites::pull()
{
    QFETCH(QString, serverCert);
    QFETCH(QString, clientTls);
    QFETCH(QString, clientCa);
    QFETCH(QString, siteBWarning);
    QFETCH(QString, siteAWarning);

    const quint16 portA = SiteProcess::freePort();
    QString error;
    const QString configA = TestDatabase::writeConfig(dirA.path(), nameA,
        TestDatabase::servedXml({QStringLiteral("art")})
            + SiteConfig::params({{"tls_cert", file(serverCert)}, {"tls_key", file("site.key")}}));
    QVERIFY2(siteA->start(configA, portA, &error), qPrintable(error));
    QString serversXml = SiteConfig::servers({SiteConfig::server(QStringLiteral("siteA"),
        QStringLiteral("siteA"), QStringLiteral("127.0.0.1"), QString::number(portA),
        SiteConfig::table(QStringLiteral("art"), {{"sync_time", "0"}}))});
    // Puts the TLS settings inside the siteA entry, just ahead of its tables. An empty clientCa
    // stays empty, as file("") would name the directory itself.
    serversXml.replace(QLatin1String("<DataSet name=\"tables\">"),
        SiteConfig::params({{"tls", clientTls}, {"ca", clientCa.isEmpty() ? "" : file(clientCa)}})
            + "<DataSet name=\"tables\">");
    const QString configB = TestDatabase::writeConfig(dirB.path(), nameB, serversXml);
    QVERIFY2(siteB->start(configB, SiteProcess::freePort(), &error), qPrintable(error));

    // Shows that A took its certificate and key, so a later failure is not down to a server left
    // in plain mode.
    QTRY_COMPARE(siteA->count("Serving TLS only"), 1);
    if (siteBWarning.isEmpty()) {
        // 700 rows: two pages, then the deleted keys, all over TLS
        QTRY_COMPARE_WITH_TIMEOUT(value(dbB, "SELECT count(*) || ' ' || max(name) FROM art"),
            value(dbA, "SELECT count(*) || ' ' || max(name) FROM art"), 60000);
        QTRY_VERIFY(value(dbB, "SELECT count(*) FROM sync.sync_table") != QLatin1String("0"));
        QCOMPARE(siteB->count("Warning:") + siteA->count("Warning:"), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(siteB->count(siteBWarning) > 0, 30000);
    QTRY_VERIFY(siteB->count("ERROR: syncronization failed!") > 0);
    if (!siteAWarning.isEmpty())
        QTRY_VERIFY(siteA->count(siteAWarning) > 0);
    // Checked after B has logged a failed pass; before that, an empty table would prove nothing.
    QCOMPARE(value(dbB, "SELECT count(*) FROM art"), QStringLiteral("0"));
}

// A peer that connects and never starts its handshake is closed by the head time-out, unanswered.
void tst_TlsSites::stalledHandshakeTimesOut()
{
    const QString config = TestDatabase::writeConfig(dirA.path(), nameA,
        TestDatabase::servedXml({QStringLiteral("art")})
            + SiteConfig::params({{"tls_cert", file("site.pem")}, {"tls_key", file("site.key")}}));
    TestConfig::config().setConfigPath(dirA.path());
    TestConfig::config().setConfigFileName(QFileInfo(config).fileName());
    const int headTimeout = SyncServerConnection::headTimeout();
    // The time-out is shared by the whole process. The guard puts it back even when a QVERIFY
    // returns early, and being declared before server and peer, it runs after both are destroyed.
    auto restore
        = qScopeGuard([headTimeout] { SyncServerConnection::setHeadTimeout(headTimeout); });
    // 300 ms keeps the test short, and the 10 seconds allowed below leave ample room on a slow
    // machine.
    SyncServerConnection::setHeadTimeout(300);
    SyncServer server(nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    SyncServerPeer peer(server.serverPort());
    QVERIFY(peer.waitForConnected());
    QVERIFY(peer.waitForClosed(10000));
    // Not a byte came back before the close, neither a TLS alert nor an HTTP error.
    QCOMPARE(peer.received(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_TlsSites)
#include "tst_tlssites.moc"
