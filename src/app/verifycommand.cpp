/*
 * Finds the server and its table in the configuration, runs one comparison to its end in a local
 * event loop and turns the summary into the exit status. Names that are not configured fail before
 * any database is opened.
 */
#include "app/verifycommand.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QTextStream>

#include <cstdio>

#include "client/tableverify.h"
#include "db/dbmanager.h"

int VerifyCommand::run(const Settings &settings, const DatabaseSettingsSource &database,
    const QString &server, const QString &table, bool repair)
{
    // Points into settings, which outlives the run. Should an id occur twice, the last entry wins,
    // as the loop does not stop at a match.
    const RemoteServerSettings *remote = nullptr;
    for (const RemoteServerSettings &configured : settings.servers) {
        if (configured.id == server)
            remote = &configured;
    }
    if (!remote)
        return fail(QStringLiteral("no server \"%1\" in the configuration").arg(server));
    const PulledTableSettings *pulled = nullptr;
    for (const PulledTableSettings &configured : remote->tables) {
        // The table may be given by its name on either side.
        if (configured.serverTable == table || configured.clientTable == table)
            pulled = &configured;
    }
    if (!pulled)
        return fail(QStringLiteral("server \"%1\" has no table \"%2\" in the configuration")
                        .arg(server, table));
    // Stays Failed unless a comparison completes.
    int outcome = Failed;
    QString connection;
    {
        DbManager db(QString(), false, database, false);
        // Copied because removeDatabase() needs the name after db is gone; the block ends first so
        // that nothing still uses the connection.
        connection = db.connectionName();
        if (!db.openDB(false))
            return fail(QStringLiteral("the local database cannot be reached: %1")
                            .arg(db.lastError().text().trimmed()));
        ClientTableVerify verify(
            nullptr, &db, ClientTableVerify::settingsFor(*remote, *pulled, settings.pull, repair));
        QEventLoop loop;
        QObject::connect(&verify, &ClientTableVerify::finished, &loop, &QEventLoop::quit);
        verify.start();
        // Holds run() here until finished() quits the loop, so the summary is read only
        // afterwards.
        loop.exec();
        const ClientTableVerify::Summary &summary = verify.summary();
        QTextStream out(stdout);
        for (const QString &line : verify.summaryLines())
            out << line << '\n';
        // Flushed so that the summary lines come out ahead of the error line.
        out.flush();
        if (summary.outcome == ClientTableVerify::Summary::Outcome::Failed)
            fail(summary.error);
        else
            outcome
                = summary.outcome == ClientTableVerify::Summary::Outcome::Equal ? Equal : Different;
    }
    QSqlDatabase::removeDatabase(connection);
    return outcome;
}

int VerifyCommand::fail(const QString &error)
{
    QTextStream err(stderr);
    err << "verify: " << error << '\n';
    return Failed;
}
