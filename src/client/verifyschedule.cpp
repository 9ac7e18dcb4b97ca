/*
 * Counts successful passes for each pair of server and local table and starts a compare when the
 * count reaches the configured limit. passDone looks up the server and its table entry, start
 * launches the compare, and the handler of its finished signal frees the pair, sets the metric and
 * logs the outcome.
 */
#include "client/verifyschedule.h"

#include <QDebug>

#include "client/tableverify.h"
#include "ops/metrics.h"

ClientVerifySchedule::ClientVerifySchedule(
    QObject *parent, const DbManager *db, Metrics &metrics, const Settings &settings)
    : QObject(parent)
    , db(db)
    , metrics(metrics)
    , servers(settings.servers)
    , limits(settings.pull)
{ }

void ClientVerifySchedule::passDone(const QString &serverId, const QString &localTable)
{
    if (limits.verifyEvery <= 0)
        return;
    const QString key = serverId + QLatin1Char('\n') + localTable;
    // The order of the two tests matters: passes that end while a compare of the pair is running
    // are not counted. With verifyEvery at 3, the first two passes bring the count to 1 and 2 and
    // return; the third brings it to 3, resets it and goes on.
    if (running.contains(key) || ++passes[key] < limits.verifyEvery)
        return;
    passes[key] = 0;
    for (const RemoteServerSettings &server : servers) {
        if (server.id != serverId)
            continue;
        if (const PulledTableSettings *table = tableOf(server, localTable, key))
            start(server, *table, key, localTable);
        return;
    }
}

// A local table that rows of several server tables go to holds rows that none of them has: it
// is not compared.
const PulledTableSettings *ClientVerifySchedule::tableOf(
    const RemoteServerSettings &server, const QString &localTable, const QString &key)
{
    const PulledTableSettings *found = nullptr;
    for (const PulledTableSettings &table : server.tables) {
        const QString local = table.clientTable.isEmpty() ? table.serverTable : table.clientTable;
        if (local != localTable)
            continue;
        if (found) {
            if (!told.contains(key))
                qWarning().noquote() << QStringLiteral(
                    "Not comparing %1 with server %2: it receives the rows of several of the "
                    "server's tables")
                                            .arg(localTable, server.id);
            told.insert(key);
            return nullptr;
        }
        found = &table;
    }
    // Null when no entry fills this local table. Otherwise the pointer leads into the servers
    // member, which is const, so it stays valid for the caller.
    return found;
}

void ClientVerifySchedule::start(const RemoteServerSettings &server,
    const PulledTableSettings &table, const QString &key, const QString &localTable)
{
    running.insert(key);
    auto *verify = new ClientTableVerify(
        this, db, ClientTableVerify::settingsFor(server, table, limits, limits.verifyRepair));
    // The handler can run long after this call, so it captures copies of the key, table name and
    // server.
    connect(verify, &ClientTableVerify::finished, this, [this, verify, key, localTable, server] {
        // Freed before the outcome is looked at, so that a failed compare does not block later
        // ones of this pair.
        running.remove(key);
        // Deletion is left to the event loop because verify is still emitting its signal; the
        // summary reference below stays valid until then.
        verify->deleteLater();
        const ClientTableVerify::Summary &summary = verify->summary();
        // For example, 2 rows missing here, 1 missing there and 3 different give 6.
        const qint64 differing = summary.missingHere + summary.missingThere + summary.different;
        const QString subject
            = QStringLiteral("Verify of %1 against server %2").arg(localTable, server.id);
        // A failure returns before the metric is set, which leaves the value of the last completed
        // compare in place.
        if (summary.outcome == ClientTableVerify::Summary::Outcome::Failed) {
            qWarning().noquote() << subject + QStringLiteral(" failed: ") + summary.error;
            return;
        }
        metrics.set(QStringLiteral("rz_sync_verify_rows_differing"),
            {{QStringLiteral("server"), server.id}, {QStringLiteral("table"), localTable}},
            double(differing));
        const QString figures
            = QStringLiteral(
                "%1 rows here, %2 there; %3 missing here, %4 missing there, %5 different%6")
                  .arg(summary.rowsHere)
                  .arg(summary.rowsThere)
                  .arg(summary.missingHere)
                  .arg(summary.missingThere)
                  .arg(summary.different)
                  .arg(limits.verifyRepair && differing > 0 ? QStringLiteral(", repaired")
                                                            : QString());
        if (differing == 0)
            qInfo().noquote() << subject + QStringLiteral(": equal, ") + figures;
        else
            qWarning().noquote() << subject + QStringLiteral(": different, ") + figures;
    });
    verify->start();
}
