#ifndef CONFIG_SETTINGSSOURCE_H
#define CONFIG_SETTINGSSOURCE_H

#include <QtGlobal>

#include <memory>
#include <mutex>

#include "config/settings.h"

class AppConfig;

// The settings of a configuration file as it stands now: read again, in one go, the first time
// they are asked for after the file changed. Any thread. The functions it hands out stay bound
// to it, so it must outlive every object that holds one.
class SettingsSource
{
public:
    explicit SettingsSource(AppConfig &config);

    std::shared_ptr<const Settings> current();

    // The current values of one part, for the objects that need only that part.
    DatabaseSettingsSource database();
    DatabaseSettingsSource clientDatabase();
    ServerSettingsSource server();
    RetentionDaysSource retentionDays();

private:
    Q_DISABLE_COPY(SettingsSource)

    AppConfig &config;
    std::mutex mutex; // a standard lock, whose hand-overs the thread sanitizer sees
    bool read = false;
    quint64 revision = 0; // of the configuration when snapshot was read
    std::shared_ptr<const Settings> snapshot;
};

#endif // CONFIG_SETTINGSSOURCE_H
