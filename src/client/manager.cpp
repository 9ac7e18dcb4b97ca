#include "client/manager.h"
#include "client/verifyschedule.h"

#include <QDebug>
#include <QSqlError>
#include <QTimer>

#include "client/applypool.h"
#include "client/client.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "db/sqlnames.h"
#include "db/syncbookkeeping.h"
#include "db/tablecatalog.h"
#include "ops/metrics.h"
#include "protocol/names.h"

namespace {

// A configured limit (0 when not set), else fallback; at most maximum.
int limit(int configured, int fallback, int maximum)
{
    return configured > 0 ? qMin(configured, maximum) : fallback;
}

Metrics::Labels tableLabels(const QString &server, const QString &table)
{
    return {{QStringLiteral("server"), server}, {QStringLiteral("table"), table}};
}

// What a pass reports when a page could not be applied.
const QString ApplyFailure = QStringLiteral("DB Error");

// The longest a server's timer waits: a table recorded as passed in the future (the clock was
// set back) is looked at again after this many minutes.
const int LongestWaitMinutes = 1000;

} // namespace

int ClientManager::minuteLength = ClientManager::MsecsPerMinute;

void ClientManager::setMinuteLength(int msecs)
{
    minuteLength = msecs;
}

ClientManager::ClientManager(
    QObject *parent, DbManager *db, const Settings &settings, Metrics &metrics)
    : QObject(parent)
    , db(db)
    , metrics(metrics)
    , limits(settings.pull)
    , siteName(settings.server.siteName)
    , longPollSeconds(longPollOf(settings.pull.longPoll))
{
    // Created first, so that it is the first timer child.
    timer = new QTimer(this);
    pool = new ClientApplyPool(
        this, db, limit(limits.applyConnections, ClientApplyPool::DefaultConnections, 64));
    verifies = new ClientVerifySchedule(this, db, metrics, settings);
    buildServerList(settings.servers);
    buildSchedules();
    publishZeroCounters();
    const bool open = db->isDBOpen();
    setDatabaseUp(open);
    if (open) {
        connect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
        timer->start(interval);
    } else {
        qWarning() << "Failed to start the Client, problem with the DB!";
        outageStarted();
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
        for (const SyncTable &table : server.getTables()) {
            schedule.interval = qMin(schedule.interval, table.SyncTime());
            const QString local = table.effectiveClientTableName();
            // Tables pulled into one local table share its record, and the shorter sync time.
            const bool known = schedule.tables.contains(local);
            TableState &state = schedule.tables[local];
            state.syncTime = known ? qMin(state.syncTime, table.SyncTime()) : table.SyncTime();
        }
        schedule.client = newClient(server);
        schedule.timer = new QTimer(this);
        schedule.timer->setObjectName(server.Id());
        schedule.timer->setSingleShot(true);
        // A coarse timer may fire up to 5 % early, find the table not yet due and leave it for
        // a whole further wait.
        schedule.timer->setTimerType(Qt::PreciseTimer);
        schedules.append(schedule);
    }
    for (int i = 0; i < schedules.size(); ++i)
        connect(schedules.at(i).timer, &QTimer::timeout, this,
            [this, i] { syncronizeServer(schedules[i], false); });
}

// Counters have a sample from the start, so that monitoring sees a rate of 0 rather than no
// series until the first page or failure.
void ClientManager::publishZeroCounters()
{
    static const char *const counters[] = {"rz_sync_rows_applied_total",
        "rz_sync_deleted_keys_applied_total", "rz_sync_failed_passes_total"};
    for (const Schedule &schedule : qAsConst(schedules)) {
        for (auto it = schedule.tables.cbegin(); it != schedule.tables.cend(); ++it) {
            for (const char *name : counters)
                metrics.add(QLatin1String(name), tableLabels(schedule.server.Id(), it.key()), 0);
        }
    }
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
    client->setSiteName(siteName);
    client->setLongPoll(longPollSeconds);
    client->setBulk(limits.bulk);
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
        timer->start(interval * minute);
}

