#include "client/manager.h"

#include <QDebug>
#include <QTimer>

#include "client/applypool.h"
#include "client/client.h"
#include "db/dbmanager.h"
#include "db/syncbookkeeping.h"
#include "ops/metrics.h"

namespace {

// A configured limit (0 when not set), else fallback; at most maximum.
int limit(int configured, int fallback, int maximum)
{
    return configured > 0 ? qMin(configured, maximum) : fallback;
}

} // namespace

ClientManager::ClientManager(
    QObject *parent, DbManager *db, const Settings &settings, Metrics &metrics)
    : QObject(parent)
    , db(db)
    , metrics(metrics)
    , limits(settings.pull)
{
    // Created first, so that it is the first timer child.
    timer = new QTimer(this);
    pool = new ClientApplyPool(
        this, db, limit(limits.applyConnections, ClientApplyPool::DefaultConnections, 64));
    buildServerList(settings.servers);
    buildSchedules();
    if (db->isDBOpen()) {
        connect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
        timer->start(interval);
    } else {
        qWarning() << "Failed to start the Client, problem with the DB!";
        reconnecting = true;
        connect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
        timer->start(ReconnectInterval);
    }
}

void ClientManager::buildServerList(const QList<RemoteServerSettings> &configured)
{
    for (const RemoteServerSettings &remote : configured) {
        SyncServerTable server(remote.id, remote.ip, remote.port);
        server.setSecurity(remote.peer, remote.secret, remote.tls, remote.ca);
        for (const PulledTableSettings &pulled : remote.tables) {
            SyncTable table(pulled.serverTable, pulled.clientTable, pulled.triggerTable,
                pulled.syncTime, pulled.filter);
            if (pulled.hasSyncFromModified) {
                table.setSyncFromModified(pulled.syncFromModified);
                table.setSyncModGoupBy(pulled.groupBy);
            }
            if (table.SyncTime() < interval)
                interval = table.SyncTime();
            table.setColumns(pulled.columns);
            server.insertTable(table);
        }
        servers.append(server);
    }
}

void ClientManager::describeServers() const
{
    if (servers.isEmpty())
        qInfo() << "No servers configured: this site serves only";
    for (const SyncServerTable &server : servers) {
        QStringList tables;
        for (const SyncTable &table : server.getTables()) {
            QString text = table.serverTableName();
            if (table.effectiveClientTableName() != table.serverTableName())
                text += QStringLiteral(" into ") + table.effectiveClientTableName();
            tables << text + QStringLiteral(" every %1 min").arg(table.SyncTime());
        }
        qInfo().noquote() << QStringLiteral("Pulls from server \"%1\" at %2:%3: %4")
                                 .arg(server.Id(), server.Ip(), server.Port(),
                                     tables.isEmpty() ? QStringLiteral("no tables")
                                                      : tables.join(QStringLiteral(", ")));
    }
}

void ClientManager::buildSchedules()
{
    for (const SyncServerTable &server : qAsConst(servers)) {
        Schedule schedule;
        schedule.server = server;
        for (const SyncTable &table : server.getTables())
            schedule.interval = qMin(schedule.interval, table.SyncTime());
        schedule.client = newClient(server);
        schedule.timer = new QTimer(this);
        schedule.timer->setObjectName(server.Id());
        schedule.timer->setSingleShot(true);
        schedules.append(schedule);
    }
    for (int i = 0; i < schedules.size(); ++i)
        connect(schedules.at(i).timer, &QTimer::timeout, this,
            [this, i] { syncronizeServer(schedules[i], false); });
}

Client *ClientManager::newClient(const SyncServerTable &server)
{
    const unsigned short port = static_cast<unsigned short>(server.Port().toInt(nullptr, 10));
    auto *client = new Client(this, db, metrics, server.Ip(), port, server.Id(), pool);
    client->setMaxAnswerBytes(limit(limits.maxAnswerBytes, 256 * 1024 * 1024, 1024 * 1024 * 1024));
    client->setRequestDeadline(1000 * limit(limits.requestDeadlineS, 300, 86400));
    client->setPassDeadline(1000 * limit(limits.passDeadlineS, 3600, 7 * 86400));
    client->setHandshakeDeadline(1000 * limit(limits.handshakeDeadlineS, 10, 3600));
    client->setTransport(
        ClientTransport(server.peer(), server.secret(), server.tls(), server.ca()));
    connect(client, &Client::replayFinished, this, &ClientManager::clientFinished);
    connect(client, &Client::replayFinishedErr, this, &ClientManager::clientFinishedErr);
    return client;
}

