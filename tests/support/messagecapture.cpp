/*
 * Redirects Qt's message handler into one static list that a mutex guards, because messages can
 * come from several threads. The constructor swaps the handler in and the destructor puts the
 * previous one back.
 */
#include "messagecapture.h"

#include <mutex>

namespace {

// A standard lock: the thread sanitizer sees its hand-overs from the server's threads.
std::mutex mutex;
QStringList captured;

void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Indexed by QtMsgType, whose values run debug 0, warning 1, critical 2, fatal 3, info 4, so
    // "Info" has to stay last.
    static const char *const names[] = {"Debug", "Warning", "Critical", "Fatal", "Info"};
    const std::lock_guard<std::mutex> locker(mutex);
    captured << QStringLiteral("%1: %2").arg(QLatin1String(names[type]), text);
}

} // namespace

MessageCapture::MessageCapture()
{
    const std::lock_guard<std::mutex> locker(mutex);
    // Emptied before the handler goes in, so that lines of an earlier capture do not show up in
    // this one.
    captured.clear();
    previous = qInstallMessageHandler(capture);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
}

QStringList MessageCapture::lines() const
{
    const std::lock_guard<std::mutex> locker(mutex);
    return captured;
}
