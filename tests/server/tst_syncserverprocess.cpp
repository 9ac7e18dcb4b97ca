/*
 * Runs the built program as a child process and judges it from outside: by its answers over TCP,
 * its standard error and its exit code. One database is created before the tests and dropped after
 * them, and each test writes a configuration naming it into a temporary directory. A temporary
 * HOME keeps the user's own settings out of play. One test polls the port until the program
 * accepts connections and then reads rows; the other occupies the port first and expects the
 * program to end by itself.
 */
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "server/answers.h"
#include "syncserverpeer.h"
#include "testdatabase.h"

// The built program as a process: its server start-up with -p and -c.
class tst_SyncServerProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void servesFromConfigurationGiven();
    void portInUseIsLoggedOnce();

private:
    // A configuration for the test database, server and client keys alike, under a name of
    // its own.
    QString writeConfig(const QString &dir);
    void startProgram(QProcess &process, const QString &home, quint16 port, const QString &config);

    // Shared by the tests through writeConfig(); stays empty if no database server is available.
    QString dbName;
};

// Port 0 lets the system pick an unused port. The probe stops listening when it is destroyed on
// return, so the program can bind the number itself. Returns 0 if listening fails, which the
// caller has to check.
static quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

void tst_SyncServerProcess::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    // Set before the creation, so that cleanupTestCase() also tries to drop the database when a
    // later step here fails.
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_syncserverprocess"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    {
        // The inner block destroys this handle before removeDatabase(), since Qt warns about a
        // connection still in use if a copy of it is alive.
        QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
        QVERIFY2(TestDatabase::exec(db,
                     QStringLiteral("CREATE TABLE site_rows (id integer PRIMARY KEY, label text, "
                                    "modified timestamp DEFAULT localtimestamp);"
                                    "INSERT INTO site_rows (id, label) VALUES (1, 'from the "
                                    "configured database'), (2, 'second');"),
                     &error),
            qPrintable(error));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
}

void tst_SyncServerProcess::cleanupTestCase()
{
    if (!dbName.isEmpty())
        TestDatabase::drop(dbName);
}

QString tst_SyncServerProcess::writeConfig(const QString &dir)
{
    const QString client = QStringLiteral("  <DataSet name=\"client\">\n"
                                          "   <DataSet name=\"db\">\n"
                                          "    <DataParam name=\"host\" value=\"%1\"/>\n"
                                          "    <DataParam name=\"port\" value=\"%2\"/>\n"
                                          "    <DataParam name=\"name\" value=\"%3\"/>\n"
                                          "    <DataParam name=\"user\" value=\"%4\"/>\n"
                                          "    <DataParam name=\"pass\" value=\"\"/>\n"
                                          "   </DataSet>\n"
                                          "  </DataSet>\n")
                               .arg(TestDatabase::host())
                               .arg(TestDatabase::port())
                               .arg(dbName, TestDatabase::user());
    return TestDatabase::writeConfig(dir, dbName, client, QStringLiteral("site-a.xml"));
}

void tst_SyncServerProcess::startProgram(
    QProcess &process, const QString &home, quint16 port, const QString &config)
{
    // Only HOME is replaced; the rest of the environment is passed on.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    process.setProcessEnvironment(env);
    process.start(TestDatabase::programPath(),
        {QStringLiteral("-p"), QString::number(port), QStringLiteral("-c"), config});
    // This waits for the process to be launched, not for it to listen, hence the polling of the
    // port in servesFromConfigurationGiven().
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
}

void tst_SyncServerProcess::servesFromConfigurationGiven()
{
    QTemporaryDir home;
    QTemporaryDir configDir;
    const QString config = writeConfig(configDir.path());
    const quint16 port = freePort();
    QVERIFY(port);

    QProcess process;
    startProgram(process, home.path(), port, config);
    QVERIFY(QTest::qWaitFor(
        [port] {
            // Each try takes a new socket, because connections are refused until the program
            // listens. A try lasts at most 200 ms, and the tries go on for up to 20 s.
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        },
        20000));

    // The rows of the database named in the file given, on both address families.
    for (const QHostAddress &address :
        {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpSocket socket;
        socket.connectToHost(address, port);
        QVERIFY2(socket.waitForConnected(5000), qPrintable(address.toString()));
        socket.write("GET /GetTableData?table=site_rows&compress=true HTTP/1.0\r\n\r\n");
        QByteArray answer;
        // The answer ends when the server closes the connection. The 10 s limit each wait for more
        // data, not the whole answer.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        // Picks up bytes that arrived together with the close, after which the loop no longer
        // runs.
        answer += socket.readAll();
        const QByteArray head = SyncServer_NS::HTTP_HEADER_JSON_GZ.toUtf8();
        QVERIFY2(answer.startsWith(head), answer.left(200).constData());
        // qUncompress() expects the qCompress() format, a four-byte length ahead of the zlib data.
        // Damaged data would give an empty array and fail the size check.
        const QJsonArray rows
            = QJsonDocument::fromJson(qUncompress(answer.mid(head.size()))).array();
        QCOMPARE(rows.size(), 2);
        // Relies on the row with id 1 coming first in the answer.
        QCOMPARE(rows.first().toObject().value(QLatin1String("label")).toString(),
            QStringLiteral("from the configured database"));
    }
    // The default location was never looked at.
    QVERIFY(!QDir(home.path()).exists(QStringLiteral(".Tolvek")));

    process.kill();
    // Once the process has ended, its standard error is complete and can be checked as a whole.
    process.waitForFinished();
    const QString log = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(!log.contains(QLatin1String("Critical:")), qPrintable(log));
}

// A port that cannot be bound stops the start, with one critical line that names the port and
// the reason: a site that is to serve does not run on without its port.
void tst_SyncServerProcess::portInUseIsLoggedOnce()
{
    // Has to stay in scope until the program has ended, as its destruction would free the port.
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::Any, 0));
    QTemporaryDir home;
    QTemporaryDir configDir;
    const QString config = writeConfig(configDir.path());

    QProcess process;
    startProgram(process, home.path(), occupant.serverPort(), config);
    QVERIFY(process.waitForFinished(10000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QStringList lines = QString::fromUtf8(process.readAllStandardError())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList critical = lines.filter(QStringLiteral("Critical:"));
    QCOMPARE(critical.size(), 1);
    QVERIFY2(critical.first().contains(
                 QStringLiteral("Cannot listen on port %1 :").arg(occupant.serverPort())),
        qPrintable(critical.first()));
    QVERIFY2(critical.first().contains(QLatin1String("address is already in use")),
        qPrintable(critical.first()));
    QCOMPARE(lines.filter(QStringLiteral("Warning:")), QStringList());
}

QTEST_GUILESS_MAIN(tst_SyncServerProcess)
#include "tst_syncserverprocess.moc"
