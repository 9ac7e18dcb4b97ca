#ifndef SERVER_WAITROOM_H
#define SERVER_WAITROOM_H

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <mutex>

#include "db/feedsnapshot.h"
#include "server/request.h"

// The requests of the change feed that wait for a change (long poll), parked without a worker or
// a database connection, and what the watcher asks the database about them: per table, a
// snapshot that sees no more than any of its waiting requests' snapshots. A poll that finds a
// change committed after it wakes every request of that table, which is then built anew; one that
// finds none moves the table's snapshot up to its own. Parking and dropping happen on the I/O
// thread, polls on the watcher's; any thread.
class SyncServerWaitRoom
{
public:
    struct Parked
    {
        quint64 id = 0; // the connection's
        SyncServerRequest request {QByteArray()};
        QString peerAddress;
        QString table; // as the change log names it
        QString snapshot; // the one its empty batch was read under
        qint64 deadline = 0; // QDeadlineTimer's milliseconds, when it is answered empty
        QByteArray answer; // the empty page under snapshot
    };
    struct Watched
    {
        QString table;
        QString since;
    };

    // parkedNow: kept at the number of requests parked, for the metrics.
    explicit SyncServerWaitRoom(std::atomic<int> &parkedNow)
        : parkedNow(parkedNow)
    { }

    // False when the snapshot does not parse; the request is then answered as it stands.
    bool park(const Parked &parked);
    // True when the request was parked, and is no longer; taken: what it was parked with.
    bool drop(quint64 id, Parked *taken = nullptr);

    // The wait of parked ended without a change: its empty page goes out, and the puller asks
    // again at once under that snapshot. Kept for a while, so that the next request can wait at
    // once (idleAnswer).
    void endedIdle(const Parked &parked);
    // The empty page handed out lately under cursor, to a request like this one: the request may
    // wait with it at once, without being checked first. Should anything have changed since,
    // the next poll finds it (the table's snapshot sees no more than cursor) and the request is
    // built anew.
    bool idleAnswer(const SyncServerRequest &request, QByteArray &answer);
    QList<Parked> takeAll();
    int size() const;

    // The watcher: the tables to ask about, each with its snapshot; empty when nothing waits.
    QList<Watched> startPoll();
    // The poll's answer: now, the statement's snapshot; changed, the tables of the poll with a
    // change. Returns the requests woken, no longer parked.
    QList<Parked> finishPoll(const QString &now, const QSet<QString> &changed);
    // The poll failed: the tables keep their snapshots.
    void abandonPoll();

private:
    struct Table
    {
        QSet<quint64> ids;
        FeedSnapshot since;
        bool polled = false; // in the poll under way
        // The snapshots of the requests parked during that poll, met.
        bool joined = false;
        FeedSnapshot joinedSince;
    };

    void remove(QHash<quint64, Parked>::iterator parked);
    static QString idleKey(const SyncServerRequest &request, const QString &snapshot);
    void counted() { parkedNow = parkedById.size(); }

    std::atomic<int> &parkedNow;
    mutable std::mutex mutex; // a standard lock, whose hand-overs the thread sanitizer sees
    QHash<quint64, Parked> parkedById;
    QHash<QString, Table> tables;
    struct IdleAnswer
    {
        QByteArray answer;
        qint64 until; // QDeadlineTimer's milliseconds
    };
    QHash<QString, IdleAnswer> idleAnswers; // by idleKey
    qint64 idleSweepAt = 0;
};

#endif // SERVER_WAITROOM_H
