#ifndef SERVER_CONNECTIONHOST_H
#define SERVER_CONNECTIONHOST_H

#include "config/settings.h"

class Metrics;
class SyncServerBurstLog;
class SyncServerConnection;
class SyncServerReplayGuard;
class SyncServerRequest;
struct SyncServerCounters;

// What a connection asks of the object that keeps it (SyncServerDispatcher), on the I/O thread:
// a connection knows its keeper only through this.
class SyncServerConnectionHost
{
public:
    virtual ~SyncServerConnectionHost() = default;

    // The data request, for a worker; its answer comes back through sendAnswer.
    virtual void submit(SyncServerConnection *connection, const SyncServerRequest &request) = 0;
    virtual void cancel(SyncServerConnection *connection) = 0;
    // The wait of a request held for a change (SyncServerConnection::hold) has ended.
    virtual void waitEnded(SyncServerConnection *connection) = 0;
    virtual void headEnded(SyncServerConnection *connection) = 0;
    // The TLS handshake counted for the connection's address is over.
    virtual void handshakeEnded(SyncServerConnection *connection) = 0;
    // The connection has ended and deletes itself.
    virtual void remove(SyncServerConnection *connection) = 0;

    virtual SyncServerCounters &counters() = 0;
    virtual SyncServerBurstLog &waitLog() = 0;
    virtual ServerSettings settings() = 0;
    virtual Metrics &metrics() = 0;
    // The signatures of the requests admitted lately.
    virtual SyncServerReplayGuard &seenSignatures() = 0;
};

#endif // SERVER_CONNECTIONHOST_H
