#ifndef DB_COPYSTREAM_H
#define DB_COPYSTREAM_H

#include <QByteArray>
#include <QString>

#include <functional>

class DbManager;
struct pg_conn;

// COPY in PostgreSQL's text form on the libpq connection under a DbManager's Qt driver, both
// ways. While a copy runs nothing else may use that connection, the Qt driver included. Works on
// db's thread.
class CopyStream
{
public:
    explicit CopyStream(DbManager &db);

    // False when the connection is not open or not PostgreSQL's.
    bool isAvailable() const { return connection != nullptr; }
    // Why the last copy failed: PostgreSQL's message, or what this side refused.
    const QString &error() const { return failure; }
    // The last copy out was stopped by its sink.
    bool wasStopped() const { return stopped; }

    // Runs statement (COPY ... TO STDOUT) and hands each row's line to sink, which stops the
    // copy by returning false: the statement is cancelled and the rest of its rows dropped. False
    // when the copy failed or was stopped.
    using Sink = std::function<bool(const char *line, int length)>;
    bool copyOut(const QString &statement, const Sink &sink);

    // Starts statement (COPY ... FROM STDIN); then put() the data as it comes and end().
    bool beginCopyIn(const QString &statement);
    bool put(const char *data, int length);
    // Ends the copy started: with an empty reason it is complete and PostgreSQL says whether it
    // took it; with a reason it is abandoned, and fails with that reason.
    bool end(const QString &abandonReason = QString());
    // The rows the last complete copy took.
    qint64 rowsCopied() const { return copied; }

    // text as an SQL string literal, escaped as this connection reads it.
    QString literal(const QString &text) const;

private:
    bool fail(const QString &why);
    bool drainResults(bool ok);

    pg_conn *connection = nullptr;
    QString failure;
    qint64 copied = 0;
    bool stopped = false;
};

#endif // DB_COPYSTREAM_H
