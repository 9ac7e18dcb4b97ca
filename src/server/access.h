#ifndef SERVER_ACCESS_H
#define SERVER_ACCESS_H

#include <QHostAddress>

#include "config/settings.h"

// Start-up view of who may reach the sync server: where it listens, and the log lines that
// tell the operator what is open.
class SyncServerAccess
{
public:
    // The "listen" address; any address when it is absent or empty. False when the text is not
    // an IP address.
    static bool listenAddress(const ServerSettings &settings, QHostAddress &address);
    // One line each: no served list, no peers, a file that others can read holding secrets.
    static void logSettings(const Settings &settings);

private:
    static void logTls(const ServerSettings &settings);
    static bool holdsSecrets(const Settings &settings);
};

#endif // SERVER_ACCESS_H
