#ifndef CLIENT_TRANSPORT_H
#define CLIENT_TRANSPORT_H

#include <QSslConfiguration>
#include <QString>

#include "protocol/requestsigner.h"

class QNetworkRequest;

// How the requests to one remote server travel: signed when a secret is configured, over TLS
// (https, certificate and host name verified against the configured CA file) when tls is on.
class ClientTransport
{
public:
    ClientTransport() = default;
    // An unreadable or empty CA file leaves no CA to verify with, so every TLS pass fails.
    ClientTransport(const QString &peer, const QString &secret, bool tls, const QString &caFile);

    bool isTls() const { return tls; }
    QString scheme() const;
    // Sets the TLS configuration and signs, at nowMs, a GET of the request's URL.
    void prepare(QNetworkRequest &request, qint64 nowMs) const;

private:
    RequestSigner signer;
    bool tls = false;
    QSslConfiguration ssl;
};

#endif // CLIENT_TRANSPORT_H
