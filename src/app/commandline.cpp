/*
 * Declares the options in the constructor and turns the process arguments into plain fields in
 * read(). The accessors return defaults until read() has run, so it has to come first. Bad
 * combinations end in usageError(), which does not return, so the code after each check can rely
 * on it having passed.
 */
#include "app/commandline.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

CommandLine::CommandLine(QCoreApplication &app)
    : app(app)
    , portOption(QStringList() << QStringLiteral("p") << QStringLiteral("port"),
          QCoreApplication::translate("main",
              "The port that the sever listens to; required unless the configuration says the "
              "site only pulls (pull_only)"),
          QStringLiteral("port"))
    , confOption(QStringList() << QStringLiteral("c") << QStringLiteral("conf"),
          QCoreApplication::translate("main",
              "Optional location to the config file. Default is ~/.Tolvek/ClientServerConfig.xml"),
          QStringLiteral("conf"))
    , checkOption(QStringLiteral("check"),
          QCoreApplication::translate("main",
              "Check the configuration, the database and every served and pulled table, print "
              "one line per finding and exit: 0 when all is well, 1 otherwise"))
    , repairOption(QStringLiteral("repair"),
          QCoreApplication::translate(
              "main", "With verify: make the local table equal to the server's where they differ"))
{
    parser.setApplicationDescription(
        QStringLiteral("RZ Client Server synchronization application for synchronization of "
                       "data in database used for Tolveki"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(portOption);
    parser.addOption(confOption);
    parser.addOption(checkOption);
    parser.addOption(repairOption);
    parser.addPositionalArgument(QStringLiteral("verify"),
        QCoreApplication::translate("main",
            "verify SERVER TABLE: compare the local table with the configured server's by key "
            "ranges, print a summary and exit: 0 when equal, 1 when they differ, 2 on failure"),
        QStringLiteral("[verify SERVER TABLE]"));
}

void CommandLine::read()
{
    parser.process(app);
    checkOnly = parser.isSet(checkOption);
    repairing = parser.isSet(repairOption);
    const QStringList arguments = parser.positionalArguments();
    if (!arguments.isEmpty() && arguments.first() == QLatin1String("verify")) {
        // The three arguments include the word verify itself. A verify run and --check each end
        // the process with their own result, so they exclude each other.
        if (arguments.size() != 3 || checkOnly)
            usageError();
        verifying = true;
        server = arguments.at(1);
        table = arguments.at(2);
    } else if (repairing) {
        // Repairing has a meaning only for the table that verify names.
        usageError();
    }

    const QString portText = parser.value(portOption);
    if (parser.isSet(portOption)) {
        // toUShort() gives 0 for text that is no number and for values above 65535, so "abc",
        // 70000 and 0 are all refused. Leaving the option out skips this check, and main() decides
        // whether a port is needed.
        listenPort = portText.toUShort(nullptr, 10);
        if (listenPort == 0)
            usageError();
    }

    const QString confText = parser.value(confOption);
    if (!confText.isEmpty()) {
        const QFileInfo confInfo(confText);
        if (!confInfo.exists()) {
            qWarning() << QStringLiteral("Missing config file: ") + confText;
            usageError();
        }
        // The path is split because main() hands directory and name to the configuration
        // separately. Started in /srv, "conf/site.xml" becomes "/srv/conf" and "site.xml".
        directory = confInfo.absolutePath();
        fileName = confInfo.fileName();
    }
}

void CommandLine::usageError()
{
    parser.showHelp(UsageError);
}
