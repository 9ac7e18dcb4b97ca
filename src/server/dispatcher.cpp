#include "server/dispatcher.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QTimer>

#include <unistd.h>

#include "db/sqlnames.h"
#include "protocol/names.h"
#include "server/addresslimits.h"
#include "server/answers.h"
#include "server/answerstream.h"
#include "server/connection.h"
#include "server/counters.h"
#include "server/pool.h"

SyncServerDispatcher::SyncServerDispatcher(SyncServerCounters &counters, int maxConnections,
    SyncServerBurstLog &capReached, SyncServerAddressLimits &addressLimits,
    SyncServerWaitRoom &waitRoom, int maxWaiting, const ServerSettingsSource &settings,
    Metrics &metrics)
    : counts(counters)
    , maxConnections(maxConnections)
    , serverSettings(settings)
    , registry(metrics)
    , capReached(capReached)
    , limits(addressLimits)
    , room(waitRoom)
    , maxWaiting(maxWaiting)
{ }

void SyncServerDispatcher::offer(const Offer &accepted)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        first = offered.isEmpty();
        offered.append(accepted);
        ++waiting;
    }
    if (first)
        QMetaObject::invokeMethod(this, "takeOffered", Qt::QueuedConnection);
}

void SyncServerDispatcher::takeOffered()
{
    QList<Offer> taken;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        taken.swap(offered);
    }
    roundStart = lastId + 1;
    for (const Offer &accepted : qAsConst(taken))
        adopt(accepted);
    waiting -= taken.size();
}

void SyncServerDispatcher::adopt(const Offer &accepted)
{
    if (accepted.room != Room::Free && !makeRoomFor(accepted))
        return;
    auto *connection = new SyncServerConnection(++lastId, accepted.address, *this, this);
    connections.insert(connection->id(), connection);
    readingHeads.append(connection);
    if (!connection->adopt(accepted.descriptor, accepted.handshake)) {
        remove(connection);
        delete connection;
    }
}

// Closes the connection that has waited longest for its request head, of the new connection's
// address when that is at its own cap. One taken over in this round has not yet had a turn of
// the event loop to deliver a request that is on its way: then the new connection is closed
// instead, unless its own request has come (an honest peer sends it as soon as it is connected,
// an idle connection of a flood sends nothing) and so goes first.
bool SyncServerDispatcher::makeRoomFor(const Offer &accepted)
{
    const bool sameAddress = accepted.room == Room::SameAddress;
    if (sameAddress) {
        limits.roomMade(accepted.address);
        --counts.addressEvictionsPending;
    } else {
        --counts.evictionsPending;
    }
    // The connections taken over since this one was accepted have read their heads: those that
    // wait for a change no longer count against the cap, and the room may be there now.
    if (sameAddress ? limits.hasRoom(accepted.address) : workingWithin())
        return true;
    SyncServerConnection *oldest = oldestReadingHead(accepted);
    if (!oldest
        || (oldest->id() >= roundStart
            && !SyncServerConnection::bytesWaiting(accepted.descriptor))) {
        if (sameAddress || !defer(accepted))
            refuse(accepted);
        return false;
    }
    ++counts.idleEvicted;
    if (sameAddress)
        limits.logOnce(accepted.address, SyncServerAddressLimits::Event::Evicted);
    else if (evicted.opens())
        qWarning() << "Connection cap of" << maxConnections
                   << "reached: closing the connections that wait longest for a request";
    oldest->abort();
    return true;
}

bool SyncServerDispatcher::workingWithin(int leaveOut) const
{
    return counts.openConnections - counts.waitingConnections - counts.evictionsPending
        - counts.addressEvictionsPending - leaveOut
        <= maxConnections;
}

// One whose request has come but not yet been read, while this thread took over connections,
// is not idle.
SyncServerConnection *SyncServerDispatcher::oldestReadingHead(const Offer &accepted) const
{
    for (SyncServerConnection *connection : readingHeads) {
        if ((accepted.room != Room::SameAddress || connection->peerAddress() == accepted.address)
            && !connection->hasUnreadBytes())
            return connection;
    }
    return nullptr;
}

// Every connection open has a request on its way, or has only just come: most of them will
// soon wait for a change or be answered (the pullers that one commit woke ask again all at once).
// The new one is taken over once there is room, within DeferMs, and closed if there is none by
// then; at most MostDeferred wait so.
bool SyncServerDispatcher::defer(const Offer &accepted)
{
    if (deferred.size() >= MostDeferred)
        return false;
    deferred.append({accepted, QDeadlineTimer(DeferMs)});
    if (!deferTimer) {
        deferTimer = new QTimer(this);
        deferTimer->setSingleShot(true);
        connect(deferTimer, &QTimer::timeout, this, &SyncServerDispatcher::takeDeferred);
    }
    if (!deferTimer->isActive())
        deferTimer->start(DeferRetryMs);
    return true;
}

