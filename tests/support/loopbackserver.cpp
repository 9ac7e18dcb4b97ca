/*
 * Writes a configuration file, points the process-wide TestConfig at it and builds a listening
 * server on the TestConfig sources. The file has to be in place and selected before the server is
 * constructed.
 */
#include "loopbackserver.h"

#include <QFileInfo>
#include <QHostAddress>

#include "config/appconfig.h"
#include "server/server.h"
#include "testconfig.h"
#include "testdatabase.h"

std::unique_ptr<SyncServer> LoopbackServer::start(const QString &dir, const QString &name,
    const SiteConfig::Params &limits, const QStringList &tables, const QString &extraXml)
{
    const QString config = SiteConfig::writeFresh(dir, name,
        QStringLiteral("<DataSet name=\"server\">%1</DataSet>\n").arg(SiteConfig::params(limits))
            + TestDatabase::servedXml(tables) + extraXml);
    // config() is one object for the whole process, so a later start() points it at another file.
    TestConfig::config().setConfigPath(dir);
    TestConfig::config().setConfigFileName(QFileInfo(config).fileName());
    auto server = std::make_unique<SyncServer>(
        nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    // Port 0 lets the system pick a free port, which the caller reads from the returned server;
    // null means that listening failed.
    if (!server->listen(QHostAddress::LocalHost, 0))
        return nullptr;
    return server;
}
