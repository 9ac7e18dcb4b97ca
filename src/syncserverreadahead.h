#ifndef SYNCSERVERREADAHEAD_H
#define SYNCSERVERREADAHEAD_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <condition_variable>
#include <mutex>

#include "syncserverrequest.h"

// Pages built before they are asked for. A puller that walks a table by continuation can only
// ask for the next page once it holds the page before, so the server's time for each page would
// add up along the pull. Once a request's page is known, the worker queues the building of the
// page the puller will ask for next (from the last row of this one), and that page's builder
// the page after it, so that at most two pages are ahead of the newest request of a pull. An
// answer waits here a few seconds for its request, which gets it at once, as it would have got
// it a moment earlier.
//
// Only requests that carry a continuation are read ahead: a plain peer, which pages by offset,
// never asks for a page that was built for it. An entry is used once; entries are bounded in
// number and in age.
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

    // Claims key for building; false when it is already there or no room is left. successor:
    // the page after it is to be built as well, once this one is.
    bool begin(const QString &key, bool successor);
    // For the builder of key, once it knows the page after: true when that page is to be built
    // now (and by nobody else).
    bool claimSuccessor(const QString &key);
    // Stores the built answer for key and the request for the page after it (invalid for none);
    // true when the builder is to build that page now. An answer beyond the byte bound is not
    // kept.
    bool finish(const QString &key, const QByteArray &answer, const SyncServerRequest &next);
    // Drops key's claim without an answer.
    void abandon(const QString &key);
    // Takes key's answer, waiting at most waitMs while it is still being built. False when there
    // is none (or it came too late or is too old). next: the request for the page after it.
    bool take(const QString &key, int waitMs, QByteArray &answer, SyncServerRequest &next);
    // Asks for the page after key's to be built too: true, with its request, when the caller is
    // to build it now; false when there is no such entry or its builder will see to it.
    bool extend(const QString &key, SyncServerRequest &successor);
    // Wakes every waiting take(), which then returns false; later calls find nothing.
    void stop();

    int size();

private:
    Q_DISABLE_COPY(SyncServerReadAhead)

    struct Entry
    {
        QString key;
        bool built = false;
        bool successor = false; // the page after is wanted
        bool successorStarted = false;
        QByteArray answer;
        SyncServerRequest next {QByteArray()};
        QElapsedTimer age;
    };

    int find(const QString &key) const;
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

#endif // SYNCSERVERREADAHEAD_H
