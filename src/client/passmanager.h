#ifndef CLIENT_PASSMANAGER_H
#define CLIENT_PASSMANAGER_H

#include <QNetworkAccessManager>

#include "client/transport.h"

// The network access manager of one pass: every request it sends goes the transport's way
// (signed at the moment it is sent, over TLS when configured). TLS verification failures are
// logged; the reply then fails the pass.
class ClientPassManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    ClientPassManager(const ClientTransport &transport, QObject *parent);

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    ClientTransport transport;
};

#endif // CLIENT_PASSMANAGER_H
