/*
 * Turns the configuration's paths and texts into the Settings structure, with a helper for each
 * larger part. read() takes the lock and calls the helpers in turn; servers() calls tables() for
 * each server key. Conversion is lenient: a text that does not fit becomes a default, 0 or false
 * without an error, while several limits pass on as text. No state is kept between calls.
 */
#include "config/settingsreader.h"

#include "config/appconfig.h"
#include "config/keys.h"

#include <QSysInfo>

using namespace AppConfigUris_NS;

Settings SettingsReader::read(AppConfig &config)
{
    // SettingsSource::current already holds this lock when it calls here, so the same thread must
    // be able to take it again.
    const AppConfig::Lock lock(config);
    Settings settings;
    settings.file = config.getConfigFile();
    settings.readableByOthers = config.isReadableByOthers();
    settings.database = database(config, false);
    settings.clientDatabase = database(config, true);
    settings.server = server(config);
    // Has to follow both assignments above: the one to settings.server replaces the whole
    // structure, and the fallback name needs settings.database.
    settings.server.siteName = siteName(config, settings.database);
    settings.pull = pull(config);
    settings.servers = servers(config);
    settings.pullOnly
        = config.getParam(PullOnly).trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive)
        == 0;
    settings.deletedKeysRetention = config.getParam(DeletedKeysRetention);
    // The flag keeps a skew written as 0 apart from one that is not set, which modifiedSkew alone
    // cannot show.
    settings.hasModifiedSkew = config.getParam(ModifiedSkew, settings.modifiedSkew);
    return settings;
}

// Takes the configured name, else host and database: host alpha with database shop gives
// "alpha/shop".
QString SettingsReader::siteName(AppConfig &config, const DatabaseSettings &database)
{
    QString name = config.getParam(SiteName).trimmed();
    if (name.isEmpty())
        name = QSysInfo::machineHostName() + QLatin1Char('/') + database.name;
    // As long as a site name may be in the feed's header lines.
    name = name.left(64);
    // One character replaces one, so the length stays within the cut. What is not printable ASCII
    // becomes a question mark: "Köln" gives "K?ln".
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = QLatin1Char('?');
    }
    return name;
}

// clientKeys switches host, name, user, password and port; createTriggers and the lock timeout
// come from the same keys for both connections.
DatabaseSettings SettingsReader::database(AppConfig &config, bool clientKeys)
{
    DatabaseSettings db;
    db.host = config.getParam(clientKeys ? ClientDBHost : DBHost);
    db.name = config.getParam(clientKeys ? ClientDBName : DBName);
    db.user = config.getParam(clientKeys ? ClientDBUser : DBUser);
    db.password = config.getParam(clientKeys ? ClientDBPassword : DBPassword);
    db.port = config.getParam(clientKeys ? ClientDBPort : DBPort).toInt();
    // Absent, empty or anything but "false" in any case: on.
    db.createTriggers
        = config.getParam(CreateTriggers).compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
    int seconds = 0;
    // 30 gives 30000 ms; 0, a negative number or 3601 leaves the default of 5000. The upper limit
    // also keeps the product far inside an int.
    if (config.getParam(DBLockTimeout, seconds) && seconds > 0 && seconds <= 3600)
        db.lockTimeoutMs = seconds * 1000;
    return db;
}

ServerSettings SettingsReader::server(AppConfig &config)
{
    ServerSettings server;
    server.listen = config.getParam(Listen).trimmed();
    // Asked separately, since an empty result of getLists would not tell a list without entries
    // from no list.
    server.servedListed = config.hasList(SERVED);
    const QStringList served = config.getLists(SERVED);
    for (const QString &name : served)
        server.served.append(
            {name, config.getParam(SERVED_TABLE.arg(name) + QLatin1Char('/') + Filter)});
    server.peersListed = config.hasList(PEERS);
    const QStringList peers = config.getLists(PEERS);
    for (const QString &name : peers)
        server.peers.append(
            {name, config.getParam(PEER.arg(name) + QLatin1Char('/') + PEER_SECRET)});
    server.tlsCert = config.getParam(TlsCert);
    server.tlsKey = config.getParam(TlsKey);
    server.workers = config.getParam(ServerWorkers);
    server.maxConnections = config.getParam(ServerMaxConnections);
    server.statementTimeout = config.getParam(ServerStatementTimeout);
    server.lockWait = config.getParam(ServerLockWait);
    server.tableWorkers = config.getParam(ServerTableWorkers);
    server.addressConnections = config.getParam(ServerAddressConnections);
    server.addressHandshakes = config.getParam(ServerAddressHandshakes);
    server.maxWaiting = config.getParam(ServerMaxWaiting);
    server.metrics = config.getParam(AppConfigUris_NS::Metrics);
    server.metricsAllow = config.getParam(MetricsAllow);
    return server;
}