// In order of arrival. A connection still reading its head since an earlier round, with nothing
// come, makes room as for a new connection.
void SyncServerDispatcher::takeDeferred()
{
    while (!deferred.isEmpty()) {
        const Deferred first = deferred.first();
        const int others = deferred.size() - 1;
        SyncServerConnection *idle = nullptr;
        if (workingWithin(others)
            || ((idle = oldestReadingHead(first.offer)) && idle->id() < roundStart)) {
            deferred.removeFirst();
            if (idle) {
                ++counts.idleEvicted;
                idle->abort();
            }
            Offer offer = first.offer;
            offer.room = Room::Free;
            adopt(offer);
            continue;
        }
        if (!first.until.hasExpired())
            break;
        deferred.removeFirst();
        refuse(first.offer);
    }
    if (!deferred.isEmpty())
        deferTimer->start(DeferRetryMs);
}

void SyncServerDispatcher::refuse(const Offer &accepted)
{
    ++counts.refusedByCap;
    dropOffer(accepted);
    if (accepted.room == Room::SameAddress)
        limits.logOnce(accepted.address, SyncServerAddressLimits::Event::ConnectionsRefused);
    else if (capReached.opens())
        qWarning() << "Connection cap of" << maxConnections
                   << "reached: closing new connections at once";
}

void SyncServerDispatcher::dropOffer(const Offer &accepted)
{
    ::close(int(accepted.descriptor));
    --counts.readingHeads;
    --counts.openConnections;
    limits.headEnded(accepted.address);
    limits.closed(accepted.address, accepted.handshake);
}

void SyncServerDispatcher::answerReady(quint64 id, const QByteArray &answer)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        first = answers.isEmpty();
        answers.append({id, answer});
    }
    if (first)
        QMetaObject::invokeMethod(this, "deliverAnswers", Qt::QueuedConnection);
}

void SyncServerDispatcher::deliverAnswers()
{
    QList<QPair<quint64, QByteArray>> taken;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        taken.swap(answers);
    }
    for (auto &answer : taken) {
        SyncServerConnection *connection = connections.value(answer.first);
        // Freed as the connection hands it to its socket.
        const QByteArray bytes = std::move(answer.second);
        answer.second = QByteArray();
        if (connection)
            connection->sendAnswer(bytes);
    }
}

void SyncServerDispatcher::streamReady(
    quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream)
{
    // The stream wakes its connection by id, through this thread: the connection may be gone.
    stream->setWake([this, id] {
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                if (SyncServerConnection *connection = connections.value(id))
                    connection->streamMoved();
            },
            Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(
        this, [this, id, stream] { deliverStream(id, stream); }, Qt::QueuedConnection);
}

void SyncServerDispatcher::deliverStream(
    quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream)
{
    SyncServerConnection *connection = connections.value(id);
    if (connection)
        connection->sendStream(stream);
    else
        stream->cancel();
}

void SyncServerDispatcher::parkReady(const SyncServerWaitRoom::Parked &parked)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        first = parkedAnswers.isEmpty();
        parkedAnswers.append(parked);
    }
    if (first)
        QMetaObject::invokeMethod(this, "deliverParked", Qt::QueuedConnection);
}

void SyncServerDispatcher::deliverParked()
{
    QList<SyncServerWaitRoom::Parked> taken;
    {
        const std::lock_guard<std::mutex> locker(handOver);
        taken.swap(parkedAnswers);
    }
    for (const SyncServerWaitRoom::Parked &parked : qAsConst(taken)) {
        SyncServerConnection *connection = connections.value(parked.id);
        if (connection)
            park(connection, parked);
    }
}

// The request's empty page is its answer at once beyond the wait cap; at the end of the wait, and
// when the server stops, it also tells the puller to ask again (a stopping server's pullers find
// it gone, and back off until it is back).
void SyncServerDispatcher::park(
    SyncServerConnection *connection, const SyncServerWaitRoom::Parked &parked)
{
    const QByteArray &answer = parked.answer;
    const QByteArray whenDue = SyncServer_NS::withHeaderLine(answer,
        Protocol_NS::HEADER_WAIT + ": " + QByteArray::number(parked.request.waitSeconds())
            + "\r\n");
    const bool due = parked.deadline <= QDeadlineTimer::current().deadline();
    if (!closing && !due && !connection->waits()) {
        ++counts.waitsRefused;
        if (waitCapReached.opens())
            qWarning() << "Wait cap of" << maxWaiting
                       << "reached: answering requests that ask to wait at once";
    }
    if (closing || due || !connection->waits() || !room.park(parked)) {
        ++counts.updatedAnswered;
        connection->sendAnswer(closing || due ? whenDue : answer);
        return;
    }
    connection->hold(whenDue, parked.deadline);
}

