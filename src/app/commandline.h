#ifndef APP_COMMANDLINE_H
#define APP_COMMANDLINE_H

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

class QCoreApplication;

// The service's command line. Parse errors, --help and --version print their text and exit as
// QCommandLineParser does; a usage error exits with status 2 after the help text.
class CommandLine
{
public:
    static constexpr int UsageError = 2;

    explicit CommandLine(QCoreApplication &app);

    // Exits on an invalid port or a -c file that does not exist. Without -c, configDir and
    // configFileName stay empty; without -p, port() is 0.
    void read();
    quint16 port() const { return listenPort; }
    // --check: look at the configuration's database and tables, then exit.
    bool check() const { return checkOnly; }
    // verify SERVER TABLE [--repair]: compare a pulled table with the server's, then exit.
    bool verify() const { return verifying; }
    QString verifyServer() const { return server; }
    QString verifyTable() const { return table; }
    bool repair() const { return repairing; }
    QString configDir() const { return directory; }
    QString configFileName() const { return fileName; }
    // Prints the help text and exits with UsageError.
    [[noreturn]] void usageError();

private:
    QCoreApplication &app;
    QCommandLineParser parser;
    QCommandLineOption portOption;
    QCommandLineOption confOption;
    QCommandLineOption checkOption;
    QCommandLineOption repairOption;
    quint16 listenPort = 0;
    bool checkOnly = false;
    bool verifying = false;
    bool repairing = false;
    QString server;
    QString table;
    QString directory;
    QString fileName;
};

#endif // APP_COMMANDLINE_H
