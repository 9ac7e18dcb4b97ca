#ifndef CONFIG_SETTINGSREADER_H
#define CONFIG_SETTINGSREADER_H

#include "config/settings.h"

class AppConfig;

// Reads every setting of the configuration into plain values; the file is loaded first when
// it changed. Holds the configuration's lock for the whole read, so the values come from one
// version of the file.
class SettingsReader
{
public:
    static Settings read(AppConfig &config);

private:
    static QString siteName(AppConfig &config, const DatabaseSettings &database);
    static DatabaseSettings database(AppConfig &config, bool clientKeys);
    static ServerSettings server(AppConfig &config);
    static PullSettings pull(AppConfig &config);
    static QList<RemoteServerSettings> servers(AppConfig &config);
    static QList<PulledTableSettings> tables(AppConfig &config, const QString &serverKey);
    static int positive(AppConfig &config, const QString &path);
};

#endif // CONFIG_SETTINGSREADER_H
