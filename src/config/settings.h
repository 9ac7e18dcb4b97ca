#ifndef CONFIG_SETTINGS_H
#define CONFIG_SETTINGS_H

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The configuration as plain values, read from the file in one go (SettingsReader). Each part
// goes to the objects that need it; texts whose check logs a line stay texts, so that the object
// that uses them checks and tells as before.

// One database connection: the "db" keys, or the "client/db" keys.
struct DatabaseSettings
{
    QString host;
    int port = 0;
    QString name;
    QString user;
    QString password;
    // Milliseconds that creating a sync table or trigger may wait for a lock.
    int lockTimeoutMs = 5000;
    // Whether missing sync tables and triggers may be created.
    bool createTriggers = true;
};

struct ServedTableSettings
{
    QString name;
    QString filter; // empty: every row
};

struct PeerSettings
{
    QString name;
    QString secret; // empty: the peer can never sign
};

// The serving side.
struct ServerSettings
{
    QString listen; // trimmed; empty: every address
    // The "served" list counts as given when it exists, even empty: then nothing is served.
    bool servedListed = false;
    QList<ServedTableSettings> served;
    // The "peers" list counts as given when it exists, even empty: then no peer may pull.
    bool peersListed = false;
    QList<PeerSettings> peers;
    QString tlsCert;
    QString tlsKey;
    // Limits as written; the server checks them.
    QString workers;
    QString maxConnections;
    QString statementTimeout;
    QString lockWait;
    QString tableWorkers;
    QString addressConnections;
    QString addressHandshakes;
    QString maxWaiting;
    // GET /metrics: "true" (any case, trimmed) switches it on; the comma-separated addresses or
    // subnets allowed to read it (empty: loopback).
    QString metrics;
    QString metricsAllow;
    // The site's name in the change feed (printable, at most 64 characters).
    QString siteName;

    bool tlsConfigured() const { return !tlsCert.isEmpty() && !tlsKey.isEmpty(); }
};

// One table to pull from a remote server.
struct PulledTableSettings
{
    QString serverTable;
    QString clientTable;
    QString triggerTable;
    int syncTime = 0; // minutes
    QString filter;
    bool hasSyncFromModified = false; // the "sync_from_modified" list is there
    bool syncFromModified = false;
    QString groupBy;
    QStringList columns;
};

// One remote server to pull from.
struct RemoteServerSettings
{
    QString id;
    QString ip;
    QString port;
    QString peer;
    QString secret;
    bool tls = false;
    QString ca;
    QList<PulledTableSettings> tables;
};

// The pulling side's limits, 0 where not set to a positive whole number.
struct PullSettings
{
    int applyConnections = 0;
    int maxAnswerBytes = 0;
    int requestDeadlineS = 0;
    int passDeadlineS = 0;
    int handshakeDeadlineS = 0;
    // Seconds a pass may wait at a server for a change, as written; the scheduler checks it.
    QString longPoll;
    // Successful passes of a table between two compares with its server, 0 for none; whether
    // the compare mends what differs.
    int verifyEvery = 0;
    bool verifyRepair = false;
    // First pulls may take the bulk form; off only where written "false".
    bool bulk = true;
};

struct Settings
{
    QString file; // the configuration file's path
    bool readableByOthers = false; // users other than its owner and group may read the file
    DatabaseSettings database; // "db"
    DatabaseSettings clientDatabase; // "client/db"
    ServerSettings server;
    PullSettings pull;
    QList<RemoteServerSettings> servers;
    bool pullOnly = false; // the site does not listen
    QString deletedKeysRetention; // days, as written
    bool hasModifiedSkew = false;
    int modifiedSkew = 0; // seconds
};

// Settings as they stand now: called where the current values are needed, from any thread.
using DatabaseSettingsSource = std::function<DatabaseSettings()>;
using ServerSettingsSource = std::function<ServerSettings()>;
using RetentionDaysSource = std::function<QString()>;

#endif // CONFIG_SETTINGS_H
