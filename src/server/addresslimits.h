#ifndef SERVER_ADDRESSLIMITS_H
#define SERVER_ADDRESSLIMITS_H

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <mutex>

// The connections open and the TLS handshakes in progress per source address, so that a flood
// from one address takes only that address's room and leaves the rest of the connection cap to
// other peers. The listener admits a connection; the I/O thread tells when its head has been
// read, its handshake done and the connection ended. Any thread.
class SyncServerAddressLimits
{
public:
    // One address may hold all the connections of the overall cap but a reserve for the others:
    // 32 of them, and at least half the cap (32 at the default cap of 64). A puller keeps a few
    // pages in flight, and several may share one address behind NAT.
    static int defaultConnections(int maxConnections)
    {
        return qMax(1, qMax(maxConnections / 2, maxConnections - 32));
    }
    static constexpr int defaultHandshakes = 8;

    SyncServerAddressLimits(int connections, int handshakes);

    // The address as the log names it: an IPv4 peer of a listener on all addresses as a.b.c.d.
    static QString textOf(const QHostAddress &address);

    enum class Admission {
        Admitted,
        // At the connection cap of its address: one of the address's connections still reading
        // its head is to be closed for it (then roomMade).
        MakeRoom,
        ConnectionsRefused,
        HandshakesRefused,
    };
    // A new connection from address; counted unless refused. handshake: it starts with a TLS
    // handshake, which costs most and is bounded first.
    Admission admit(const QString &address, bool handshake);
    // The room asked for by MakeRoom has been made, or the new connection refused after all.
    void roomMade(const QString &address);
    // The address's connections that do not wait, a new one among them, are within its cap.
    bool hasRoom(const QString &address);
    void headEnded(const QString &address);
    void handshakeEnded(const QString &address);
    // A connection now waits for a change (long poll): it counts against the wait cap, no longer
    // against its address's connection cap.
    void waitStarted(const QString &address);
    // Also for a connection admitted and given up before it was taken over. handshake: its
    // handshake was still counted; waited: waitStarted was told of it.
    void closed(const QString &address, bool handshake, bool waited = false);

    int connectionCap() const { return maxConnections; }
    int handshakeCap() const { return maxHandshakes; }

    // What the warnings of an address tell of, each once per burst: a warning naming the address
    // when this event starts a burst of its kind for it (none for quietMs before).
    enum class Event { ConnectionsRefused, HandshakesRefused, Evicted };
    void logOnce(const QString &address, Event event);
    static const int quietMs = 10000;

private:
    Q_DISABLE_COPY(SyncServerAddressLimits)

    struct Count
    {
        int open = 0;
        int readingHeads = 0;
        int evictionsPending = 0;
        int handshakes = 0;
        int waiting = 0;
        qint64 lastWarned[3] = {0, 0, 0}; // by Event; 0: never
    };

    // Under the lock: drops what is no longer needed, so that memory follows the open
    // connections and the addresses warned of lately.
    void release(QHash<QString, Count>::iterator count);
    void sweep();
    bool opensBurst(const QString &address, Event event);

    const int maxConnections;
    const int maxHandshakes;
    std::mutex mutex; // a standard lock, whose hand-overs the thread sanitizer sees
    QHash<QString, Count> counts;
    int sweepAt;
};

#endif // SERVER_ADDRESSLIMITS_H
