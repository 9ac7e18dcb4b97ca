/*
 * Moves COPY data over the libpq connection borrowed from the Qt driver. Copying out is one call
 * that loops until the data ends; copying in is beginCopyIn, then put as often as needed, then
 * end. Neither put nor end checks the connection, so both need a beginCopyIn that returned true.
 */
#include "db/copystream.h"

#include <QSqlDriver>
#include <QVariant>

#include <libpq-fe.h>

#include "db/dbmanager.h"

CopyStream::CopyStream(DbManager &db)
{
    if (!db.isOpen() || !db.driver())
        return;
    // The handle is used only when its type is libpq's, and stays the driver's to close. The
    // pointer is read once, so it does not follow a connection that is reopened.
    QVariant handle = db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "PGconn*") == 0)
        connection = *static_cast<PGconn **>(handle.data());
}

bool CopyStream::fail(const QString &why)
{
    failure = why.trimmed();
    return false;
}

// Every result of the statement is read, so that the connection is idle again for the driver.
bool CopyStream::drainResults(bool ok)
{
    while (PGresult *result = PQgetResult(connection)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK)
            copied = QByteArray(PQcmdTuples(result)).toLongLong();
        // The first failure's message stays; a caller passing false has already recorded its own.
        if (status != PGRES_COMMAND_OK && ok) {
            ok = false;
            fail(QString::fromUtf8(PQresultErrorMessage(result)));
        }
        PQclear(result);
    }
    return ok;
}

bool CopyStream::copyOut(const QString &statement, const Sink &sink)
{
    failure.clear();
    if (!connection)
        return fail(QStringLiteral("no database connection"));
    PGresult *started = PQexec(connection, statement.toUtf8().constData());
    const bool copying = PQresultStatus(started) == PGRES_COPY_OUT;
    if (!copying)
        fail(QString::fromUtf8(PQresultErrorMessage(started)));
    PQclear(started);
    if (!copying) {
        drainResults(false);
        return false;
    }
    stopped = false;
    char *line = nullptr;
    int length = 0;
    // Blocks for one whole row at a time; -1 means the data ended, -2 an error. The buffer is
    // freed after each pass, so sink must copy what it keeps.
    while ((length = PQgetCopyData(connection, &line, 0)) > 0) {
        if (!stopped && !sink(line, length)) {
            // The rest of the rows still arrive until the cancel is seen; they are dropped.
            stopped = true;
            PGcancel *cancel = PQgetCancel(connection);
            char reason[256];
            if (cancel) {
                PQcancel(cancel, reason, sizeof reason);
                PQfreeCancel(cancel);
            }
        }
        PQfreemem(line);
    }
    if (length == -2)
        fail(QString::fromUtf8(PQerrorMessage(connection)));
    // A stop counts as a failure even if the copy finished before the cancel arrived, and
    // "stopped" replaces PostgreSQL's own message.
    const bool ok = drainResults(length == -1) && !stopped;
    if (stopped)
        failure = QStringLiteral("stopped");
    return ok;
}

bool CopyStream::beginCopyIn(const QString &statement)
{
    failure.clear();
    copied = 0;
    if (!connection)
        return fail(QStringLiteral("no database connection"));
    PGresult *started = PQexec(connection, statement.toUtf8().constData());
    const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
    if (!copying)
        fail(QString::fromUtf8(PQresultErrorMessage(started)));
    PQclear(started);
    if (!copying)
        drainResults(false);
    return copying;
}

bool CopyStream::put(const char *data, int length)
{
    // 1 says the data was queued, not that PostgreSQL accepted it; a bad row may show only in
    // end().
    if (PQputCopyData(connection, data, length) == 1)
        return true;
    return fail(QString::fromUtf8(PQerrorMessage(connection)));
}

bool CopyStream::end(const QString &abandonReason)
{
    const QByteArray reason = abandonReason.toUtf8();
    // A null message completes the copy; a text makes PostgreSQL fail it.
    if (PQputCopyEnd(connection, abandonReason.isEmpty() ? nullptr : reason.constData()) != 1) {
        fail(QString::fromUtf8(PQerrorMessage(connection)));
        drainResults(false);
        return false;
    }
    const QString kept = failure;
    const bool ok = drainResults(true);
    if (!abandonReason.isEmpty())
        return fail(abandonReason);
    if (ok && !kept.isEmpty())
        failure = kept;
    return ok;
}

QString CopyStream::literal(const QString &text) const
{
    const QByteArray bytes = text.toUtf8();
    // The result includes its quotes: O'Brien becomes 'O''Brien'. Without a connection, or when
    // escaping fails, the caller gets a null string, not an empty literal.
    char *escaped = connection
        ? PQescapeLiteral(connection, bytes.constData(), size_t(bytes.size()))
        : nullptr;
    if (!escaped)
        return QString();
    const QString result = QString::fromUtf8(escaped);
    PQfreemem(escaped);
    return result;
}
