/*
 * Overrides the hook through which QNetworkAccessManager sends its requests, so the transport can
 * adjust a copy of the request, given the current time in milliseconds, just before Qt sends it.
 */
#include "client/passmanager.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>

ClientPassManager::ClientPassManager(const ClientTransport &transport, QObject *parent)
    : QNetworkAccessManager(parent)
    , transport(transport)
{
    // It only logs: ignoreSslErrors() is not called, so Qt goes on to fail the reply.
    connect(this, &QNetworkAccessManager::sslErrors, this,
        [](QNetworkReply *reply, const QList<QSslError> &errors) {
            QStringList texts;
            for (const QSslError &error : errors)
                texts << error.errorString();
            qWarning() << "TLS verification of" << reply->url().host()
                       << "failed:" << texts.join(QLatin1String("; "));
        });
}

QNetworkReply *ClientPassManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest prepared(request);
    transport.prepare(prepared, QDateTime::currentMSecsSinceEpoch());
    return QNetworkAccessManager::createRequest(op, prepared, outgoingData);
}
