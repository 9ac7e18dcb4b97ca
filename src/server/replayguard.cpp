#include "server/replayguard.h"

SyncServerReplayGuard::SyncServerReplayGuard(int capacity)
    : capacity(size_t(qMax(1, capacity)))
{ }

SyncServerReplayGuard::Outcome SyncServerReplayGuard::remember(
    const QByteArray &signature, qint64 expiresMs, qint64 nowMs)
{
    // A signature is an HMAC: any 64 bits of it are as good as a hash of the whole.
    const quint64 key = signature.left(16).toULongLong(nullptr, 16);
    const std::lock_guard<std::mutex> locker(mutex);
    while (!expiries.empty() && expiries.top().first <= nowMs) {
        seen.erase(expiries.top().second);
        expiries.pop();
    }
    if (seen.count(key) > 0)
        return Outcome::Seen;
    if (seen.size() >= capacity)
        return Outcome::Full;
    seen.insert(key);
    expiries.push({expiresMs, key});
    return Outcome::New;
}

int SyncServerReplayGuard::size()
{
    const std::lock_guard<std::mutex> locker(mutex);
    return int(seen.size());
}
