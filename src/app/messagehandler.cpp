#include "app/messagehandler.h"

#include <QDateTime>
#include <QThread>

#include <cstdio>

#include "server/burstlog.h"

namespace {

QString levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug:");
    case QtInfoMsg:
        return QStringLiteral("Info:");
    case QtWarningMsg:
        return QStringLiteral("Warning:");
    case QtCriticalMsg:
        return QStringLiteral("Critical:");
    case QtFatalMsg:
        return QStringLiteral("Fatal:");
    }
    return QString();
}

// The role follows from where the logging code lives, not from the thread that runs it.
QString roleTag(const QString &file)
{
    if (file.contains(QLatin1String("client"), Qt::CaseInsensitive))
        return QStringLiteral("CLIENT:");
    if (file.contains(QLatin1String("server"), Qt::CaseInsensitive))
        return QStringLiteral("SERVER:");
    return QString();
}

} // namespace

QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const QString thread = QString::number(quintptr(QThread::currentThread()), 16);
    const QString timeStamp
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const QString file = context.file ? QString::fromUtf8(context.file) : QString();
    const QString function = context.function ? QString::fromUtf8(context.function) : QString();

    // Plain concatenation: field texts are never scanned for placeholders.
    return timeStamp + QLatin1Char(' ') + thread + QLatin1Char(' ') + roleTag(file)
        + QLatin1Char(' ') + levelWord(type) + QLatin1Char(' ') + msg + QLatin1String(" (") + file
        + QLatin1Char(':') + QString::number(context.line) + QLatin1String(", ") + function
        + QLatin1Char(')');
}

bool admitsMessage(const QString &msg)
{
    static SyncServerBurstLog unfreedStatements;
    return !msg.startsWith(QLatin1String("Unable to free statement")) || unfreedStatements.opens();
}

void myMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (!admitsMessage(msg))
        return;
    const QByteArray line = formatLogLine(type, context, msg).toUtf8();
    // One formatted write on the unbuffered stream keeps lines of different threads apart;
    // "%s" ends the text at an embedded NUL.
    fprintf(stderr, "%s\n", line.constData());
}
