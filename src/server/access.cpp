#include "server/access.h"

#include <QDebug>

#include "config/appconfig.h"
#include "server/tls.h"

using namespace AppConfigUris_NS;

bool SyncServerAccess::listenAddress(QHostAddress &address)
{
    const QString text = AppConfig::getInstance()->getParam(Listen).trimmed();
    if (text.isEmpty()) {
        address = QHostAddress::Any;
        return true;
    }
    return address.setAddress(text);
}

void SyncServerAccess::logSettings()
{
    AppConfig *config = AppConfig::getInstance();
    if (!config->hasList(SERVED))
        qWarning() << "No \"served\" list in the configuration: serving only tables that already "
                      "carry both sync triggers, and creating no triggers";
    if (config->getLists(PEERS).isEmpty())
        qInfo() << "No \"peers\" in the configuration: accepting unsigned requests";
    const bool cert = !config->getParam(TlsCert).isEmpty();
    const bool key = !config->getParam(TlsKey).isEmpty();
    if (cert != key)
        qWarning() << "Only one of \"tls_cert\" and \"tls_key\" is set: serving without TLS";
    if (cert && key)
        logTls();
    if (config->isReadableByOthers() && holdsSecrets())
        qWarning() << "The configuration file holds secrets and other users can read it:"
                   << config->getConfigFile();
}

void SyncServerAccess::logTls()
{
    QSslConfiguration tls;
    QString problem;
    if (SyncServerTls::configuration(tls, problem))
        qInfo() << "Serving TLS only";
    else
        qCritical() << "TLS not available, every connection will be closed:" << problem;
}

bool SyncServerAccess::holdsSecrets()
{
    AppConfig *config = AppConfig::getInstance();
    if (!config->getParam(DBPassword).isEmpty() || !config->getParam(ClientDBPassword).isEmpty())
        return true;
    const QStringList peers = config->getLists(PEERS);
    for (const QString &peer : peers) {
        if (!config->getParam(PEER.arg(peer) + QLatin1Char('/') + PEER_SECRET).isEmpty())
            return true;
    }
    const QStringList servers = config->getLists(SERVERS);
    for (const QString &server : servers) {
        if (!config->getParamMap(SERVER.arg(server)).value(SERVER_SECRET).isEmpty())
            return true;
    }
    return false;
}
