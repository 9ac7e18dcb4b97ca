/*
 * Keeps answer pages built before their requests come, as a list of entries under one mutex.
 * follow, claimSuccessor and finish claim an entry for a further page and return true when the
 * caller has to get it built. startBuilding lets one builder begin; finish then stores the answer,
 * or abandon drops the entry. take hands a page out once, waiting a while for one under
 * construction. claim, claimNext, find, dropExpired and drop do not lock: their callers must hold
 * the mutex, which is not recursive.
 */
#include "server/readahead.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "protocol/names.h"

#include <chrono>

namespace {

// In the indented form of a page, and only there, a line that starts with four spaces and an
// opening brace starts a row: values cannot hold a line end, deeper objects are indented further.
const char RowStart[] = "\n    {";

} // namespace

SyncServerReadAhead::SyncServerReadAhead(int capacity, qint64 maxBytes, int maxAgeMs)
    : capacity(capacity)
    , maxBytes(maxBytes)
    , maxAgeMs(maxAgeMs)
{ }

// The peer is part of the key, so a page built for one peer is not found for another. The offset
// is not, so requests that differ only there share an entry. A member added to requests that
// changes the answer must be added here too.
QString SyncServerReadAhead::keyOf(const SyncServerRequest &request, const QString &peer)
{
    const QDateTime since = request.since();
    // A continuation counts by its members and values, however a puller spells it.
    QString after = request.after();
    const QJsonDocument continuation = QJsonDocument::fromJson(after.toUtf8());
    if (continuation.isObject())
        after = QString::fromUtf8(continuation.toJson(QJsonDocument::Compact));
    // Every part is separated by a character that no part can hold unescaped.
    return QStringList {peer, request.path(), request.table(), request.triggerTable(),
        since.isValid() ? QString::number(since.toMSecsSinceEpoch()) : QStringLiteral("-"),
        request.filter(), request.compress() ? QStringLiteral("z") : QString(), after,
        request.wantsFeed() ? QStringLiteral("feed") : QString(),
        request.feedItem(Protocol_NS::QI_CURSOR), request.feedItem(Protocol_NS::QI_CURSOR_UPTO),
        request.feedItem(Protocol_NS::QI_SKIP_ORIGIN)}
        .join(QChar(0));
}

bool SyncServerReadAhead::nextRequest(
    const SyncServerRequest &request, const QByteArray &body, int pageSize, SyncServerRequest &next)
{
    const QString after = request.after();
    // A page that is not full is the last: 499 rows at a page size of 500 end the chain. Compact
    // JSON holds no RowStart, counts as 0 rows and gets no next page either.
    if (after.isEmpty() || body.count(RowStart) != pageSize)
        return false;
    const QJsonObject current = QJsonDocument::fromJson(after.toUtf8()).object();
    // sizeof counts the terminating null, so RowStart measures 7 and its brace stands at 7 - 2 =
    // 5: a match at 900 gives 905, where the last row's object opens.
    const int start = body.lastIndexOf(RowStart) + int(sizeof(RowStart)) - 2;
    const int end = body.lastIndexOf('}');
    const QJsonObject last = QJsonDocument::fromJson(body.mid(start, end + 1 - start)).object();
    if (current.isEmpty() || last.isEmpty())
        return false;
    // The puller takes the same members from the last row it received.
    QJsonObject continuation;
    for (auto it = current.begin(); it != current.end(); ++it) {
        const QJsonValue value = last.value(it.key());
        if (value.isUndefined() || value.isNull())
            return false;
        continuation.insert(it.key(), value);
    }
    // The offset moves on with the continuation: 1000 at a page size of 500 becomes 1500.
    next = request.withContinuation(request.offset() + pageSize,
        QString::fromUtf8(QJsonDocument(continuation).toJson(QJsonDocument::Compact)));
    return true;
}

// Walks the chain of kept pages from next on. With a Depth of 2, say, and page 3 built when page 2
// is taken: page 3 moves to distance 1, page 4 is missing at distance 2, so it is claimed and
// returned in start. Were page 3 still being built, its new distance would let finish claim page
// 4.
bool SyncServerReadAhead::follow(
    const SyncServerRequest &next, const QString &peer, SyncServerRequest &start)
{
    const std::lock_guard<std::mutex> locker(mutex);
    dropExpired();
    SyncServerRequest request = next;
    // The pages ahead come nearer by one: each learns its distance anew, and the first that is
    // missing within the depth is started.
    for (int distance = 1; distance <= Depth && request.isValid() && !stopping; ++distance) {
        const QString key = keyOf(request, peer);
        const int at = find(key);
        if (at < 0) {
            if (!claim(key, distance))
                return false;
            start = request;
            return true;
        }
        Entry &entry = entries[at];
        entry.distance = distance;
        // Still being built: its builder goes on from it.
        if (!entry.built)
            return false;
        // The flag stays unset at the last distance, because nothing beyond it is started yet.
        if (!entry.successorStarted && (distance == Depth || !entry.next.isValid()))
            return false;
        entry.successorStarted = true;
        request = entry.next;
    }
    return false;
}

