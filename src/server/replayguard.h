#ifndef SERVER_REPLAYGUARD_H
#define SERVER_REPLAYGUARD_H

#include <QByteArray>
#include <QtGlobal>

#include <mutex>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

// The signatures of the signed requests admitted lately, each kept until its time stamp falls
// out of the accepted clock skew, so that a captured request sent again within that time is
// refused. A puller that tries again signs anew with a new time stamp and is not affected.
// Memory is bounded: 64 bits of each signature, at most capacity of them. When that many are
// kept and none has expired, a new signature is refused rather than an unexpired one forgotten,
// which would open it to replay; the pull that meets it fails and is tried again. Any thread.
class SyncServerReplayGuard
{
public:
    // About 30 MB at most: some 1,600 signed requests a second, each kept five minutes.
    static const int defaultCapacity = 500000;

    explicit SyncServerReplayGuard(int capacity = defaultCapacity);

    enum class Outcome { New, Seen, Full };
    // signature: the request's, as RequestSigner computes it (lower-case hex); expiresMs: when
    // its time stamp stops being accepted. New: remembered until then.
    Outcome remember(const QByteArray &signature, qint64 expiresMs, qint64 nowMs);
    int size();

private:
    Q_DISABLE_COPY(SyncServerReplayGuard)

    using Expiry = std::pair<qint64, quint64>; // expiry, key

    const size_t capacity;
    std::mutex mutex;
    std::unordered_set<quint64> seen;
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiries;
};

#endif // SERVER_REPLAYGUARD_H
