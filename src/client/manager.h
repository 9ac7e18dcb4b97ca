#ifndef CLIENT_MANAGER_H
#define CLIENT_MANAGER_H

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include "client/remotesite.h"
#include "config/settings.h"

class Client;
class ClientApplyPool;
class DbManager;
class Metrics;
class QTimer;

// The sync client's scheduler. Each configured server keeps a schedule of its own: at its tick
// it starts a pass for every table of that server that is due, and arms its timer again once
// all of them have reported, so a slow server delays only its own tables. The first timer
// starts every server's first tick and, while the database is lost, retries the connection.
// Lives on the main thread; db is used, not owned.
class ClientManager : public QObject
{
    Q_OBJECT
public:
    // settings: the servers and tables to pull and the pulling side's limits, taken at
    // construction. metrics: where the passes' counts go.
    ClientManager(QObject *parent, DbManager *db, const Settings &settings, Metrics &metrics);

    // The configured servers and tables.
    QList<SyncServerTable> serverList() const { return servers; }
    // Minutes between ticks; the first tick comes this many milliseconds after construction.
    int syncInterval() const { return interval; }
    // One info line per configured server with its tables and their sync times.
    void describeServers() const;

private slots:
    void syncronizeTables();
    void reconnectDatabase();
    void clientFinished(Client *client, const QString &table, const QDateTime &syncStart);
    void clientFinishedErr(Client *c, const QString &table, const QString &error);

private:
    struct Schedule
    {
        SyncServerTable server {QString(), QString(), QString()};
        Client *client = nullptr;
        QTimer *timer = nullptr; // named after the server's id
        int interval = 1000; // minutes
        int pending = 0; // passes of the current tick not yet reported
        bool failed = false; // a pass of the current tick failed
    };

    void buildServerList(const QList<RemoteServerSettings> &configured);
    void buildSchedules();
    Client *newClient(const SyncServerTable &server);
    bool databaseAnswers();
    void syncronizeServer(Schedule &schedule, bool databaseChecked);
    Schedule *scheduleOf(Client *client);
    void passReported(Schedule &schedule);

    static const int ReconnectInterval = 5000;
    // Least msecs before a server whose tick had a failed pass ticks again: with a sync_time of
    // 0 a server that refuses at once would otherwise be asked again without pause.
    static const int FailedTickPause = 200;
    static const int MsecsPerMinute = 60000;

    int interval = 1000;
    QTimer *timer = nullptr;
    DbManager *db;
    Metrics &metrics;
    const PullSettings limits;
    ClientApplyPool *pool = nullptr;
    QList<SyncServerTable> servers;
    QList<Schedule> schedules;
    bool reconnecting = false;
    // The last failure text per server id and local table, while that table keeps failing.
    QMap<QPair<QString, QString>, QString> lastErrors;
};

#endif // CLIENT_MANAGER_H
