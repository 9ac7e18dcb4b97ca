#ifndef SERVER_AUTH_H
#define SERVER_AUTH_H

#include <QByteArray>
#include <QMap>
#include <QString>

#include "config/settings.h"

class SyncServerReplayGuard;
class SyncServerRequest;

// Checks the signature a peer puts on a request: the header lines X-Sync-Peer, X-Sync-Time
// (milliseconds since the epoch) and X-Sync-Signature (lower-case hex HMAC-SHA256 under the
// peer's secret, over method, path, query and time as RequestSigner computes it). Pure; the
// caller supplies the peers and the clock.
class SyncServerAuth
{
public:
    // A time stamp further than this from the server's clock, either way, is refused.
    static const qint64 windowMs = 5 * 60 * 1000;

    struct Result
    {
        bool ok = false;
        QString peer; // as the request names it, also when refused
        QString reason; // why it was refused; never holds a secret
        // Of a request that passed with a signature: the signature and its time stamp.
        QByteArray signature;
        qint64 time = 0;
    };

    // peers: name to secret. Without peers every request passes unsigned, unless listed: an
    // empty list that was given lets no request pass.
    explicit SyncServerAuth(const QMap<QString, QByteArray> &peers = {}, bool listed = false);
    // The configured peers.
    static SyncServerAuth fromSettings(const ServerSettings &settings);

    bool isRequired() const { return listed || !peers.isEmpty(); }
    Result check(const SyncServerRequest &request, qint64 nowMs) const;

    // The check against the peers and the clock, and of a signed request against the signatures
    // seen (a replay is refused), with one warning naming the peer's address and the reason when
    // the request is refused. Any thread; no database.
    // reason: set to why, when refused.
    bool admits(const SyncServerRequest &request, const QString &peerAddress,
        SyncServerReplayGuard &seen, QString *reason = nullptr) const;

private:
    QMap<QString, QByteArray> peers;
    bool listed = false;
};

#endif // SERVER_AUTH_H
