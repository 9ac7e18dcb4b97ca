#ifndef CONFIG_KEYS_H
#define CONFIG_KEYS_H

#include <QString>

// Configuration keys: store paths, and names inside the server and table lists.
namespace AppConfigUris_NS {

inline const QString ConfigFile = QStringLiteral("ClientServerConfig.xml");
inline const QString ConfigURI = QStringLiteral("data:/config");

inline const QString CreateTriggers = QStringLiteral("data:/config/createtablesandtriggers");
inline const QString ModifiedSkew = QStringLiteral("data:/config/modifiedskew");

// "true" (any case): the site only pulls; it does not listen, and needs no port.
inline const QString PullOnly = QStringLiteral("data:/config/pull_only");
// The site's name in the change feed: what it tells its pullers, and the origin it asks its
// servers to leave out. Default: the host's name and the database's, "host/db".
inline const QString SiteName = QStringLiteral("data:/config/site_name");

// Days a deleted-key record is kept for pullers; 0 keeps them for ever.
inline const QString DeletedKeysRetention
    = QStringLiteral("data:/config/deleted_keys_retention_days");
// "true": GET /metrics answers, to loopback or to the addresses of MetricsAllow (comma-separated
// addresses or subnets such as 10.1.0.0/16), which then replace loopback.
inline const QString Metrics = QStringLiteral("data:/config/metrics");
inline const QString MetricsAllow = QStringLiteral("data:/config/metrics_allow");
// Serving side: where to listen, which tables to serve (each with an optional "filter"), which
// peers may ask (each with its "secret").
inline const QString Listen = QStringLiteral("data:/config/listen");
inline const QString SERVED = QStringLiteral("data:/config/served");
inline const QString SERVED_TABLE = QStringLiteral("data:/config/served/%1");
inline const QString PEERS = QStringLiteral("data:/config/peers");
inline const QString PEER = QStringLiteral("data:/config/peers/%1");
inline const QString PEER_SECRET = QStringLiteral("secret");
// With both set the sync server speaks TLS only: PEM certificate (chain) and private key files.
inline const QString TlsCert = QStringLiteral("data:/config/tls_cert");
inline const QString TlsKey = QStringLiteral("data:/config/tls_key");

inline const QString DBHost = QStringLiteral("data:/config/db/host");
inline const QString DBPort = QStringLiteral("data:/config/db/port");
inline const QString DBName = QStringLiteral("data:/config/db/name");
inline const QString DBUser = QStringLiteral("data:/config/db/user");
inline const QString DBPassword = QStringLiteral("data:/config/db/pass");
// Seconds that creating a sync table or trigger may wait for a lock; default 5.
inline const QString DBLockTimeout = QStringLiteral("data:/config/db/lock_timeout");

// Sync server limits: worker threads (each with one database connection; the cap on requests
// answered at once, default 16), open connections (default 64) and the seconds one export
// statement may run (default 60).
inline const QString ServerWorkers = QStringLiteral("data:/config/server/workers");
inline const QString ServerMaxConnections = QStringLiteral("data:/config/server/max_connections");
inline const QString ServerStatementTimeout
    = QStringLiteral("data:/config/server/statement_timeout");
// Seconds an export statement may wait for a lock on its table (default 2), and the workers one
// table's requests may hold at once (default half the workers, at least 1).
inline const QString ServerLockWait = QStringLiteral("data:/config/server/lock_wait");
inline const QString ServerTableWorkers = QStringLiteral("data:/config/server/table_workers");
// Requests that may wait for a change at once (long poll), apart from the connection cap;
// default 1024.
inline const QString ServerMaxWaiting = QStringLiteral("data:/config/server/max_waiting");
// Per source address: open connections (default 32) and TLS handshakes in progress (default 8).
inline const QString ServerAddressConnections
    = QStringLiteral("data:/config/server/connections_per_address");
inline const QString ServerAddressHandshakes
    = QStringLiteral("data:/config/server/handshakes_per_address");

inline const QString ClientDBHost = QStringLiteral("data:/config/client/db/host");
inline const QString ClientDBPort = QStringLiteral("data:/config/client/db/port");
inline const QString ClientDBName = QStringLiteral("data:/config/client/db/name");
inline const QString ClientDBUser = QStringLiteral("data:/config/client/db/user");
inline const QString ClientDBPassword = QStringLiteral("data:/config/client/db/pass");

// The pulling side's limits; deadlines in seconds.
inline const QString PullApplyConnections = QStringLiteral("data:/config/pull/apply_connections");
inline const QString PullMaxAnswerBytes = QStringLiteral("data:/config/pull/max_answer_bytes");
inline const QString PullRequestDeadline = QStringLiteral("data:/config/pull/request_deadline");
inline const QString PullPassDeadline = QStringLiteral("data:/config/pull/pass_deadline");
inline const QString PullHandshakeDeadline = QStringLiteral("data:/config/pull/handshake_deadline");
// Seconds a pass's first request may wait at a server for a change (long poll); 0: never;
// default 25, at most 30.
inline const QString PullLongPoll = QStringLiteral("data:/config/pull/long_poll");
// Compare a table with its server's after every so many successful passes (0: never), and make
// it equal where it differs ("true").
inline const QString PullVerifyEvery = QStringLiteral("data:/config/pull/verify_every");
inline const QString PullVerifyRepair = QStringLiteral("data:/config/pull/verify_repair");

// "false" (any case): first pulls go by pages only, never in the bulk form; default on.
inline const QString PullBulk = QStringLiteral("data:/config/pull/bulk");

// "%1" is the server's key, "%2" the table's key (QString::arg).
inline const QString SERVERS = QStringLiteral("data:/config/servers");
inline const QString SERVER = QStringLiteral("data:/config/servers/%1");
inline const QString SERVER_ID = QStringLiteral("id");
inline const QString SERVER_IP = QStringLiteral("ip");
inline const QString SERVER_PORT = QStringLiteral("port");
// The name this site goes by at that server, and the secret it signs its requests with.
inline const QString SERVER_PEER = QStringLiteral("peer");
inline const QString SERVER_SECRET = QStringLiteral("secret");
// "true" (any case): https, the server's certificate verified against the "ca" file.
inline const QString SERVER_TLS = QStringLiteral("tls");
inline const QString SERVER_CA = QStringLiteral("ca");
inline const QString TABLES = QStringLiteral("data:/config/servers/%1/tables");
inline const QString SERVER_TABLE = QStringLiteral("data:/config/servers/%1/tables/%2");
inline const QString CLIENT_TABLE_NAME = QStringLiteral("client_table_name");
inline const QString TRIGGER_TABLE_NAME = QStringLiteral("trigger_table_name");
inline const QString Filter = QStringLiteral("filter");
inline const QString TABLE_SYNC_TIME = QStringLiteral("sync_time");
inline const QString SFM = QStringLiteral("/sync_from_modified");
inline const QString SFM_FORCE = QStringLiteral("force");
inline const QString SFM_GROUP_BY = QStringLiteral("group_by");
inline const QString SERVER_TABLE_COL = QStringLiteral("data:/config/servers/%1/tables/%2/columns");

} // namespace AppConfigUris_NS

#endif // CONFIG_KEYS_H
