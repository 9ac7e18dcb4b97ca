#ifndef LOOPBACKSERVER_H
#define LOOPBACKSERVER_H

#include <QString>
#include <QStringList>

#include <memory>

#include "siteconfig.h"

class SyncServer;

// A sync server in the test process, on a free loopback port, reading a fresh configuration file
// in dir: database name, these "server" parameters, the tables it serves, then extraXml.
class LoopbackServer
{
public:
    static std::unique_ptr<SyncServer> start(const QString &dir, const QString &name,
        const SiteConfig::Params &limits, const QStringList &tables,
        const QString &extraXml = QString());
};

#endif // LOOPBACKSERVER_H
