/*
 * Decides how requests to one server travel: the constructor fixes the signer and the TLS
 * configuration, and prepare applies them to each request. A request needs its URL before prepare,
 * because the signature is made for that URL.
 */
#include "client/transport.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QSslCertificate>

ClientTransport::ClientTransport(
    const QString &peer, const QString &secret, bool tls, const QString &caFile)
    : signer(peer, secret)
    , tls(tls)
{
    if (!secret.isEmpty() && peer.isEmpty())
        qWarning() << "A server entry has a \"secret\" but no \"peer\" name: its requests "
                      "will be refused";
    if (!tls)
        return;
    // Only a TLS transport loads the TLS library.
    ssl = QSslConfiguration::defaultConfiguration();
    // Without a CA file the default configuration copied above stays as it is, so the platform's
    // own authorities go on vouching for the server.
    if (caFile.isEmpty())
        return;
    const QList<QSslCertificate> authorities = QSslCertificate::fromPath(caFile);
    if (authorities.isEmpty())
        qWarning() << "No CA certificate read from" << caFile << "- TLS passes will fail";
    // Only the configured authority vouches for the server, not the system's list.
    ssl.setCaCertificates(authorities);
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

QString ClientTransport::scheme() const
{
    return tls ? QStringLiteral("https") : QStringLiteral("http");
}

void ClientTransport::prepare(QNetworkRequest &request, qint64 nowMs) const
{
    if (tls)
        request.setSslConfiguration(ssl);
    if (signer.isActive())
        signer.sign(request, nowMs);
}