// Claims the page after key before key itself is finished. The flag that claimNext sets keeps
// finish from claiming it a second time.
bool SyncServerReadAhead::claimSuccessor(
    const QString &key, const SyncServerRequest &next, const QString &peer)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const int at = find(key);
    if (at < 0 || !next.isValid())
        return false;
    entries[at].next = next;
    return claimNext(at, peer);
}

bool SyncServerReadAhead::finish(const QString &key, const QByteArray &answer,
    const SyncServerRequest &next, const QString &peer)
{
    bool buildNext = false;
    {
        const std::lock_guard<std::mutex> locker(mutex);
        const int at = find(key);
        if (at < 0)
            return false;
        // An answer that would exceed the bound is dropped itself; older ones do not make way for
        // it. Waiters are woken to find it gone. An answer that just reaches the bound is kept.
        if (bytesKept + answer.size() > maxBytes) {
            drop(at);
            built.notify_all();
            return false;
        }
        bytesKept += answer.size();
        Entry &entry = entries[at];
        entry.started = entry.built = true;
        entry.answer = answer;
        entry.next = next;
        entry.age.start(); // the answer's age counts from when it was built
        // A request may have come nearer while it was built.
        buildNext = next.isValid() && claimNext(at, peer);
    }
    built.notify_all();
    return buildNext;
}

// True for one caller per claimed entry. False also when take has dropped the entry meanwhile, so
// a late builder does not build a page nobody will look for.
bool SyncServerReadAhead::startBuilding(const QString &key)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const int at = find(key);
    if (at < 0 || entries.at(at).started)
        return false;
    entries[at].started = true;
    return true;
}

void SyncServerReadAhead::abandon(const QString &key)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        const int at = find(key);
        if (at >= 0)
            drop(at);
    }
    built.notify_all();
}

bool SyncServerReadAhead::take(
    const QString &key, int waitMs, QByteArray &answer, SyncServerRequest &next)
{
    std::unique_lock<std::mutex> locker(mutex);
    // One deadline for the whole wait, so that wake-ups for other pages do not prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int at = find(key);
    // Nobody builds this page yet, so waiting could take the full time; dropping it makes a later
    // startBuilding return false.
    if (at >= 0 && !entries.at(at).started) {
        drop(at);
        return false;
    }
    // All waiters share one condition, and the list may change while the lock is released, so the
    // index is looked up anew after each wake-up. On a timeout the entry stays for its builder to
    // finish.
    while (at >= 0 && !entries.at(at).built && !stopping) {
        if (built.wait_until(locker, deadline) == std::cv_status::timeout)
            return false;
        at = find(key);
    }
    if (at < 0 || stopping)
        return false;
    // Copied because drop removes the entry. An answer past its age is dropped as well, but not
    // handed out.
    const Entry entry = entries.at(at);
    drop(at);
    if (entry.age.hasExpired(maxAgeMs))
        return false;
    answer = entry.answer;
    next = entry.next;
    return true;
}

// Final: stopping is not reset, claim refuses from now on, finish finds no entry, and a waiting
// take returns false.
void SyncServerReadAhead::stop()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
        entries.clear();
        bytesKept = 0;
    }
    built.notify_all();
}

int SyncServerReadAhead::size()
{
    const std::lock_guard<std::mutex> locker(mutex);
    return entries.size();
}

// Keeps keys unique and the list within capacity. Entries are appended, so the first built one is
// the oldest claimed. When all are unbuilt, the new page is refused.
bool SyncServerReadAhead::claim(const QString &key, int distance)
{
    if (stopping || find(key) >= 0)
        return false;
    if (entries.size() >= capacity) {
        // Room is made by the oldest answer that waits; those being built are not dropped.
        int oldest = -1;
        for (int i = 0; i < entries.size() && oldest < 0; ++i) {
            if (entries.at(i).built)
                oldest = i;
        }
        if (oldest < 0)
            return false;
        drop(oldest);
    }
    Entry entry;
    entry.key = key;
    entry.distance = distance;
    entry.age.start();
    entries.append(entry);
    return true;
}

bool SyncServerReadAhead::claimNext(int at, const QString &peer)
{
    Entry &entry = entries[at];
    if (entry.successorStarted || entry.distance >= Depth)
        return false;
    // Set even if claim then finds no room; follow can still claim the page later, as it goes by
    // the key. claim may add or remove entries, so entry and at must not be used after it.
    entry.successorStarted = true;
    const int distance = entry.distance + 1;
    return claim(keyOf(entry.next, peer), distance);
}

int SyncServerReadAhead::find(const QString &key) const
{
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).key == key)
            return i;
    }
    return -1;
}

void SyncServerReadAhead::dropExpired()
{
    // Backwards, so that a removal does not shift the entries still to be checked. Unbuilt entries
    // stay, whatever their age.
    for (int i = entries.size() - 1; i >= 0; --i) {
        if (entries.at(i).built && entries.at(i).age.hasExpired(maxAgeMs))
            drop(i);
    }
}

void SyncServerReadAhead::drop(int index)
{
    // Subtracted before the entry goes; an unbuilt one has an empty answer and takes off 0. Later
    // indexes move down by one.
    bytesKept -= entries.at(index).answer.size();
    entries.removeAt(index);
}