// A database server restarted under a running service leaves the connection looking open
// while every statement fails: nothing would ever be due again. Reconnect as at start-up.
bool ClientManager::databaseAnswers()
{
    const bool answers = db->checkConnection();
    setDatabaseUp(answers);
    if (answers)
        return true;
    qWarning() << "Lost the connection to the DB, reconnecting!";
    outageStarted();
    reconnecting = true;
    for (Schedule &schedule : schedules)
        schedule.timer->stop();
    disconnect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
    connect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
    timer->start(ReconnectInterval);
    return false;
}

void ClientManager::setDatabaseUp(bool up)
{
    metrics.set(QStringLiteral("rz_sync_database_up"), {}, up ? 1 : 0);
}

void ClientManager::syncronizeServer(Schedule &schedule, bool databaseChecked)
{
    schedule.timer->stop();
    if (reconnecting || schedule.pending > 0)
        return;
    if (!databaseChecked && !databaseAnswers())
        return;
    schedule.failed = false;
    // Without the sync table no pass could be recorded.
    if (db->mayCreateTriggers() && !SchemaSetup(*db).checkCreateSyncTable()) {
        schedule.timer->start(minute);
        return;
    }
    const SyncServerTable &server = schedule.server;
    for (const SyncTable &table : server.getTables()) {
        if (!isDue(schedule, table))
            continue;
        const QString local = table.effectiveClientTableName();
        TableState &state = schedule.tables[local];
        if (state.running)
            continue;
        // Its pass would fail again at its first page, with the same critical line.
        if (state.withoutKey && lacksKey(local)) {
            qInfo() << "clientFinished" << server.Id() << local << schedule.pending;
            schedule.failed = true;
            passFailed(schedule, local, state.error);
            continue;
        }
        state.withoutKey = false;
        state.running = true;
        ++schedule.pending;
        qInfo() << server.Id() << table.serverTableName() << table.SyncTime() << schedule.pending;
        schedule.client->start(table);
    }
    armTimer(schedule);
}

// Due once its sync time has passed since the start of its last successful pass (at once when
// it has none) and any pause after a failure is over. Learns the recorded pass start on the way.
bool ClientManager::isDue(Schedule &schedule, const SyncTable &table)
{
    const QString serverId = schedule.server.Id();
    const QString local = table.effectiveClientTableName();
    TableState &state = schedule.tables[local];
    // Without a server id or a name nothing is recorded, and asking would only warn.
    if (!serverId.isEmpty() && !local.isEmpty()) {
        // The pass time is recorded under the local table's name, so ask under it too.
        const QDateTime recorded = SyncBookkeeping(*db).getSyncTimestamp(serverId, local);
        if (recorded.isValid() && (!state.passStart.isValid() || recorded > state.passStart)) {
            state.passStart = recorded;
            metrics.setAgeFrom(
                QStringLiteral("rz_sync_lag_seconds"), tableLabels(serverId, local), recorded);
        }
    }
    return msecsUntilDue(state, QDateTime::currentDateTime()) <= 0;
}

// The pause after a failure runs on the monotonic clock, so that a clock set back does not
// lengthen it.
qint64 ClientManager::msecsUntilDue(const TableState &state, const QDateTime &now) const
{
    const qint64 untilSyncTime = state.passStart.isValid() && !state.longPolled
        ? now.msecsTo(state.passStart.addMSecs(qint64(state.syncTime) * minute))
        : 0;
    return qMax(untilSyncTime, state.retry.remainingTime());
}

// True when table has no primary key or does not exist; false also when the lookup fails.
bool ClientManager::lacksKey(const QString &localTable)
{
    QList<DbManager::KeyColumn> keys;
    return TableCatalog(*db).primaryKeyColumns(SqlNames::foldedName(localTable), keys)
        && keys.isEmpty();
}

// Armed for the moment the earliest table is due. A timer that fires a millisecond before it by
// the wall clock finds nothing due and waits that millisecond more.
void ClientManager::armTimer(Schedule &schedule)
{
    // While reconnecting, the first timer brings every server back once the database answers.
    if (schedule.pending > 0 || reconnecting)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    qint64 wait = qint64(LongestWaitMinutes) * minute;
    for (const TableState &state : qAsConst(schedule.tables)) {
        if (!state.running)
            wait = qMin(wait, msecsUntilDue(state, now));
    }
    wait = qMax<qint64>(wait, 0);
    if (schedule.failed)
        wait = qMax(wait, scaled(FailedTickPause));
    schedule.timer->start(int(wait));
}

