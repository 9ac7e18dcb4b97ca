#ifndef SERVER_TLS_H
#define SERVER_TLS_H

#include <QSslConfiguration>
#include <QString>

#include "config/settings.h"

// The sync server's TLS: with both "tls_cert" and "tls_key" set (ServerSettings::tlsConfigured)
// it speaks TLS only.
class SyncServerTls
{
public:
    // The server side configuration from the two files; false with error when either does not
    // load (the error names the file, never its content).
    static bool configuration(
        const ServerSettings &settings, QSslConfiguration &configuration, QString &error);
};

#endif // SERVER_TLS_H
