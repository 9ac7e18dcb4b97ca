#ifndef CLIENT_MANAGER_H
#define CLIENT_MANAGER_H

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "client/remotesite.h"
#include "config/settings.h"

class Client;
class ClientApplyPool;
class ClientVerifySchedule;
class DbManager;
class Metrics;
class QTimer;

// The sync client's scheduler. Each configured server keeps a schedule of its own: at its tick
// it starts a pass for every table of that server that is due, and once all of them have
// reported arms its timer for the moment the earliest of its tables is due again, so a slow
// server delays only its own tables. A table that failed is retried after a pause that doubles
// with every further failure. The first timer starts every server's first tick and, while the
// database is lost, retries the connection. A table whose server takes its passes as long polls
// leaves the ticks: each of its passes starts as soon as the one before has ended, and waits at
// the server until a change comes. Lives on the main thread; db is used, not owned.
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

    // For tests: the length of a minute in milliseconds for schedulers created afterwards, and
    // with it the length of the back-off's second and of the pause after a failed tick.
    static void setMinuteLength(int msecs);

private slots:
    void syncronizeTables();
    void reconnectDatabase();
    void clientFinished(Client *client, const QString &table, const QDateTime &syncStart,
        const QString &cursor, bool idle, bool live);
    void clientFinishedErr(Client *c, const QString &table, const QString &error);

private:
    void outageStarted();
    // What the scheduler knows of one local table of one server.
    struct TableState
    {
        int syncTime = 0; // minutes
        QDateTime passStart; // start of the last successful pass, recorded or seen here
        QDeadlineTimer retry; // after a failure, not pulled before it expires
        qint64 backoff = 0; // msecs of the last pause after a failure, 0 after a success
        bool failing = false; // since its last successful pass, if any
        QString error; // of the last failure
        // The last pass failed applying a page into a table without a primary key (or into
        // none): while that lasts, no pass is started.
        bool withoutKey = false;
        bool running = false; // a pass of it is under way
        // That pass started at once after a pass that the server took as a long poll, outside
        // the server's ticks.
        bool live = false;
        // Its server took its last pass that reached it as a long poll: after a failure it is
        // tried again after the back-off alone, not at its sync time.
        bool longPolled = false;
    };
    struct Schedule
    {
        SyncServerTable server {QString(), QString(), QString()};
        Client *client = nullptr;
        QTimer *timer = nullptr; // named after the server's id
        int interval = 1000; // minutes
        int pending = 0; // passes of the current tick not yet reported
        bool failed = false; // a pass of the current tick failed
        QMap<QString, TableState> tables; // by local table name
    };

    void buildServerList(const QList<RemoteServerSettings> &configured);
    void buildSchedules();
    void publishZeroCounters();
    Client *newClient(const SyncServerTable &server);
    bool databaseAnswers();
    void setDatabaseUp(bool up);
    void syncronizeServer(Schedule &schedule, bool databaseChecked);
    bool isDue(Schedule &schedule, const SyncTable &table);
    bool lacksKey(const QString &localTable);
    Schedule *scheduleOf(Client *client);
    void passFailed(Schedule &schedule, const QString &table, const QString &error);
    void passReported(Schedule &schedule);
    void passEnded(Schedule &schedule, const QString &table);
    bool startLive(Schedule &schedule, const QString &table);
    static int longPollOf(const QString &configured);
    qint64 msecsUntilDue(const TableState &state, const QDateTime &now) const;
    void armTimer(Schedule &schedule);

    static const int ReconnectInterval = 5000;
    static const int OutageReminderMinutes = 10;
    // Least msecs (of a real minute) before a server whose tick had a failed pass ticks again.
    static const int FailedTickPause = 200;
    // The first pause after a failure, in msecs of a real minute.
    static const int FirstBackoff = 1000;
    // A table of sync time 0 whose pass found nothing waits this long before the next: a site
    // that nothing changes at does not pull it over and over.
    static const int IdlePause = 1000;
    static const int MsecsPerMinute = 60000;
    static int minuteLength;

    // Msecs of a real minute in this scheduler's minutes.
    qint64 scaled(qint64 msecs) const { return msecs * minute / MsecsPerMinute; }

    int interval = 1000;
    const int minute = minuteLength; // msecs
    QTimer *timer = nullptr;
    DbManager *db;
    Metrics &metrics;
    const PullSettings limits;
    const QString siteName; // in the change feed
    const int longPollSeconds; // 0: passes do not ask to wait
    ClientApplyPool *pool = nullptr;
    ClientVerifySchedule *verifies = nullptr;
    QList<SyncServerTable> servers;
    QList<Schedule> schedules;
    bool reconnecting = false;
    QElapsedTimer outage; // since the local database was found unreachable
    qint64 outageReminders = 0; // lines told while it lasts
};

#endif // CLIENT_MANAGER_H
