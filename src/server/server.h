#ifndef SERVER_SERVER_H
#define SERVER_SERVER_H

#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <memory>

#include "config/settings.h"
#include "server/burstlog.h"
#include "server/counters.h"
#include "server/dispatcher.h"

class Metrics;
class QSocketNotifier;
class SyncServerAddressLimits;
class SyncServerPool;
class SyncServerWaitRoom;
class SyncServerWatcher;

// The sync server's listener. Accepted connections are read and answered on one I/O thread
// (SyncServerDispatcher); data requests are built by a fixed pool of workers with a database
// connection each (SyncServerPool). Connections beyond the caps, overall and per source
// address, are closed at once. Requests that wait for a change are parked apart
// (SyncServerWaitRoom, under a cap of their own) and woken by one watcher of the database
// (SyncServerWatcher).
class SyncServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int defaultWorkers = 16;
    static constexpr int defaultMaxConnections = 64;
    static constexpr int defaultStatementTimeoutS = 60;
    // Long enough for the locks of ordinary writes, short enough that requests for a table an
    // administrator holds locked fail soon and are tried again by their pullers.
    static constexpr int defaultLockWaitS = 2;
    // Requests that may wait for a change at once (long poll), beyond the connection cap.
    static constexpr int defaultMaxWaiting = 1024;

    // Takes the limits from settings and starts the I/O thread and the workers. settings and
    // database stay in use: the connections and workers ask them for their current values.
    // metrics: answers the scrapes of GET /metrics.
    SyncServer(QObject *parent, const ServerSettingsSource &settings,
        const DatabaseSettingsSource &database, Metrics &metrics);
    // Stops the server.
    ~SyncServer() override;

    // QTcpServer's listen and close, with the server's own accepting: QTcpServer goes on trying
    // a connection it could not accept for want of descriptors without a pause or a word.
    bool listen(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);
    void close();

    // Main thread: stops accepting, closes connections still reading their heads or waiting
    // for a worker, lets the answers in progress end for up to graceMs, then cuts off the rest
    // and closes the pool's database connections. Safe to call twice.
    void stop(int graceMs = 3000);

    int workers() const { return workerCount; }
    int maxConnections() const { return connectionCap; }
    int maxWaiting() const { return waitCap; }
    // The workers one table's requests may hold at once.
    int tableWorkers() const;
    int lockWaitSeconds() const { return lockWaitS; }
    int connectionsPerAddress() const;
    int handshakesPerAddress() const;
    // Any thread.
    const SyncServerCounters &counters() const { return counts; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Q_DISABLE_COPY(SyncServer)

    void acceptPending();
    void pauseAccepting(int milliseconds);
    void take(qintptr descriptor, const QString &address, bool tls);
    bool admit(SyncServerDispatcher::Offer &accepted);
    bool roomFor(bool &makeRoom);
    void fitDescriptorLimit();

    int workerCount = defaultWorkers;
    int connectionCap = defaultMaxConnections;
    int waitCap = defaultMaxWaiting;
    int lockWaitS = defaultLockWaitS;
    const ServerSettingsSource serverSettings;
    SyncServerCounters counts;
    std::unique_ptr<SyncServerAddressLimits> addressLimits;
    SyncServerBurstLog capReached;
    SyncServerBurstLog acceptFailures;
    QThread ioThread;
    SyncServerDispatcher *dispatcher = nullptr;
    std::unique_ptr<SyncServerWaitRoom> waitRoom;
    std::unique_ptr<SyncServerPool> pool;
    std::unique_ptr<SyncServerWatcher> watcher;
    QSocketNotifier *acceptNotifier = nullptr;
    bool stopped = false;
};

#endif // SERVER_SERVER_H
