#ifndef SERVER_WATCHER_H
#define SERVER_WATCHER_H

#include <QList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "server/burstlog.h"
#include "server/waitroom.h"

class DbManager;

// The one watcher of the served database: while requests wait in the wait room, asks every
// PollMs which of their tables have changes committed since the room's snapshot of them
// (ChangeLogWatch), and hands the requests of those tables back to be built anew. Nothing
// waiting, it asks nothing. The question runs as a task of the pool, ahead of the requests, on a
// worker's connection: the watcher holds no database connection of its own. The writers pay
// nothing for it: it reads the log they write anyway. A thread of the standard library, whose
// start and end the thread sanitizer sees, keeps the time.
class SyncServerWatcher
{
public:
    // Any thread: runs task on a worker's database connection, soon.
    using Submit = std::function<void(const std::function<bool(DbManager &db)> &task)>;
    // Runs on a worker's thread with the requests woken.
    using Wake = std::function<void(const QList<SyncServerWaitRoom::Parked> &woken)>;

    static constexpr int PollMs = 100;

    SyncServerWatcher(SyncServerWaitRoom &room, const Submit &submit, const Wake &wake);
    // Stops the watcher.
    ~SyncServerWatcher();

    void start();
    // Ends the thread and waits for a poll under way, for at most the time a poll may take.
    // Safe to call twice.
    void stop();

private:
    Q_DISABLE_COPY(SyncServerWatcher)

    void run();
    // False when the question failed: the connection may be lost.
    bool poll(DbManager &db);
    void pollEnded();

    SyncServerWaitRoom &room;
    const Submit submit;
    const Wake wake;
    SyncServerBurstLog failures;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool polling = false; // a poll is queued or running
    std::thread thread;
};

#endif // SERVER_WATCHER_H
