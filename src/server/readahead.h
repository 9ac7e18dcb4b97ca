#ifndef SERVER_READAHEAD_H
#define SERVER_READAHEAD_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <condition_variable>
#include <mutex>

#include "server/request.h"

// Pages built before they are asked for. A puller that walks a table by continuation can only
// ask for the next page once it holds the page before, so the server's time for each page would
// add up along the pull. Once a request's page is known, the worker queues the building of the
// page the puller will ask for next (from the last row of this one), and that page's builder the
// one after it, up to Depth pages ahead of the newest request of the pull; each request answered
// lets the pull go one page further. An answer waits here a few seconds for its request, which
// gets it at once, as it would have got it a moment earlier.
//
// Only requests that carry a continuation are read ahead: a plain peer, which pages by offset,
// never asks for a page that was built for it. An entry is used once; entries are bounded in
// number, bytes and age.
class SyncServerReadAhead
{
public:
    // capacity: the most answers kept or being built at once; maxBytes: the most bytes of
    // answers kept. maxAgeMs: how long a built answer may wait for its request.
    SyncServerReadAhead(int capacity, qint64 maxBytes, int maxAgeMs);

    // What identifies a request's answer: everything of it the answer depends on, and the peer.
    static QString keyOf(const SyncServerRequest &request, const QString &peer);

    // The request a puller sends after receiving body (the uncompressed JSON page) in answer to
    // request: the same request with the continuation of the page's last row, and the offset
    // moved on by a page. False when request carries no continuation, the page is not full, or
    // the last row lacks a member of the continuation.
    static bool nextRequest(const SyncServerRequest &request, const QByteArray &body, int pageSize,
        SyncServerRequest &next);

    // How many pages a pull is read ahead of its newest request.
    static const int Depth = 3;

    // The puller holds the page before next (just answered) and asks for next shortly: the
    // pages from next on are to be there up to Depth ahead. True with the request of the page
    // to build now, already claimed for the caller.
    bool follow(const SyncServerRequest &next, const QString &peer, SyncServerRequest &start);
    // For the builder of key, once it knows next, the page after: true when next is to be built
    // now, claimed for the caller.
    bool claimSuccessor(const QString &key, const SyncServerRequest &next, const QString &peer);
    // Stores the built answer for key and next, the request for the page after it (invalid for
    // none); true when next is to be built now, claimed for the caller. An answer beyond the byte
    // bound is not kept.
    bool finish(const QString &key, const QByteArray &answer, const SyncServerRequest &next,
        const QString &peer);
    // For the worker that takes key's building from the queue: false when a request came first
    // and builds the page itself.
    bool startBuilding(const QString &key);
    // Drops key's claim without an answer.
    void abandon(const QString &key);
    // Takes key's answer, waiting at most waitMs while it is being built. False when there is
    // none, or it came too late or is too old, or its building has not started: the caller then
    // builds the page itself (a worker never waits for a build that waits for a worker). next:
    // the request for the page after it.
    bool take(const QString &key, int waitMs, QByteArray &answer, SyncServerRequest &next);
    // Wakes every waiting take(), which then returns false; later calls find nothing.
    void stop();

    int size();

private:
    Q_DISABLE_COPY(SyncServerReadAhead)

    struct Entry
    {
        QString key;
        bool started = false; // a worker is building it
        bool built = false;
        int distance = 1; // pages ahead of the newest request of its pull
        bool successorStarted = false;
        QByteArray answer;
        SyncServerRequest next {QByteArray()};
        QElapsedTimer age;
    };

    int find(const QString &key) const;
    // Takes room for key, at distance; false when key is there or no room is left.
    bool claim(const QString &key, int distance);
    // The page after entry at, when it is due and not yet started: claimed, true.
    bool claimNext(int at, const QString &peer);
    void dropExpired();
    void drop(int index);

    const int capacity;
    const qint64 maxBytes;
    const int maxAgeMs;
    qint64 bytesKept = 0;
    std::mutex mutex;
    std::condition_variable built;
    QList<Entry> entries;
    bool stopping = false;
};

#endif // SERVER_READAHEAD_H
