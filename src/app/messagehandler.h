#ifndef APP_MESSAGEHANDLER_H
#define APP_MESSAGEHANDLER_H

#include <QString>
#include <QtGlobal>

// Process-wide log handler: one line per message on standard error. Installed first thing in
// main; safe to call from any thread.
void myMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &msg);
// False for a message that only repeats, within a burst, one that says nothing new: Qt's
// PostgreSQL driver warns once per statement it cannot free after the server went away ("Unable
// to free statement: connection pointer is NULL"), and a restart frees dozens at once.
bool admitsMessage(const QString &msg);

// The line that myMessageOutput writes, without its line feed.
QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &msg);

#endif // APP_MESSAGEHANDLER_H
