#ifndef CLIENTSIGNINGMANAGER_H
#define CLIENTSIGNINGMANAGER_H

#include <QNetworkAccessManager>

#include "requestsigner.h"

// A network access manager that signs every request it sends, at the moment it sends it, when
// its signer holds a secret; otherwise a plain manager.
class ClientSigningManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    ClientSigningManager(const RequestSigner &signer, QObject *parent);

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    RequestSigner signer;
};

#endif // CLIENTSIGNINGMANAGER_H