PullSettings SettingsReader::pull(AppConfig &config)
{
    PullSettings pull;
    pull.applyConnections = positive(config, PullApplyConnections);
    pull.maxAnswerBytes = positive(config, PullMaxAnswerBytes);
    pull.requestDeadlineS = positive(config, PullRequestDeadline);
    pull.passDeadlineS = positive(config, PullPassDeadline);
    pull.handshakeDeadlineS = positive(config, PullHandshakeDeadline);
    pull.longPoll = config.getParam(PullLongPoll);
    pull.verifyEvery = positive(config, PullVerifyEvery);
    pull.verifyRepair = config.getParam(PullVerifyRepair)
                            .trimmed()
                            .compare(QLatin1String("true"), Qt::CaseInsensitive)
        == 0;
    // The default is the reverse of verifyRepair's: an absent or misspelt value leaves bulk on.
    pull.bulk = config.getParam(PullBulk).trimmed().toLower() != QLatin1String("false");
    return pull;
}

QList<RemoteServerSettings> SettingsReader::servers(AppConfig &config)
{
    QList<RemoteServerSettings> servers;
    const QStringList serverKeys = config.getLists(SERVERS);
    for (const QString &serverKey : serverKeys) {
        // value() gives an empty text for an absent key, so a server without a port is still
        // added, with its port empty.
        const QMap<QString, QString> params = config.getParamMap(SERVER.arg(serverKey));
        RemoteServerSettings server;
        server.id = params.value(SERVER_ID);
        server.ip = params.value(SERVER_IP);
        server.port = params.value(SERVER_PORT);
        server.peer = params.value(SERVER_PEER);
        server.secret = params.value(SERVER_SECRET);
        server.tls
            = params.value(SERVER_TLS).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        server.ca = params.value(SERVER_CA);
        server.tables = tables(config, serverKey);
        servers.append(server);
    }
    return servers;
}

QList<PulledTableSettings> SettingsReader::tables(AppConfig &config, const QString &serverKey)
{
    QList<PulledTableSettings> tables;
    const QStringList tableKeys = config.getLists(TABLES.arg(serverKey));
    for (const QString &tableKey : tableKeys) {
        const QString tablePath = SERVER_TABLE.arg(serverKey, tableKey);
        const QMap<QString, QString> params = config.getParamMap(tablePath);
        PulledTableSettings table;
        table.serverTable = tableKey;
        table.clientTable = params.value(CLIENT_TABLE_NAME);
        table.triggerTable = params.value(TRIGGER_TABLE_NAME);
        table.syncTime = params.value(TABLE_SYNC_TIME).toInt();
        table.filter = params.value(Filter);
        // A list with just the group-by entry counts as there: hasSyncFromModified is then true
        // and syncFromModified false.
        const QMap<QString, QString> sfm = config.getParamMap(tablePath + SFM);
        table.hasSyncFromModified = !sfm.isEmpty();
        table.syncFromModified = sfm.value(SFM_FORCE).toLower() == QLatin1String("true");
        table.groupBy = sfm.value(SFM_GROUP_BY);
        // QMap orders its values by key text, so the column under key "10" comes before the one
        // under "2"; the keys themselves are dropped.
        table.columns = config.getParamMap(SERVER_TABLE_COL.arg(serverKey, tableKey)).values();
        tables.append(table);
    }
    return tables;
}

// A whole number above 0, else 0.
int SettingsReader::positive(AppConfig &config, const QString &path)
{
    int value = 0;
    // A written 0, a -5 and an absent value end alike as 0, so callers cannot tell them apart.
    if (!config.getParam(path, value) || value <= 0)
        return 0;
    return value;
}
