/*
 * Runs the pulling side's schedule with one timer and a count of running passes. The configuration
 * is read into the server list, then the timer drives one of two slots: syncronizeTables() while
 * the database is usable, reconnectDatabase() while it is not. A tick stops the timer, starts a
 * pass for each due table and counts it; every pass must report back through clientFinished() or
 * clientFinishedErr(), and the report that brings the count to zero starts the timer again.
 */
#include "clientmanager.h"

#include <QDebug>
#include <QTimer>

#include "appconfig.h"
#include "appconfiguris.h"
#include "client.h"
#include "db/dbmanager.h"

using namespace AppConfigUris_NS;

ClientManager::ClientManager(QObject *parent, DbManager *db)
    : QObject(parent)
    , db(db)
{
    // Must come before the timer starts, because reading the tables lowers interval.
    buildServerList();
    timer = new QTimer(this);
    if (db->isDBOpen()) {
        connect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
        timer->start(interval);
    } else {
        qWarning() << "Failed to start the Client, problem with the DB!";
        connect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
        timer->start(ReconnectInterval);
    }
}

void ClientManager::buildServerList()
{
    AppConfig *config = AppConfig::getInstance();
    const QStringList serverKeys = config->getLists(SERVERS);
    for (const QString &serverKey : serverKeys) {
        const QMap<QString, QString> params = config->getParamMap(SERVER.arg(serverKey));
        SyncServerTable server(
            params.value(SERVER_ID), params.value(SERVER_IP), params.value(SERVER_PORT));
        server.setSecurity(params.value(SERVER_PEER), params.value(SERVER_SECRET),
            params.value(SERVER_TLS).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0,
            params.value(SERVER_CA));

        const QStringList tableKeys = config->getLists(TABLES.arg(serverKey));
        for (const QString &tableKey : tableKeys) {
            const QString tablePath = SERVER_TABLE.arg(serverKey, tableKey);
            const QMap<QString, QString> tableParams = config->getParamMap(tablePath);
            SyncTable table(tableKey, tableParams.value(CLIENT_TABLE_NAME),
                tableParams.value(TRIGGER_TABLE_NAME), tableParams.value(TABLE_SYNC_TIME).toInt(),
                tableParams.value(Filter));

            // This list is optional: when it is missing or holds no parameters, the table keeps
            // its own defaults.
            const QMap<QString, QString> sfm = config->getParamMap(tablePath + SFM);
            if (!sfm.isEmpty()) {
                table.setSyncFromModified(sfm.value(SFM_FORCE).toLower() == QLatin1String("true"));
                table.setSyncModGoupBy(sfm.value(SFM_GROUP_BY));
            }
            // Keeps the smallest sync time, starting from 1000. Tables with 15 and 5 take it to
            // 15, then 5, and later ticks come 5 * 60000 = 300000 ms apart.
            if (table.SyncTime() < interval)
                interval = table.SyncTime();
            // QMap orders by key, so the columns follow the sorted parameter names and not their
            // order in the file.
            table.setColumns(
                config->getParamMap(SERVER_TABLE_COL.arg(serverKey, tableKey)).values());
            server.insertTable(table);
        }
        servers.append(server);
    }
}

