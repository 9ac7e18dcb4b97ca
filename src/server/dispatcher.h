#ifndef SERVER_DISPATCHER_H
#define SERVER_DISPATCHER_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>

#include <atomic>
#include <memory>
#include <mutex>

#include "config/settings.h"
#include "server/burstlog.h"
#include "server/connectionhost.h"
#include "server/replayguard.h"
#include "server/waitroom.h"

class Metrics;
class SyncServerAnswerStream;
class QTimer;
class SyncServerAddressLimits;
class SyncServerConnection;
class SyncServerPool;
class SyncServerRequest;
struct SyncServerCounters;

// The sync server's connections on its I/O thread: takes over the descriptors the listener
// accepts, passes data requests to the pool and the pool's answers back to their connections.
// Lives on the I/O thread; only offer and answerReady may be called from another thread.
class SyncServerDispatcher : public QObject, public SyncServerConnectionHost
{
    Q_OBJECT
public:
    // capReached: the listener's warning of refused connections, shared so that a burst is
    // told of once. addressLimits: the listener's counts per source address, told of every
    // connection's head, handshake and end.
    // settings: as they stand, asked for by every connection; metrics: answers its scrapes.
    // waitRoom: where requests that wait for a change are parked, at most maxWaiting connections.
    SyncServerDispatcher(SyncServerCounters &counters, int maxConnections,
        SyncServerBurstLog &capReached, SyncServerAddressLimits &addressLimits,
        SyncServerWaitRoom &waitRoom, int maxWaiting, const ServerSettingsSource &settings,
        Metrics &metrics);
    void setPool(SyncServerPool *workers) { pool = workers; }

    // Where an accepted connection beyond a cap takes its room from: the connection that has
    // waited longest for its request head, of any address or of its own.
    enum class Room { Free, Anywhere, SameAddress };
    struct Offer
    {
        qintptr descriptor;
        QString address; // SyncServerAddressLimits::textOf
        bool handshake; // a TLS handshake is counted for it
        Room room;
    };
    // Any thread: an accepted descriptor, counted by the listener, for the I/O thread to take
    // over.
    void offer(const Offer &accepted);
    // Any thread: offered connections not yet taken over.
    int waitingOffers() const { return waiting; }
    // Any thread: queues the answer for its connection, if that is still open.
    void answerReady(quint64 id, const QByteArray &answer);
    // Any thread: the same for an answer that its worker writes into stream as it goes.
    void streamReady(quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream);
    // Any thread: a request whose batch was empty waits for a change (or is answered at once
    // beyond the wait cap, at its deadline, or while the server stops).
    void parkReady(const SyncServerWaitRoom::Parked &parked);
    // Closes the connections still reading their heads and those whose requests no worker has
    // taken yet; answers those that wait for a change.
    Q_INVOKABLE void closeIdle();
    Q_INVOKABLE void abortAll();

    // For the connections.
    void submit(SyncServerConnection *connection, const SyncServerRequest &request) override;
    void cancel(SyncServerConnection *connection) override;
    void waitEnded(SyncServerConnection *connection) override;
    void headEnded(SyncServerConnection *connection) override;
    void handshakeEnded(SyncServerConnection *connection) override;
    void remove(SyncServerConnection *connection) override;
    SyncServerCounters &counters() override { return counts; }
    SyncServerBurstLog &waitLog() override { return waited; }
    ServerSettings settings() override { return serverSettings(); }
    Metrics &metrics() override { return registry; }
    SyncServerReplayGuard &seenSignatures() override { return signatures; }

private:
    Q_DISABLE_COPY(SyncServerDispatcher)

    Q_INVOKABLE void takeOffered();
    Q_INVOKABLE void deliverAnswers();
    void deliverStream(quint64 id, const std::shared_ptr<SyncServerAnswerStream> &stream);
    Q_INVOKABLE void deliverParked();
    void park(SyncServerConnection *connection, const SyncServerWaitRoom::Parked &parked);
    void joinWaiting(SyncServerConnection *connection);
    bool waitsAtOnce(
        SyncServerConnection *connection, const SyncServerRequest &request, qint64 deadline);
    void adopt(const Offer &accepted);
    bool makeRoomFor(const Offer &accepted);
    // The connections that do not wait, the new one among them and leaveOut others not, are
    // within the cap.
    bool workingWithin(int leaveOut = 0) const;
    bool defer(const Offer &accepted);
    void takeDeferred();
    // Closes an accepted connection not taken over.
    void dropOffer(const Offer &accepted);
    SyncServerConnection *oldestReadingHead(const Offer &accepted) const;
    void refuse(const Offer &accepted);

    SyncServerCounters &counts;
    const int maxConnections;
    const ServerSettingsSource serverSettings;
    Metrics &registry;
    SyncServerPool *pool = nullptr;
    quint64 lastId = 0;
    quint64 roundStart = 1; // the first connection taken over in the latest round
    QHash<quint64, SyncServerConnection *> connections;
    QList<SyncServerConnection *> readingHeads; // oldest first
    SyncServerBurstLog &capReached;
    SyncServerAddressLimits &limits;
    SyncServerWaitRoom &room;
    const int maxWaiting;
    bool closing = false;
    SyncServerBurstLog waitCapReached;
    struct Deferred
    {
        Offer offer;
        QDeadlineTimer until;
    };
    static constexpr int DeferMs = 2000;
    static constexpr int DeferRetryMs = 2;
    static constexpr int MostDeferred = 256;
    QList<Deferred> deferred; // beyond the cap, waiting for room
    QTimer *deferTimer = nullptr;
    SyncServerBurstLog evicted;
    SyncServerBurstLog waited;
    SyncServerReplayGuard signatures;

    // What other threads hand over, under a standard lock whose hand-overs the thread sanitizer
    // sees; the queued call that fetches it carries no data.
    std::mutex handOver;
    QList<Offer> offered;
    std::atomic<int> waiting {0};
    QList<QPair<quint64, QByteArray>> answers;
    QList<SyncServerWaitRoom::Parked> parkedAnswers;
};

#endif // SERVER_DISPATCHER_H
