/*
 * Checks the text that formatLogLine builds, the repeats that admitsMessage refuses and the bytes
 * that myMessageOutput writes. Some tests make a QMessageLogContext by hand and compare the
 * result, one sends standard error through a temporary file, and one installs its own handler to
 * see the context that qWarning records. The thread part of a line differs from run to run, so
 * threadField works it out on the thread that runs the test.
 */
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

#include "app/messagehandler.h"

// Runs myMessageOutput with standard error sent to a file, and returns what it wrote.
static QByteArray captureStderr(
    QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    QTemporaryFile file;
    if (!file.open())
        return QByteArray();
    // Text already buffered belongs to the real standard error, so it is flushed before the
    // descriptor is switched; otherwise it would land in the file.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    myMessageOutput(type, context, msg);
    // The second flush has to come before the descriptor is restored, or buffered output of the
    // handler would miss the file.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its offset with the file, so after the write it stands at
    // the end and reading must start over.
    file.seek(0);
    return file.readAll();
}

// The thread's address in lower-case hexadecimal without a 0x prefix, the form the pattern in
// lineFormat captures.
static QString threadField()
{
    return QString::number(quintptr(QThread::currentThread()), 16);
}

class tst_MessageHandler : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void messageWithoutContext();
    void nulEndsTheText();
    void recordedPathIsRelative();
    void driverRepeatsCollapsed();
};

// A restart of the database frees dozens of statements at once, each with Qt's warning: one line
// tells it, the other messages pass.
void tst_MessageHandler::driverRepeatsCollapsed()
{
    const QString unfreed = QStringLiteral("Unable to free statement: connection pointer is NULL");
    // The filter remembers what it has admitted, so this has to be the first time the process
    // passes it this text.
    QVERIFY(admitsMessage(unfreed));
    for (int i = 0; i < 95; ++i)
        QVERIFY(!admitsMessage(unfreed));
    QVERIFY(admitsMessage(QStringLiteral("Lost the connection to the DB, reconnecting!")));
    // Shares its first words with the repeated warning and still passes, so a filter that matched
    // only "Unable to free" would fail here.
    QVERIFY(admitsMessage(QStringLiteral("Unable to free the world")));
}

void tst_MessageHandler::lineFormat_data()
{
    // The level travels as an int, which QTest can store without a metatype declaration for
    // QtMsgType. Each expected tail ends in 42 and f() because lineFormat uses that line and
    // function for every row.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expectedTail");

    const QByteArray dbFile("src/db/dbmanager.cpp");
    QTest::newRow("empty role") << int(QtWarningMsg) << dbFile << QStringLiteral("boom")
                                << QStringLiteral(" Warning: boom (src/db/dbmanager.cpp:42, f())");
    // Text such as %1 in a message would be replaced if the line were put together by chained
    // arg() calls with the message inserted early.
    QTest::newRow("placeholders stay")
        << int(QtInfoMsg) << dbFile << QStringLiteral("a %1 b %3A c %7")
        << QStringLiteral(" Info: a %1 b %3A c %7 (src/db/dbmanager.cpp:42, f())");
    QTest::newRow("server, any case")
        << int(QtCriticalMsg) << QByteArray("x/Server/a.cpp") << QStringLiteral("m")
        << QStringLiteral("SERVER: Critical: m (x/Server/a.cpp:42, f())");
    // The path holds both "server" and "client", and the client tag is the one expected.
    QTest::newRow("client wins") << int(QtDebugMsg) << QByteArray("sync-server/clientmanager.cpp")
                                 << QStringLiteral("m")
                                 << QStringLiteral(
                                        "CLIENT: Debug: m (sync-server/clientmanager.cpp:42, f())");
    QTest::newRow("fatal word") << int(QtFatalMsg) << dbFile << QStringLiteral("m")
                                << QStringLiteral(" Fatal: m (src/db/dbmanager.cpp:42, f())");
}

void tst_MessageHandler::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    QFETCH(QString, expectedTail);

    const QMessageLogContext context(file.constData(), 42, "f()", "default");
    const QString line = formatLogLine(QtMsgType(type), context, message);

    // The pattern takes the one space after the thread too, so the tail begins with the role, or
    // with a second space when there is none.
    const QRegularExpression head(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d ([0-9a-f]+) "));
    const QRegularExpressionMatch match = head.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QCOMPARE(match.captured(1), threadField());
    // An empty role leaves two spaces between the thread and the level word.
    QCOMPARE(line.mid(match.capturedLength()), expectedTail);
}

void tst_MessageHandler::messageWithoutContext()
{
    const QMessageLogContext context;
    const QString line = formatLogLine(QtWarningMsg, context, QStringLiteral("plain"));
    QVERIFY2(
        line.endsWith(threadField() + QStringLiteral("  Warning: plain (:0, )")), qPrintable(line));
}

void tst_MessageHandler::nulEndsTheText()
{
    const QMessageLogContext context("src/db/dbmanager.cpp", 7, "g()", "default");
    const QString message = QStringLiteral("before") + QChar(0) + QStringLiteral("after");
    const QByteArray written = captureStderr(QtWarningMsg, context, message);
    QVERIFY2(written.endsWith(" Warning: before\n"), written.constData());
    // The location follows the message in a line, so it is cut off together with "after"; what
    // remains is a single line that still ends in a newline.
    QCOMPARE(written.count('\n'), 1);
}

// The build records paths relative to the repository root, so the folder the checkout lives in
// (say, one named "sync-server") cannot put a role tag on code outside the two subsystems.
void tst_MessageHandler::recordedPathIsRelative()
{
    // Static, because a lambda that captures locals cannot be converted to the plain function
    // pointer that qInstallMessageHandler takes.
    static QString seenFile;
    static QString seenLine;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &msg) {
            seenFile = QString::fromUtf8(context.file);
            seenLine = formatLogLine(type, context, msg);
        });
    qWarning() << "probe";
    // The handler is put back before the checks, so that a failing check reports through the usual
    // one.
    qInstallMessageHandler(previous);

    QCOMPARE(seenFile, QStringLiteral("tests/app/tst_messagehandler.cpp"));
    QVERIFY2(seenLine.contains(threadField() + QStringLiteral("  Warning: probe (tests/")),
        qPrintable(seenLine));
}

QTEST_GUILESS_MAIN(tst_MessageHandler)
#include "tst_messagehandler.moc"
