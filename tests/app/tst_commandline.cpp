#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "testdatabase.h"

// The built program, run as a process: what it prints and how it exits for each argument list.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void exits_data();
    void exits();
};

void tst_CommandLine::exits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas"); // empty: nothing on standard error

    const QString usage = QStringLiteral("Usage:");
    QTest::newRow("no arguments") << QStringList() << 0 << usage << QString();
    QTest::newRow("help") << QStringList {"--help"} << 0
                          << QStringLiteral("RZ Client Server synchronization application for "
                                            "synchronization of data in database used for Tolveki")
                          << QString();
    QTest::newRow("help texts") << QStringList {"-h"} << 0
                                << QStringLiteral("The port that the sever listens to")
                                << QString();
    QTest::newRow("version") << QStringList {"--version"} << 0
                             << QStringLiteral("RZ-Tolveki-Sync 0.1.2-08977bc") << QString();
    QTest::newRow("port 0") << QStringList {"-p", "0"} << 0 << usage << QString();
    QTest::newRow("port 65536") << QStringList {"-p", "65536"} << 0 << usage << QString();
    QTest::newRow("port letters") << QStringList {"--port", "abc"} << 0 << usage << QString();
    QTest::newRow("port empty") << QStringList {"--port="} << 0 << usage << QString();
    QTest::newRow("missing config, bad port")
        << QStringList {"-c", "/nonexistent/my.xml"} << 0 << usage << QString();
    QTest::newRow("missing config")
        << QStringList {"-p", "8080", "-c", "/nonexistent/my.xml"} << 0 << usage
        << QStringLiteral(
               " Warning: \"Missing config file: /nonexistent/my.xml\" (src/app/commandline.cpp:");
    QTest::newRow("unknown option") << QStringList {"-p", "8080", "--bogus"} << 1 << QString()
                                    << QStringLiteral("Unknown option 'bogus'.");
    QTest::newRow("option without value")
        << QStringList {"-p"} << 1 << QString() << QStringLiteral("Missing value after '-p'.");
}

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
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);

    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(out.contains(stdoutHas), qPrintable(out));
    if (stderrHas.isEmpty()) {
        QVERIFY2(err.isEmpty(), qPrintable(err));
    } else {
        QVERIFY2(err.contains(stderrHas), qPrintable(err));
        QCOMPARE(err.count('\n'), 1);
    }
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
