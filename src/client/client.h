#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include "client/pass.h"
#include "client/pulledtable.h"

class ClientApplyPool;
class DbManager;
class Metrics;

// Pulls tables from one remote sync server, one ClientPass per table and pass; passes of
// several tables may run at once. Lives on the main thread. Pages are applied on the apply
// pool given, or on one of its own.
class Client : public QObject
{
    Q_OBJECT
public:
    // A request that moves no data for this long fails its pass.
    static const int DefaultTransferTimeout = 120000;
    static void setTransferTimeout(int msecs);
    static int transferTimeout();

    // metrics: where the passes' counts go.
    Client(QObject *parent, DbManager *db, Metrics &metrics, const QString &ip, unsigned short port,
        const QString &serverId, ClientApplyPool *pool = nullptr);

    QString serverID() const { return settings.serverId; }

    // Limits of the passes started from now on; the transfer time-out is the static one.
    void setRequestDeadline(int msecs) { settings.requestDeadline = msecs; }
    void setPassDeadline(int msecs) { settings.passDeadline = msecs; }
    void setHandshakeDeadline(int msecs) { settings.handshakeDeadline = msecs; }
    void setMaxAnswerBytes(qint64 bytes) { settings.maxAnswerBytes = bytes; }
    // How the requests of passes started afterwards travel (signed, TLS).
    void setTransport(const ClientTransport &value) { settings.transport = value; }
    // The name this site gives itself in the change feed.
    void setSiteName(const QString &name) { settings.siteName = name; }
    // Seconds a pass's first request may wait at the server for a change (long poll), 0: never;
    // kept well inside the request's deadlines.
    void setLongPoll(int seconds) { longPollSeconds = seconds; }
    // Whether first pulls may take the bulk form.
    void setBulk(bool allowed) { settings.bulk = allowed; }

    // Returns at once; the outcome arrives by signal.
    void start(const SyncTable &table);

signals:
    // table is the local table that received the rows.
    // cursor: the change feed's cursor the pass reached, empty when the server does not feed;
    // idle: no row and no deleted key came; live: the server took the pass's request as a long
    // poll, so the next pass may start at once.
    void replayFinished(Client *client, const QString &table, const QDateTime &syncStart,
        const QString &cursor, bool idle, bool live);
    void replayFinishedErr(Client *client, const QString &table, const QString &error);

private:
    static int requestTimeout;
    DbManager *db;
    Metrics &metrics;
    ClientApplyPool *pool;
    ClientPass::Settings settings;
    QHash<QString, QDeadlineTimer> tablesWithoutFeed; // by server table, until when
    int longPollSeconds = 0;
};

#endif // CLIENT_CLIENT_H
