#ifndef CLIENTMANAGER_H
#define CLIENTMANAGER_H

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include "clientsyncservertable.h"

class Client;
class DbManager;
class QTimer;

// The sync client's scheduler: on each tick it starts a pass for every configured table that
// is due, and arms its timer again once all passes of the tick have reported. Lives on the
// main thread; db is used, not owned.
class ClientManager : public QObject
{
    Q_OBJECT
public:
    ClientManager(QObject *parent, DbManager *db);

    // The configured servers and tables, read once at construction.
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
    void buildServerList();
    Client *clientFor(const SyncServerTable &server);
    void passReported();

    static const int ReconnectInterval = 5000;
    static const int MsecsPerMinute = 60000;

    int interval = 1000;
    QTimer *timer = nullptr;
    DbManager *db;
    QMap<QString, Client *> clients;
    int requestCounter = 0;
    QList<SyncServerTable> servers;
    // The last failure text per server id and local table, while that table keeps failing.
    QMap<QPair<QString, QString>, QString> lastErrors;
};

#endif // CLIENTMANAGER_H
