/*
 * Loads a PEM certificate chain and its private key into a server-side TLS configuration. The
 * caller's configuration is assigned only after both have loaded, so a failure leaves it as it was
 * and sets error.
 */
#include "server/tls.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

bool SyncServerTls::configuration(
    const ServerSettings &settings, QSslConfiguration &configuration, QString &error)
{
    const QString certFile = settings.tlsCert;
    const QString keyFile = settings.tlsKey;
    // The first certificate is the server's own, any further ones its chain.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certFile);
    if (chain.isEmpty()) {
        error = QStringLiteral("no certificate in %1").arg(certFile);
        return false;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(keyFile, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    // QSslKey must be told the algorithm beforehand, so RSA is tried first and EC only when that
    // yields a null key.
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        error = QStringLiteral("no RSA or EC private key in %1").arg(keyFile);
        return false;
    }
    configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return true;
}
