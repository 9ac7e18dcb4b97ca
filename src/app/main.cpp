#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>

#include "app/commandline.h"
#include "app/messagehandler.h"
#include "app/sitecheckcommand.h"
#include "app/stopsignalwatcher.h"
#include "app/verifycommand.h"
#include "client/manager.h"
#include "config/appconfig.h"
#include "config/settingssource.h"
#include "db/dbmanager.h"
#include "db/deletedkeyretention.h"
#include "ops/metrics.h"
#include "server/access.h"
#include "server/countermetrics.h"
#include "server/server.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>

// Every connection, database connection and thread costs descriptors; the soft limit that a
// service gets by default (often 1,024) is far below what the hard limit allows.
static void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        qWarning() << "Cannot raise the open file limit:" << strerror(errno);
}

// False, with one critical line, when the server cannot listen as configured: a site that is to
// serve does not start without its port (a site that only pulls says so in its configuration).
static bool startListening(SyncServer &server, quint16 port, const Settings &settings)
{
    QHostAddress address;
    if (!SyncServerAccess::listenAddress(settings.server, address)) {
        qCritical() << "Not listening: \"listen\" is not an IP address";
        return false;
    }
    if (!server.listen(address, port)) {
        qCritical() << "Cannot listen on port" << port << ":" << server.errorString();
        return false;
    }
    qInfo().noquote() << QStringLiteral("Serving sync requests on port %1 at %2")
                             .arg(port)
                             .arg(address == QHostAddress::Any ? QStringLiteral("all addresses")
                                                               : address.toString());
    SyncServerAccess::logSettings(settings);
    return true;
}

// The client-side connection, which lives until the process ends.
static DbManager *openClientDatabase(SettingsSource &source, const Settings &settings)
{
    DbManager *db = new DbManager(QString(), false, source.database());
    qInfo().noquote() << QStringLiteral("Database \"%1\" on %2 port %3 as user \"%4\"")
                             .arg(db->databaseName(),
                                 db->hostName().isEmpty() ? QStringLiteral("the local socket")
                                                          : db->hostName())
                             .arg(db->port())
                             .arg(db->userName());
    if (settings.hasModifiedSkew && settings.modifiedSkew >= 0)
        db->setModifiedSkew(settings.modifiedSkew);
    return db;
}

// The sync server on its port, its counts among the metrics; none for a site that only pulls.
// False when it cannot listen.
static bool startServer(std::unique_ptr<SyncServer> &server, QCoreApplication &app,
    SettingsSource &settings, const Settings &atStart, quint16 port, Metrics &metrics)
{
    if (atStart.pullOnly) {
        qInfo() << "Pulling only (pull_only): not listening for sync requests";
        return true;
    }
    server = std::make_unique<SyncServer>(&app, settings.server(), settings.database(), metrics);
    if (!startListening(*server, port, atStart))
        return false;
    SyncServer *counted = server.get();
    metrics.addRefresh(
        [counted, &metrics] { SyncServerCounterMetrics::publish(counted->counters(), metrics); });
    return true;
}

// The configuration file of the command line, loaded; false when it is there but does not load
// (its critical line says where it is wrong).
static bool loadConfiguration(AppConfig &config, const CommandLine &commandLine)
{
    if (!commandLine.configFileName().isEmpty()) {
        config.setConfigPath(commandLine.configDir());
        config.setConfigFileName(commandLine.configFileName());
    }
    return !QFileInfo::exists(config.getConfigFile()) || config.load();
}

int main(int argc, char *argv[])
{
    qInstallMessageHandler(myMessageOutput);
    raiseDescriptorLimit();

    // With TZ unset the C library re-reads /etc/localtime under a process-wide lock for every
    // local-time conversion, and every exported timestamp needs several: naming the file once
    // more than doubles the pages a busy server answers. A new system time zone is then seen
    // after a restart.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("RZ-Tolveki-Sync"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.2-") + QStringLiteral("08977bc"));

    CommandLine commandLine(app);
    commandLine.read();

    // Start-up: the configuration file first, then the listener. Every part gets the settings it
    // needs from here; those asked for while running follow the file's changes.
    AppConfig config;
    if (!loadConfiguration(config, commandLine))
        return 1;
    SettingsSource settings(config);
    const std::shared_ptr<const Settings> atStart = settings.current();
    if (commandLine.check())
        return SiteCheckCommand::run(*atStart, settings.database());
    if (commandLine.verify())
        return VerifyCommand::run(*atStart, settings.database(), commandLine.verifyServer(),
            commandLine.verifyTable(), commandLine.repair());
    if (!atStart->pullOnly && commandLine.port() == 0)
        commandLine.usageError();
    Metrics metrics;
    std::unique_ptr<SyncServer> server;
    if (!startServer(server, app, settings, *atStart, commandLine.port(), metrics))
        return 1;

    // Old deleted-key records go on a thread of their own.
    DeletedKeyRetention retention(&app, settings.database(), settings.retentionDays());
    retention.start();

    ClientManager clientManager(&app, openClientDatabase(settings, *atStart), *atStart, metrics);

    // A stop from outside: no new connections, answers in progress get a few seconds, then the
    // event loop ends.
    StopSignalWatcher stopSignals(&app);
    QObject::connect(&stopSignals, &StopSignalWatcher::stopRequested, &app,
        [&server](const QString &signalName) {
            qInfo().noquote() << "Stopping on" << signalName;
            if (server)
                server->stop();
            QCoreApplication::quit();
        });
    // The last start lines: whoever waits for them may stop the service from then on.
    clientManager.describeServers();

    // Locals go in reverse order: the signal watcher, the scheduler (its passes in flight are
    // dropped), the retention thread, the server (its connections are closed and their threads
    // waited for), the metrics, the settings and the configuration they are read from, the app.
    return app.exec();
}
