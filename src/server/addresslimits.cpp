/*
 * Counts the connections of each peer address and decides whether a new one is admitted, refused,
 * or admitted at the cost of an idle one. An admitted connection is counted by admit, moves
 * between counts as its head, handshake or wait changes, and leaves through closed. All counts sit
 * in one hash under one mutex, which release and sweep expect to be held already. An entry goes
 * once nothing is counted on it and its warnings are old enough.
 */
#include "server/addresslimits.h"

#include <QDeadlineTimer>
#include <QDebug>

namespace {

// Counts of addresses without connections stay for their warnings' quiet time, and at most
// until this many addresses are known (or twice as many as at the last sweep).
const int SweepAbove = 4096;

qint64 now()
{
    // A monotonic clock in milliseconds, so setting the system time does not disturb the quiet
    // times.
    return QDeadlineTimer::current().deadline();
}

} // namespace

SyncServerAddressLimits::SyncServerAddressLimits(int connections, int handshakes)
    : maxConnections(connections)
    , maxHandshakes(handshakes)
    , sweepAt(SweepAbove)
{ }

QString SyncServerAddressLimits::textOf(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4).toString() : address.toString();
}

SyncServerAddressLimits::Admission SyncServerAddressLimits::admit(
    const QString &address, bool handshake)
{
    const std::lock_guard<std::mutex> locker(mutex);
    if (counts.size() > sweepAt) {
        sweep();
        // Doubling keeps sweeps rare when many entries survive: 3000 left set the next sweep above
        // 6000, 1000 left set it above 4096.
        sweepAt = qMax(SweepAbove, 2 * counts.size());
    }
    Count &count = counts[address];
    // Tested before anything is counted, so a refused connection leaves the counts as they were
    // and must not be passed to closed.
    if (handshake && count.handshakes >= maxHandshakes)
        return Admission::HandshakesRefused;
    Admission admission = Admission::Admitted;
    if (count.open >= maxConnections) {
        // Idle connections must not lock the address's other peers out, as at the overall cap.
        if (count.readingHeads - count.evictionsPending <= 0)
            return Admission::ConnectionsRefused;
        // Reserves one idle connection for closing, so that two newcomers do not count on the same
        // one; roomMade takes the reservation back.
        ++count.evictionsPending;
        admission = Admission::MakeRoom;
    }
    // The newcomer counts at once: at a cap of 100, open stands at 101 until the evicted
    // connection closes.
    ++count.open;
    ++count.readingHeads;
    count.handshakes += handshake ? 1 : 0;
    return admission;
}

void SyncServerAddressLimits::roomMade(const QString &address)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto count = counts.find(address);
    if (count != counts.end())
        --count->evictionsPending;
}

bool SyncServerAddressLimits::hasRoom(const QString &address)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto count = counts.find(address);
    // Reserved evictions count as already gone. With a cap of 100, 101 open and 1 pending is room;
    // 101 open and none pending is not.
    return count == counts.end() || count->open - count->evictionsPending <= maxConnections;
}

// closed does not touch readingHeads, so a connection that ends before its head is complete needs
// this call as well, or it would go on passing for an evictable one.
void SyncServerAddressLimits::headEnded(const QString &address)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto count = counts.find(address);
    if (count != counts.end())
        --count->readingHeads;
}

void SyncServerAddressLimits::handshakeEnded(const QString &address)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto count = counts.find(address);
    if (count == counts.end())
        return;
    --count->handshakes;
    release(count);
}

void SyncServerAddressLimits::waitStarted(const QString &address)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto count = counts.find(address);
    if (count == counts.end())
        return;
    // A held request moves out of open, so long polls do not use up the address's connection cap.
    --count->open;
    ++count->waiting;
}

// The flags must match what is still counted: handshake only if handshakeEnded was not called,
// waited only if waitStarted was. Otherwise the wrong count drops.
void SyncServerAddressLimits::closed(const QString &address, bool handshake, bool waited)
{
    const std::lock_guard<std::mutex> locker(mutex);
    const auto count = counts.find(address);
    if (count == counts.end())
        return;
    --(waited ? count->waiting : count->open);
    count->handshakes -= handshake ? 1 : 0;
    release(count);
}

void SyncServerAddressLimits::logOnce(const QString &address, Event event)
{
    if (!opensBurst(address, event))
        return;
    switch (event) {
    case Event::HandshakesRefused:
        qWarning() << "TLS handshakes from" << address << "at their cap of" << maxHandshakes
                   << "per address: closing new connections at once";
        return;
    case Event::ConnectionsRefused:
        qWarning() << "Connections from" << address << "at their cap of" << maxConnections
                   << "per address: closing new ones at once";
        return;
    case Event::Evicted:
        qWarning() << "Connections from" << address << "at their cap of" << maxConnections
                   << "per address: closing the ones that wait longest for a request";
        return;
    }
}

bool SyncServerAddressLimits::opensBurst(const QString &address, Event event)
{
    const std::lock_guard<std::mutex> locker(mutex);
    qint64 &last = counts[address].lastWarned[int(event)];
    const qint64 before = last;
    // Set at every event, logged or not, so the quiet time runs from the last event: a steady
    // stream of refusals logs one line, and the next comes only after a pause of quietMs.
    last = now();
    return before == 0 || last - before >= quietMs;
}

void SyncServerAddressLimits::release(QHash<QString, Count>::iterator count)
{
    if (count->open > 0 || count->handshakes > 0 || count->waiting > 0)
        return;
    const qint64 quietSince = now() - quietMs;
    for (const qint64 warned : count->lastWarned) {
        // A recent warning keeps the idle entry, or an address that reconnects at once would be
        // warned of anew.
        if (warned != 0 && warned > quietSince)
            return;
    }
    counts.erase(count);
}

// Many addresses warned of lately and gone since: their bursts are forgotten.
void SyncServerAddressLimits::sweep()
{
    for (auto count = counts.begin(); count != counts.end();) {
        if (count->open <= 0 && count->handshakes <= 0 && count->waiting <= 0)
            count = counts.erase(count);
        else
            ++count;
    }
}