// A request that asks to wait counts as waiting from its head on, while there is room under the
// wait cap: the pullers woken by one commit ask again all at once, and their requests must not
// crowd out the working ones (or each other) under the connection cap while they are checked.
void SyncServerDispatcher::joinWaiting(SyncServerConnection *connection)
{
    if (connection->waits() || counts.waitingConnections >= maxWaiting)
        return;
    connection->startWaiting();
    ++counts.waitingConnections;
    limits.waitStarted(connection->peerAddress());
}

// A request woken and built anew may be in a worker: its answer or its next wait comes from
// there.
void SyncServerDispatcher::waitEnded(SyncServerConnection *connection)
{
    SyncServerWaitRoom::Parked ended;
    const bool parked = room.drop(connection->id(), &ended);
    if (parked)
        room.endedIdle(ended);
    if (parked || (pool && pool->cancel(connection->id()))) {
        ++counts.updatedAnswered;
        connection->sendHeld();
    }
}

void SyncServerDispatcher::closeIdle()
{
    closing = true;
    for (const Deferred &waitingOffer : qAsConst(deferred))
        dropOffer(waitingOffer.offer);
    deferred.clear();
    const QList<SyncServerConnection *> open = connections.values();
    for (SyncServerConnection *connection : open) {
        if (connection->isReadingHead()) {
            connection->abort();
            continue;
        }
        if (!room.drop(connection->id()) && !(pool && pool->cancel(connection->id())))
            continue;
        if (connection->holdsAnswer())
            connection->sendHeld();
        else
            connection->abort();
    }
}

void SyncServerDispatcher::abortAll()
{
    const QList<SyncServerConnection *> open = connections.values();
    for (SyncServerConnection *connection : open)
        connection->abort();
}

void SyncServerDispatcher::submit(
    SyncServerConnection *connection, const SyncServerRequest &request)
{
    // A request that may wait is answered at the end of its wait at the latest, counted from now.
    const int wait = request.waitSeconds();
    if (wait > 0)
        joinWaiting(connection);
    const qint64 deadline = wait > 0 ? QDeadlineTimer::current().deadline() + 1000 * wait : 0;
    if (wait > 0 && waitsAtOnce(connection, request, deadline))
        return;
    if (pool)
        pool->submit(connection->id(), request, connection->peerAddress(), deadline);
}

// The request after one whose wait ended without a change, under the snapshot it was handed: it
// waits again at once, checked by the watcher's next poll rather than by a worker now, so that
// pullers with nothing to pull cost the database nothing but the watcher's question.
bool SyncServerDispatcher::waitsAtOnce(
    SyncServerConnection *connection, const SyncServerRequest &request, qint64 deadline)
{
    using namespace Protocol_NS;
    QByteArray answer;
    if (!connection->waits() || request.path() != PATH_UPDATED
        || !request.feedItem(QI_CURSOR_UPTO).isEmpty()
        || !request.feedItem(QI_CURSOR_AFTER).isEmpty() || !room.idleAnswer(request, answer))
        return false;
    park(connection,
        {connection->id(), request, connection->peerAddress(),
            SqlNames::foldedName(request.triggerTable()), request.feedItem(QI_CURSOR), deadline,
            answer});
    return true;
}

void SyncServerDispatcher::cancel(SyncServerConnection *connection)
{
    room.drop(connection->id());
    if (pool)
        pool->cancel(connection->id());
}

void SyncServerDispatcher::headEnded(SyncServerConnection *connection)
{
    if (!readingHeads.removeOne(connection))
        return;
    --counts.readingHeads;
    limits.headEnded(connection->peerAddress());
}

void SyncServerDispatcher::handshakeEnded(SyncServerConnection *connection)
{
    limits.handshakeEnded(connection->peerAddress());
}

void SyncServerDispatcher::remove(SyncServerConnection *connection)
{
    headEnded(connection);
    if (connections.remove(connection->id()) == 0)
        return;
    --counts.openConnections;
    if (connection->waits())
        --counts.waitingConnections;
    limits.closed(connection->peerAddress(), connection->countsHandshake(), connection->waits());
}