ClientManager::Schedule *ClientManager::scheduleOf(Client *client)
{
    for (Schedule &schedule : schedules) {
        if (schedule.client == client)
            return &schedule;
    }
    return nullptr;
}

void ClientManager::outageStarted()
{
    outage.start();
    outageReminders = 0;
}

// An outage is told of when it starts, then once every OutageReminderMinutes while it lasts, and
// when it ends; the attempts in between, every ReconnectInterval, say nothing.
void ClientManager::reconnectDatabase()
{
    const bool open = db->openDB(false);
    setDatabaseUp(open);
    const qint64 down = outage.isValid() ? outage.elapsed() : 0;
    if (!open) {
        const qint64 reminderMs = qint64(OutageReminderMinutes) * minute;
        if (down / reminderMs > outageReminders) {
            outageReminders = down / reminderMs;
            qWarning().noquote() << QStringLiteral("Database still unreachable after %1 min: %2")
                                        .arg(down / minute)
                                        .arg(db->lastError().text().trimmed());
        }
        return;
    }
    qInfo().noquote() << QStringLiteral("Database reachable again after %1 s, pulling resumes")
                             .arg((down + 500) / 1000);
    outage.invalidate();
    timer->stop();
    reconnecting = false;
    disconnect(timer, &QTimer::timeout, this, &ClientManager::reconnectDatabase);
    connect(timer, &QTimer::timeout, this, &ClientManager::syncronizeTables);
    timer->start(interval * minute);
}

void ClientManager::clientFinished(Client *client, const QString &table, const QDateTime &syncStart,
    const QString &cursor, bool idle, bool live)
{
    Schedule *schedule = scheduleOf(client);
    if (!schedule)
        return;
    passEnded(*schedule, table);
    qInfo() << "clientFinished" << client->serverID() << table << schedule->pending << syncStart;
    metrics.set(QStringLiteral("rz_sync_server_last_pass_ok"),
        {{QStringLiteral("server"), client->serverID()}}, 1);
    if (table.isEmpty()) {
        qWarning() << "ERROR: Empty Table";
        passReported(*schedule);
        return;
    }
    qInfo() << "start updateSyncTable" << client->serverID() << table;
    if (SyncBookkeeping(*db).updateSyncTable(client->serverID(), table, syncStart)) {
        SyncBookkeeping(*db).updateFeedCursor(client->serverID(), table, cursor);
        verifies->passDone(client->serverID(), table);
    }
    qInfo() << "end updateSyncTable" << client->serverID() << table;
    const Metrics::Labels labels = tableLabels(client->serverID(), table);
    metrics.set(QStringLiteral("rz_sync_last_success_timestamp_seconds"), labels,
        QDateTime::currentMSecsSinceEpoch() / 1000.0);
    // Everything the server had committed when the pass started is held here now.
    metrics.setAgeFrom(QStringLiteral("rz_sync_lag_seconds"), labels, syncStart);
    TableState &state = schedule->tables[table];
    state.passStart = syncStart;
    state.retry = QDeadlineTimer();
    if (idle && state.syncTime == 0)
        state.retry.setRemainingTime(scaled(IdlePause), Qt::PreciseTimer);
    state.backoff = 0;
    if (state.failing)
        qInfo().noquote() << QStringLiteral("synchronisation of %1 from %2 works again")
                                 .arg(table, client->serverID());
    state.failing = false;
    // A pass that the server answered at once with nothing, although it would wait, waits a
    // moment here: a server that never holds a request must not be asked over and over.
    const bool heldNothing
        = idle && syncStart.msecsTo(QDateTime::currentDateTime()) < scaled(IdlePause);
    state.longPolled = false;
    if (live && longPollSeconds > 0 && !reconnecting) {
        if (!heldNothing) {
            state.longPolled = startLive(*schedule, table);
        } else {
            state.longPolled = true;
            // Held by no tick meanwhile: the next pass comes from here, a moment later.
            state.running = true;
            state.live = true;
            QTimer::singleShot(scaled(IdlePause), this, [this, client, table] {
                Schedule *later = scheduleOf(client);
                if (!later)
                    return;
                passEnded(*later, table);
                if (!reconnecting && startLive(*later, table))
                    return;
                later->tables[table].longPolled = false;
                passReported(*later);
            });
        }
    }
    passReported(*schedule);
}

