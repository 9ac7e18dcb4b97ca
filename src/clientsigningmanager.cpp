/*
 * Signs GET requests with the current time as they are created, while the signer is active; other
 * requests pass through unchanged.
 */
#include "clientsigningmanager.h"

#include <QDateTime>
#include <QNetworkRequest>

ClientSigningManager::ClientSigningManager(const RequestSigner &signer, QObject *parent)
    : QNetworkAccessManager(parent)
    , signer(signer)
{ }

QNetworkReply *ClientSigningManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    if (!signer.isActive() || op != GetOperation)
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    // The request arrives const, so the signature goes on a copy.
    QNetworkRequest signedRequest(request);
    signer.sign(signedRequest, QDateTime::currentMSecsSinceEpoch());
    return QNetworkAccessManager::createRequest(op, signedRequest, outgoingData);
}
