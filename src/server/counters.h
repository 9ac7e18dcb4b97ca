#ifndef SERVER_COUNTERS_H
#define SERVER_COUNTERS_H

#include <QtGlobal>

#include <atomic>

// What the sync server has done since it started, bumped by whichever thread does it and read
// from any thread.
struct SyncServerCounters
{
    // Data answers by path, and answers without data (unknown path or method, no table).
    std::atomic<quint64> updatedAnswered {0};
    std::atomic<quint64> deletedAnswered {0};
    std::atomic<quint64> otherAnswered {0};
    // Range digests and range rows answered, and range requests refused (not among those).
    std::atomic<quint64> rangeDigestAnswered {0};
    std::atomic<quint64> rangeRowsAnswered {0};
    std::atomic<quint64> rangeRefused {0};
    // Data requests among those answered whose table or filter was refused: they get the answer
    // of a failed export and count as refused, not as answered.
    std::atomic<quint64> updatedRefused {0};
    std::atomic<quint64> deletedRefused {0};
    // The bulk form's answers (ranges and range rows), and those of them refused as above.
    std::atomic<quint64> rangesAnswered {0};
    std::atomic<quint64> copyAnswered {0};
    std::atomic<quint64> bulkRefused {0};
    // Closed without an answer: a head that did not end in time or grew too large, or a peer
    // that did not take its answer in time.
    std::atomic<quint64> headRefused {0};
    std::atomic<quint64> answerTimedOut {0};
    // Closed at once because the connection cap was reached, or to make room for a new
    // connection while still reading their heads.
    std::atomic<quint64> refusedByCap {0};
    std::atomic<quint64> idleEvicted {0};
    // Data requests answered with an empty page because the database could not be reached.
    std::atomic<quint64> databaseUnreachable {0};
    // Pages built ahead of their request, and requests answered with one.
    std::atomic<quint64> readAheadBuilt {0};
    std::atomic<quint64> readAheadUsed {0};
    // Right now: data requests in a worker, and waiting for one.
    std::atomic<int> busy {0};
    std::atomic<int> queued {0};
    // Requests that waited for a change (long poll) answered at once because the wait cap was
    // reached.
    std::atomic<quint64> waitsRefused {0};
    // Right now: requests parked until a change, and connections that waited for one (counted
    // against the wait cap rather than the connection cap until they end).
    std::atomic<int> waiting {0};
    std::atomic<int> waitingConnections {0};
    // Right now: connections open, and those of them still reading their request heads.
    std::atomic<int> openConnections {0};
    std::atomic<int> readingHeads {0};
    // Accepted beyond the cap, each to close a connection still reading its head; and beyond
    // the cap of their address, each to close one of the address's own.
    std::atomic<int> evictionsPending {0};
    std::atomic<int> addressEvictionsPending {0};
};

#endif // SERVER_COUNTERS_H