// Ticks count only the passes they started.
void ClientManager::passEnded(Schedule &schedule, const QString &table)
{
    const auto state = schedule.tables.find(table);
    const bool live = state != schedule.tables.end() && state->live;
    if (!live)
        --schedule.pending;
    if (state != schedule.tables.end()) {
        state->running = false;
        state->live = false;
    }
}

// Tables pulled into one local table from several of the server's tables share one record: they
// stay with the ticks.
bool ClientManager::startLive(Schedule &schedule, const QString &table)
{
    const SyncTable *pulled = nullptr;
    const QList<SyncTable> &tables = schedule.server.getTables();
    for (const SyncTable &candidate : tables) {
        if (candidate.effectiveClientTableName() != table)
            continue;
        if (pulled)
            return false;
        pulled = &candidate;
    }
    if (!pulled)
        return false;
    TableState &state = schedule.tables[table];
    state.running = true;
    state.live = true;
    schedule.client->start(*pulled);
    return true;
}

// Seconds of the long poll as configured: 25 unless set to a whole number from 0 to 30.
int ClientManager::longPollOf(const QString &configured)
{
    const int fallback = 25;
    const QString text = configured.trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int seconds = text.toInt(&ok);
    if (ok && seconds >= 0 && seconds <= Protocol_NS::MaxWaitSeconds)
        return seconds;
    qWarning().noquote() << QStringLiteral(
        "Configuration pull/long_poll is not a number from 0 to %1, using %2")
                                .arg(Protocol_NS::MaxWaitSeconds)
                                .arg(fallback);
    return fallback;
}

void ClientManager::clientFinishedErr(Client *c, const QString &table, const QString &error)
{
    Schedule *schedule = scheduleOf(c);
    if (!schedule)
        return;
    passEnded(*schedule, table);
    schedule->failed = true;
    qInfo() << "clientFinished" << c->serverID() << table << schedule->pending;
    passFailed(*schedule, table, error);
    // A page that no key can match fails every pass with a critical line from the applier (a
    // table with no key, or none at all): the next passes wait until the table has a key.
    if (error == ApplyFailure && !table.isEmpty())
        schedule->tables[table].withoutKey = lacksKey(table);
    passReported(*schedule);
}

// Each table's failure is logged once, until its text changes or the table passes, and the
// table waits before it is tried again: a second at first, twice as long after each further
// failure, at most its sync time or a minute.
void ClientManager::passFailed(Schedule &schedule, const QString &table, const QString &error)
{
    const QString serverId = schedule.server.Id();
    TableState &state = schedule.tables[table];
    if (!state.failing || state.error != error) {
        qWarning() << "ERROR: syncronization failed! Table:" << table << "Client:" << serverId
                   << "Error:" << error;
    }
    state.failing = true;
    state.error = error;
    const qint64 longest = qint64(qMax(state.syncTime, 1)) * minute;
    state.backoff = state.backoff == 0 ? scaled(FirstBackoff) : qMin(state.backoff * 2, longest);
    state.retry.setRemainingTime(state.backoff, Qt::PreciseTimer);
    metrics.add(QStringLiteral("rz_sync_failed_passes_total"), tableLabels(serverId, table));
    metrics.set(
        QStringLiteral("rz_sync_server_last_pass_ok"), {{QStringLiteral("server"), serverId}}, 0);
}

void ClientManager::passReported(Schedule &schedule)
{
    if (schedule.pending < 0) {
        qCritical() << "NEGATIVE REQUEST COUNTER!!!";
        schedule.pending = 0;
    }
    armTimer(schedule);
}
