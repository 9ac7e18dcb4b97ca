#ifndef SELFSIGNEDCERT_H
#define SELFSIGNEDCERT_H

#include <QString>
#include <QTemporaryDir>

// A throwaway self-signed certificate for 127.0.0.1 and its key, made by the openssl command in
// a folder of their own, for a TLS sync server in the test process. Its peers connect without
// verifying it.
class SelfSignedCert
{
public:
    // False with error when openssl fails.
    bool create(QString *error);
    QString certFile() const { return dir.filePath(QStringLiteral("site.pem")); }
    QString keyFile() const { return dir.filePath(QStringLiteral("site.key")); }
    // The "tls_cert" and "tls_key" parameters of a configuration.
    QString configXml() const;

private:
    QTemporaryDir dir;
};

#endif // SELFSIGNEDCERT_H
