#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

quint16 CommandLine::read(QCoreApplication &app, QString &configDir, QString &configFileName)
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
