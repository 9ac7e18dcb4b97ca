#ifndef SERVER_TLS_H
#define SERVER_TLS_H

#include <QSslConfiguration>
#include <QString>

// The sync server's TLS settings: with both "tls_cert" and "tls_key" set it speaks TLS only.
class SyncServerTls
{
public:
    static bool isConfigured();
    // The server side configuration from the two files; false with error when either does not
    // load (the error names the file, never its content).
    static bool configuration(QSslConfiguration &configuration, QString &error);
};

#endif // SERVER_TLS_H
