#ifndef APP_COMMANDLINE_H
#define APP_COMMANDLINE_H

#include <QString>

class QCoreApplication;

// The service's command line.
class CommandLine
{
public:
    // The port and the configuration file given; prints the help text and exits, as parse
    // errors and --help do, when the port is missing or invalid or the file is missing.
    // configDir and configFileName stay unchanged without -c.
    static quint16 read(QCoreApplication &app, QString &configDir, QString &configFileName);
};

#endif // APP_COMMANDLINE_H
