#ifndef APP_SITECHECKCOMMAND_H
#define APP_SITECHECKCOMMAND_H

#include "config/settings.h"

// --check: the configuration's database, sync schema, served and pulled tables looked at
// without serving or pulling, one line per finding on standard output.
class SiteCheckCommand
{
public:
    // 0 when all is well, 1 otherwise.
    static int run(const Settings &settings, const DatabaseSettingsSource &database);

private:
    static void print(bool ok, const QString &subject, const QString &text);
};

#endif // APP_SITECHECKCOMMAND_H
