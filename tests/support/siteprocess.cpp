/*
 * Runs the program as a child process and treats it as ready once its port accepts a TCP
 * connection. Standard error is appended to err from the readyRead signal and again in stop() and
 * log(), so the text is complete even when no event loop runs; each read empties the process
 * buffer, so nothing is added twice.
 */
#include "siteprocess.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "testdatabase.h"

#include <csignal>

SiteProcess::SiteProcess(const QString &name, QObject *parent)
    : QObject(parent)
    , name(name)
{
    setObjectName(name);
    connect(&process, &QProcess::readyReadStandardError, this,
        [this] { err += process.readAllStandardError(); });
}

SiteProcess::~SiteProcess()
{
    stop();
}

quint16 SiteProcess::freePort()
{
    // The listener closes when it goes out of scope, which leaves the port for the program to
    // bind.
    QTcpServer server;
    server.listen(QHostAddress::Any, 0);
    return server.serverPort();
}

bool SiteProcess::accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(500);
    // Drops the probe connection at once. The program still sees each successful probe as a client
    // that connects and leaves.
    socket.abort();
    return connected;
}

bool SiteProcess::start(const QString &configPath, quint16 port, QString *error)
{
    m_port = port;
    // The log covers one run only; a restart discards the earlier text.
    err.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path()); // keep the real home's configuration out
    process.setProcessEnvironment(env);
    process.setProgram(TestDatabase::programPath());
    process.setArguments(
        {QStringLiteral("-p"), QString::number(port), QStringLiteral("-c"), configPath});
    process.start();
    if (!process.waitForStarted(10000)) {
        if (error)
            *error = name + QStringLiteral(": ") + process.errorString();
        return false;
    }
    QDeadlineTimer deadline(15000);
    // Tries for up to 15 seconds, but gives up early when the program has exited. After a timeout
    // the program may still be running, until stop() or the destructor ends it.
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning)
            break;
        if (accepts(port))
            return true;
        // Spaces the probes by up to 50 ms and lets QProcess take in output meanwhile.
        process.waitForReadyRead(50);
    }
    if (error)
        *error = name + QStringLiteral(" does not listen on port ") + QString::number(port)
            + QStringLiteral("; its log:\n") + log();
    return false;
}

void SiteProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Asks with SIGTERM first so that the program can shut down in order, and kills it only after
    // 5 seconds without an exit.
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    err += process.readAllStandardError();
}

void SiteProcess::signal(int number)
{
    // Without a running process processId() is 0, and kill() with pid 0 would signal the test's
    // own process group.
    if (process.state() != QProcess::NotRunning)
        ::kill(pid_t(process.processId()), number);
}

QString SiteProcess::log()
{
    err += process.readAllStandardError();
    return QString::fromUtf8(err);
}

QStringList SiteProcess::lines(const QString &text)
{
    return log().split(QLatin1Char('\n')).filter(text);
}
