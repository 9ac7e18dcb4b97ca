/*
 * Runs the openssl command to write a key and a certificate into the temporary folder, then names
 * both files as configuration parameters. create() has to succeed before configXml() is of use,
 * since the paths exist only as names until then.
 */
#include "selfsignedcert.h"

#include <QProcess>

#include "siteconfig.h"

// error must not be null: both failure paths write to it without a check.
bool SelfSignedCert::create(QString *error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no folder for the certificate");
        return false;
    }
    QProcess openssl;
    // With -nodes the key is stored unencrypted, so loading it needs no passphrase.
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
            keyFile(), QStringLiteral("-out"), certFile(), QStringLiteral("-days"),
            QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    // The wait also fails when openssl cannot be started; errorString() then tells why, while
    // standard error holds the complaints of a run that ended badly.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: ") + openssl.errorString() + QLatin1Char(' ')
            + QString::fromLocal8Bit(openssl.readAllStandardError());
        return false;
    }
    return true;
}

QString SelfSignedCert::configXml() const
{
    return SiteConfig::params(
        {{QStringLiteral("tls_cert"), certFile()}, {QStringLiteral("tls_key"), keyFile()}});
}
