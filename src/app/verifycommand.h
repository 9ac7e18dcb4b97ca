#ifndef APP_VERIFYCOMMAND_H
#define APP_VERIFYCOMMAND_H

#include <QString>

#include "config/settings.h"

// verify SERVER TABLE [--repair]: compares the local table with the configured server's, prints
// the summary on standard output and exits, as a monitoring check can use it.
class VerifyCommand
{
public:
    static const int Equal = 0;
    static const int Different = 1;
    static const int Failed = 2;

    // server: the id of a configured server; table: a table pulled from it, by the server's name
    // of it or by the local one.
    static int run(const Settings &settings, const DatabaseSettingsSource &database,
        const QString &server, const QString &table, bool repair);

private:
    static int fail(const QString &error);
};

#endif // APP_VERIFYCOMMAND_H
