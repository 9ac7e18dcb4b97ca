#ifndef SERVER_WATCHER_H
#define SERVER_WATCHER_H

#include <QList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "server/burstlog.h"
#include "server/waitroom.h"

class DbManager;

// The one watcher of the served database: while requests wait in the wait room, asks every
// PollMs on a connection of its own which of their tables have changes committed since the
// room's snapshot of them (ChangeLogWatch), and hands the requests of those tables back to be
// built anew. Nothing waiting, it asks nothing. The writers pay nothing for it: it reads the log
// they write anyway. A thread of the standard library, whose start and end the thread sanitizer
// sees.
class SyncServerWatcher
{
public:
    // Runs on the watcher's thread with the requests woken.
    using Wake = std::function<void(const QList<SyncServerWaitRoom::Parked> &woken)>;

    static const int PollMs = 100;

    SyncServerWatcher(
        SyncServerWaitRoom &room, const DatabaseSettingsSource &database, const Wake &wake);
    // Stops the watcher.
    ~SyncServerWatcher();

    void start();
    // Ends the thread and closes its database connection. Safe to call twice.
    void stop();

private:
    Q_DISABLE_COPY(SyncServerWatcher)

    void run();
    void poll();
    bool openDatabase();
    void releaseDatabase();

    SyncServerWaitRoom &room;
    const DatabaseSettingsSource database;
    const Wake wake;
    DbManager *db = nullptr;
    SyncServerBurstLog failures;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread thread;
};

#endif // SERVER_WATCHER_H