// Every server whose passes have all reported ticks now.
void ClientManager::syncronizeTables()
{
    timer->stop();
    if (!databaseAnswers())
        return;
    for (Schedule &schedule : schedules) {
        if (schedule.pending == 0)
            syncronizeServer(schedule, true);
    }
    if (schedules.isEmpty())
        timer->start(interval * MsecsPerMinute);
}

// A database server restarted under a running service leaves the connection looking open
// while every statement fails: nothing would ever be due again. Reconnect as at start-up.
bool ClientManager::databaseAnswers()
{
    if (db->checkConnection())
        return true;
    qWarning() << "Lost the connection to the DB, reconnecting!";
    reconnecting = true;
    for (Schedule &schedule : schedules)
        schedule.timer->stop();
    disconnect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
    connect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
    timer->start(ReconnectInterval);
    return false;
}

void ClientManager::syncronizeServer(Schedule &schedule, bool databaseChecked)
{
    schedule.timer->stop();
    if (reconnecting || schedule.pending > 0)
        return;
    if (!databaseChecked && !databaseAnswers())
        return;
    const SyncServerTable &server = schedule.server;
    schedule.failed = false;
    for (const SyncTable &table : server.getTables()) {
        // The pass time is recorded under the local table's name, so ask under it too.
        if (!SyncBookkeeping(*db).isTableForSync(
                server.Id(), table.effectiveClientTableName(), table.SyncTime()))
            continue;
        ++schedule.pending;
        qInfo() << server.Id() << table.serverTableName() << table.SyncTime() << schedule.pending;
        schedule.client->start(table);
    }
    if (schedule.pending == 0)
        schedule.timer->start(schedule.interval * MsecsPerMinute);
}

ClientManager::Schedule *ClientManager::scheduleOf(Client *client)
{
    for (Schedule &schedule : schedules) {
        if (schedule.client == client)
            return &schedule;
    }
    return nullptr;
}

void ClientManager::reconnectDatabase()
{
    if (!db->openDB()) {
        qWarning() << "Fail to start the Client, problem recconecting the DB!";
        return;
    }
    timer->stop();
    reconnecting = false;
    disconnect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
    connect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
    timer->start(interval * MsecsPerMinute);
}

void ClientManager::clientFinished(Client *client, const QString &table, const QDateTime &syncStart)
{
    Schedule *schedule = scheduleOf(client);
    if (!schedule)
        return;
    --schedule->pending;
    qInfo() << "clientFinished" << client->serverID() << table << schedule->pending << syncStart;
    if (table.isEmpty()) {
        qWarning() << "ERROR: Empty Table";
    } else {
        qInfo() << "start updateSyncTable" << client->serverID() << table;
        SyncBookkeeping(*db).updateSyncTable(client->serverID(), table, syncStart);
        qInfo() << "end updateSyncTable" << client->serverID() << table;
    }
    const Metrics::Labels labels {{"server", client->serverID()}, {"table", table}};
    metrics.set(QStringLiteral("rz_sync_last_success_timestamp_seconds"), labels,
        QDateTime::currentMSecsSinceEpoch() / 1000.0);
    if (lastErrors.remove(qMakePair(client->serverID(), table)) > 0)
        qInfo().noquote() << QStringLiteral("synchronisation of %1 from %2 works again")
                                 .arg(table, client->serverID());
    passReported(*schedule);
}

void ClientManager::clientFinishedErr(Client *c, const QString &table, const QString &error)
{
    Schedule *schedule = scheduleOf(c);
    if (!schedule)
        return;
    --schedule->pending;
    schedule->failed = true;
    qInfo() << "clientFinished" << c->serverID() << table << schedule->pending;
    // Each table's failure is warned about once, until its text changes or the table passes.
    const QPair<QString, QString> key(c->serverID(), table);
    if (!lastErrors.contains(key) || lastErrors.value(key) != error) {
        qWarning() << "ERROR: syncronization failed! Table:" << table << "Client:" << c->serverID()
                   << "Error:" << error;
    }
    lastErrors.insert(key, error);
    metrics.add(QStringLiteral("rz_sync_failed_passes_total"),
        {{QStringLiteral("server"), c->serverID()}, {QStringLiteral("table"), table}});
    passReported(*schedule);
}

void ClientManager::passReported(Schedule &schedule)
{
    if (schedule.pending < 0) {
        qCritical() << "NEGATIVE REQUEST COUNTER!!!";
        schedule.pending = 0;
    }
    // While reconnecting, the first timer brings every server back once the database answers.
    if (schedule.pending == 0 && !reconnecting) {
        const int wait = schedule.interval * MsecsPerMinute;
        schedule.timer->start(schedule.failed ? qMax(wait, int(FailedTickPause)) : wait);
    }
}