void ClientManager::syncronizeTables()
{
    // Stays stopped while passes run, so that a slow pass cannot overlap with the next tick, which
    // would reset requestCounter under it.
    timer->stop();
    // A database server restarted under a running service leaves the connection looking open
    // while every statement fails: nothing would ever be due again. Reconnect as at start-up.
    if (!db->checkConnection()) {
        qWarning() << "Lost the connection to the DB, reconnecting!";
        // The timeout signal is tied to one slot at a time; with both connected, each timeout
        // would run both.
        disconnect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
        connect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
        timer->start(ReconnectInterval);
        return;
    }
    requestCounter = 0;
    for (const SyncServerTable &server : qAsConst(servers)) {
        const QList<SyncTable> tables = server.getTables();
        for (const SyncTable &table : tables) {
            // The pass time is recorded under the local table's name, so ask under it too.
            if (!db->isTableForSync(
                    server.Id(), table.effectiveClientTableName(), table.SyncTime()))
                continue;
            // Counted before start(), so that a pass reporting from inside that call takes the
            // count from 1 to 0 and not below zero.
            ++requestCounter;
            qInfo() << server.Id() << table.serverTableName() << table.SyncTime() << requestCounter;
            clientFor(server)->start(table);
        }
    }
    // Covers the tick on which nothing was due, when no report will come to start the timer. If
    // passes already reported from inside start(), the timer is active and is left alone.
    if (!timer->isActive() && requestCounter == 0)
        timer->start(interval * MsecsPerMinute);
}

// Returns the one Client kept per server id, creating it when a table of that server is first due.
// Ids must differ between servers, since a second server with the same id would get the first
// one's Client, address and transport included.
Client *ClientManager::clientFor(const SyncServerTable &server)
{
    Client *client = clients.value(server.Id());
    if (client)
        return client;
    const unsigned short port = static_cast<unsigned short>(server.Port().toInt(nullptr, 10));
    client = new Client(this, db, server.Ip(), port, server.Id());
    client->setTransport(
        ClientTransport(server.peer(), server.secret(), server.tls(), server.ca()));
    clients.insert(server.Id(), client);
    // Connected once, at creation. Connecting again on reuse would deliver each report twice and
    // decrement requestCounter twice for one pass.
    connect(client, &Client::replayFinished, this, &ClientManager::clientFinished);
    connect(client, &Client::replayFinishedErr, this, &ClientManager::clientFinishedErr);
    return client;
}

// A failed attempt leaves the timer running, so the next one follows after ReconnectInterval.
// Success hands the timer back to syncronizeTables(), whose first tick then comes a full interval
// of minutes later.
void ClientManager::reconnectDatabase()
{
    if (!db->openDB()) {
        qWarning() << "Fail to start the Client, problem recconecting the DB!";
        return;
    }
    timer->stop();
    disconnect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
    connect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
    timer->start(interval * MsecsPerMinute);
}

void ClientManager::clientFinished(Client *client, const QString &table, const QDateTime &syncStart)
{
    --requestCounter;
    qInfo() << "clientFinished" << client->serverID() << table << requestCounter << syncStart;
    if (table.isEmpty()) {
        qWarning() << "ERROR: Empty Table";
    } else {
        qInfo() << "start updateSyncTable" << client->serverID() << table;
        // Stores the time the client reports, not the time of this call. It is done before
        // passReported() can start the timer, so the next tick sees it.
        db->updateSyncTable(client->serverID(), table, syncStart);
        qInfo() << "end updateSyncTable" << client->serverID() << table;
    }
    passReported();
}

void ClientManager::clientFinishedErr(Client *c, const QString &table, const QString &error)
{
    // A failed pass counts as reported too; otherwise the timer would stay stopped for good. No
    // sync time is stored for it.
    --requestCounter;
    qInfo() << "clientFinished" << c->serverID() << table << requestCounter;
    if (c != lastErrorClient || error != lastError) {
        qWarning() << "ERROR: syncronization failed! Table:" << table << "Client:" << c->serverID()
                   << "Error:" << error;
    }
    passReported();
    lastErrorClient = c;
    lastError = error;
}

// Call once per report, after the decrement. With three passes the count goes 2, 1, 0 and only the
// last report starts the timer. A negative count means more reports than passes; it is logged, and
// the timer is started all the same so that the schedule goes on.
void ClientManager::passReported()
{
    if (requestCounter == 0)
        timer->start(interval * MsecsPerMinute);
    if (requestCounter < 0) {
        qCritical() << "NEGATIVE REQUEST COUNTER!!!";
        timer->start(interval * MsecsPerMinute);
    }
}
