#include "messagecapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex mutex;
QStringList captured;

void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    static const char *const names[] = {"Debug", "Warning", "Critical", "Fatal", "Info"};
    const QMutexLocker locker(&mutex);
    captured << QStringLiteral("%1: %2").arg(QLatin1String(names[type]), text);
}

} // namespace

MessageCapture::MessageCapture()
{
    const QMutexLocker locker(&mutex);
    captured.clear();
    previous = qInstallMessageHandler(capture);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
}

QStringList MessageCapture::lines() const
{
    const QMutexLocker locker(&mutex);
    return captured;
}
