#ifndef APP_MESSAGEHANDLER_H
#define APP_MESSAGEHANDLER_H

#include <QString>
#include <QtGlobal>

// Process-wide log handler: one line per message on standard error. Installed first thing in
// main; safe to call from any thread, it keeps no state.
void myMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// The line that myMessageOutput writes, without its line feed.
QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &msg);

#endif // APP_MESSAGEHANDLER_H
