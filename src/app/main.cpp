#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>

#include "app/messagehandler.h"
#include "app/stopsignalwatcher.h"
#include "client/manager.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/deletedkeyretention.h"
#include "ops/metrics.h"
#include "server/access.h"
#include "server/server.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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

// The port and the configuration file given on the command line; prints the help text and
// exits, as parse errors and --help do, when the port is missing or invalid or the file is
// missing.
static quint16 readCommandLine(QCoreApplication &app, QString &configDir, QString &configFileName)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("RZ Client Server synchronization application for synchronization of "
                       "data in database used for Tolveki"));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption portOption(QStringList() << QStringLiteral("p") << QStringLiteral("port"),
        QCoreApplication::translate("main", "The port that the sever listens to"),
        QStringLiteral("port"));
    parser.addOption(portOption);
    QCommandLineOption confOption(QStringList() << QStringLiteral("c") << QStringLiteral("conf"),
        QCoreApplication::translate("main",
            "Optional location to the config file. Default is ~/.Tolvek/ClientServerConfig.xml"),
        QStringLiteral("conf"));
    parser.addOption(confOption);
    parser.process(app);

    const QString portText = parser.value(portOption);
    if (portText.isEmpty())
        parser.showHelp(0);
    const quint16 port = portText.toUShort(nullptr, 10);
    if (port == 0)
        parser.showHelp(0);

    const QString confText = parser.value(confOption);
    if (!confText.isEmpty()) {
        const QFileInfo confInfo(confText);
        if (!confInfo.exists()) {
            qWarning() << QStringLiteral("Missing config file: ") + confText;
            parser.showHelp(0);
        }
        configDir = confInfo.absolutePath();
        configFileName = confInfo.fileName();
    }
    return port;
}

// A port that cannot be bound leaves the client side running on its own.
static void startListening(SyncServer &server, quint16 port)
{
    QHostAddress address;
    if (!SyncServerAccess::listenAddress(address)) {
        qCritical() << "Not listening: \"listen\" is not an IP address";
    } else if (server.listen(address, port)) {
        qInfo().noquote() << QStringLiteral("Serving sync requests on port %1 at %2")
                                 .arg(port)
                                 .arg(address == QHostAddress::Any ? QStringLiteral("all addresses")
                                                                   : address.toString());
        SyncServerAccess::logSettings();
    } else {
        qCritical() << "Cannot listen on port" << port << ":" << server.errorString()
                    << "- pulling only";
    }
}

// The client-side connection, which lives until the process ends.
static DbManager *openClientDatabase()
{
    DbManager *db = new DbManager(QString(), false);
    qInfo().noquote() << QStringLiteral("Database \"%1\" on %2 port %3 as user \"%4\"")
                             .arg(db->databaseName(),
                                 db->hostName().isEmpty() ? QStringLiteral("the local socket")
                                                          : db->hostName())
                             .arg(db->port())
                             .arg(db->userName());
    int skew = 0;
    if (AppConfig::getInstance()->getParam(AppConfigUris_NS::ModifiedSkew, skew) && skew >= 0)
        db->setModifiedSkew(skew);
    return db;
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

    QString configDir;
    QString configFileName;
    const quint16 port = readCommandLine(app, configDir, configFileName);

    // Server start-up: the configuration file first, then the listener.
    if (!configFileName.isEmpty()) {
        AppConfig::getInstance()->setConfigPath(configDir);
        AppConfig::getInstance()->setConfigFileName(configFileName);
    }
    SyncServer server(&app);
    startListening(server, port);
    Metrics::instance()->addRefresh(
        [&server] { Metrics::instance()->takeServerCounters(server.counters()); });

    // Old deleted-key records go on a thread of their own.
    DeletedKeyRetention retention(&app);
    retention.start();

    ClientManager clientManager(&app, openClientDatabase());
    clientManager.describeServers();

    // A stop from outside: no new connections, answers in progress get a few seconds, then the
    // event loop ends.
    StopSignalWatcher stopSignals(&app);
    QObject::connect(&stopSignals, &StopSignalWatcher::stopRequested, &app,
        [&server](const QString &signalName) {
            qInfo().noquote() << "Stopping on" << signalName;
            server.stop();
            QCoreApplication::quit();
        });

    // Locals go in reverse order: the signal watcher, the scheduler (its passes in flight are
    // dropped), the retention thread, the server (its connections are closed and their threads
    // waited for), the app.
    return app.exec();
}
