/*
 * Turns the listen setting into an address and reports at start-up how open the configuration
 * leaves the server. The reports only write to the log: they change no setting and stop nothing,
 * so a configuration that draws a warning still goes on to be used.
 */
#include "server/access.h"

#include <QDebug>

#include "server/tls.h"

bool SyncServerAccess::listenAddress(const ServerSettings &settings, QHostAddress &address)
{
    if (settings.listen.isEmpty()) {
        // Any covers IPv4 and IPv6 alike, which is why peers can show up as mapped IPv4 addresses.
        address = QHostAddress::Any;
        return true;
    }
    return address.setAddress(settings.listen);
}

void SyncServerAccess::logSettings(const Settings &settings)
{
    const ServerSettings &server = settings.server;
    if (!server.servedListed)
        qWarning() << "No \"served\" list in the configuration: serving only tables that already "
                      "carry both sync triggers, and creating no triggers";
    // A missing list and an empty one are opposites: missing accepts unsigned requests, empty
    // refuses everyone.
    if (!server.peersListed)
        qInfo() << "No \"peers\" in the configuration: accepting unsigned requests";
    else if (server.peers.isEmpty())
        qWarning() << "The \"peers\" list is empty: no peer may pull, every request is refused";
    const bool cert = !server.tlsCert.isEmpty();
    const bool key = !server.tlsKey.isEmpty();
    if (cert != key)
        qWarning() << "Only one of \"tls_cert\" and \"tls_key\" is set: serving without TLS";
    // Runs only with both files named; half a pair has had its own warning above.
    if (cert && key)
        logTls(server);
    if (settings.readableByOthers && holdsSecrets(settings))
        qWarning() << "The configuration file holds secrets and other users can read it:"
                   << settings.file;
}

// Builds the TLS configuration just to learn whether it works; the result is dropped on return.
void SyncServerAccess::logTls(const ServerSettings &settings)
{
    QSslConfiguration tls;
    QString problem;
    if (SyncServerTls::configuration(settings, tls, problem))
        qInfo() << "Serving TLS only";
    else
        qCritical() << "TLS not available, every connection will be closed:" << problem;
}

// One non-empty password or secret anywhere is enough: either database, a peer, or a remote
// server.
bool SyncServerAccess::holdsSecrets(const Settings &settings)
{
    if (!settings.database.password.isEmpty() || !settings.clientDatabase.password.isEmpty())
        return true;
    for (const PeerSettings &peer : settings.server.peers) {
        if (!peer.secret.isEmpty())
            return true;
    }
    for (const RemoteServerSettings &server : settings.servers) {
        if (!server.secret.isEmpty())
            return true;
    }
    return false;
}
