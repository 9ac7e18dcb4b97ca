/*
 * Runs the built program as a child process, once per row of a data table, and compares its exit
 * code, standard output and standard error with the row. initTestCase comes first and prepares
 * what the rows are built from: a temporary folder for configuration files and a listening socket
 * whose port is in use. QtTest then calls exits_data to fill the table and exits for each row in
 * it.
 */
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "testdatabase.h"

// The built program, run as a process: what it prints and how it exits for each argument list.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exits_data();
    void exits();

private:
    QString writeConfig(const QString &name, const QByteArray &content);

    QTemporaryDir dir;
    QTcpServer taken; // holds a port, so that the program cannot listen on it
};

void tst_CommandLine::initTestCase()
{
    QVERIFY(dir.isValid());
    // No port is given, so the system picks a free one; exits_data reads it back with
    // serverPort().
    QVERIFY(taken.listen(QHostAddress::LocalHost));
}

// Returns the full path of the new file, or a null string when it cannot be opened or written in
// full. The file is closed on return, so its content is complete before a process reads it.
QString tst_CommandLine::writeConfig(const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return file.fileName();
}

void tst_CommandLine::exits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // An empty text is contained in any output, so a row that leaves this empty does not check
    // standard output at all.
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas"); // empty: nothing on standard error

    const QString usage = QStringLiteral("Usage:");
    // A usage error exits with 2, after the help text.
    QTest::newRow("no arguments") << QStringList() << 2 << usage << QString();
    QTest::newRow("help") << QStringList {"--help"} << 0
                          << QStringLiteral("RZ Client Server synchronization application for "
                                            "synchronization of data in database used for Tolveki")
                          << QString();
    QTest::newRow("help texts") << QStringList {"-h"} << 0
                                << QStringLiteral("The port that the sever listens to")
                                << QString();
    QTest::newRow("version") << QStringList {"--version"} << 0
                             << QStringLiteral("RZ-Tolveki-Sync 0.1.2-08977bc") << QString();
    // 0 and 65536 lie just outside the valid ports, 1 to 65535.
    QTest::newRow("port 0") << QStringList {"-p", "0"} << 2 << usage << QString();
    QTest::newRow("port 65536") << QStringList {"-p", "65536"} << 2 << usage << QString();
    QTest::newRow("port letters") << QStringList {"--port", "abc"} << 2 << usage << QString();
    QTest::newRow("port empty") << QStringList {"--port="} << 2 << usage << QString();
    QTest::newRow("missing config, bad port")
        << QStringList {"-c", "/nonexistent/my.xml"} << 2 << usage
        << QStringLiteral(" Warning: \"Missing config file: /nonexistent/my.xml\"");
    // The expected text stops after "commandline.cpp:", so the line number that follows may change
    // without failing the row.
    QTest::newRow("missing config")
        << QStringList {"-p", "8080", "-c", "/nonexistent/my.xml"} << 2 << usage
        << QStringLiteral(
               " Warning: \"Missing config file: /nonexistent/my.xml\" (src/app/commandline.cpp:");
    // Options that cannot be parsed are expected to give 1 and a message on standard error, unlike
    // rejected values, which give 2 and the help text on standard output.
    QTest::newRow("unknown option") << QStringList {"-p", "8080", "--bogus"} << 1 << QString()
                                    << QStringLiteral("Unknown option 'bogus'.");
    QTest::newRow("option without value")
        << QStringList {"-p"} << 1 << QString() << QStringLiteral("Missing value after '-p'.");

    // Fail closed: a site that cannot start as configured does not start at all.
    const QString unparsable = writeConfig(
        QStringLiteral("broken.xml"), "<AppData>\n <DataSet name=\"config\">\n</AppData>\n");
    // DataSet is never closed in this file, so the XML breaks at the closing AppData tag.
    QTest::newRow("configuration does not parse")
        << QStringList {"-p", "8080", "-c", unparsable} << 1 << QString()
        << QStringLiteral(" Critical: Error parsing config file \"%1\" ").arg(unparsable);
    // The same loopback address that the taken socket listens on, so the "port taken" row collides
    // on address and port alike.
    const QByteArray listenHere = "<AppData><DataSet name=\"config\"><DataParam name=\"listen\" "
                                  "value=\"127.0.0.1\"/></DataSet></AppData>\n";
    QTest::newRow("port taken")
        << QStringList {"-p", QString::number(taken.serverPort()), "-c",
               writeConfig(QStringLiteral("taken.xml"), listenHere)}
        << 1 << QString()
        << QStringLiteral(" Critical: Cannot listen on port %1 : \"The bound address is already "
                          "in use\"")
               .arg(taken.serverPort());
    QTest::newRow("listen not an address")
        << QStringList {"-p", "8080", "-c",
               writeConfig(QStringLiteral("badlisten.xml"),
                   "<AppData><DataSet name=\"config\"><DataParam name=\"listen\" "
                   "value=\"here\"/></DataSet></AppData>\n")}
        << 1 << QString()
        << QStringLiteral(" Critical: Not listening: \"listen\" is not an IP address");
    QTest::newRow("no port, not pulling only")
        << QStringList {"-c", writeConfig(QStringLiteral("serving.xml"), listenHere)} << 2 << usage
        << QString();
    QTest::newRow("verify without a table")
        << QStringList {"verify", "central"} << 2 << usage << QString();
    QTest::newRow("repair without verify")
        << QStringList {"-p", "8080", "--repair"} << 2 << usage << QString();
    // Server and table are both named here, so the arguments are complete, but the file configures
    // nothing except "listen".
    QTest::newRow("verify of a server not configured")
        << QStringList {"-c", writeConfig(QStringLiteral("noservers.xml"), listenHere), "verify",
               "central", "items"}
        << 2 << QString() << QStringLiteral("verify: no server \"central\" in the configuration");
}

// A failed check returns at once and skips the rest of its row; the other rows still run.
void tst_CommandLine::exits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);

    QTemporaryDir home; // keep the real home's configuration out of it
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    process.setProcessEnvironment(env);
    process.start(TestDatabase::programPath(), arguments);
    // A program that keeps running instead of exiting fails here after 10 seconds, and the
    // QProcess destructor then kills it.
    QVERIFY(process.waitForFinished(10000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);

    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(out.contains(stdoutHas), qPrintable(out));
    if (stderrHas.isEmpty()) {
        QVERIFY2(err.isEmpty(), qPrintable(err));
    } else {
        QVERIFY2(err.contains(stderrHas), qPrintable(err));
        // Exactly one line: a further message beside the expected one fails the row, which
        // contains() alone would let through.
        QCOMPARE(err.count('\n'), 1);
    }
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
