/*
 * Keeps one snapshot of the settings and replaces it when the configuration's revision moves; the
 * handed-out functions go through current() at each call.
 */
#include "config/settingssource.h"

#include "config/appconfig.h"
#include "config/settingsreader.h"

SettingsSource::SettingsSource(AppConfig &config)
    : config(config)
{ }

std::shared_ptr<const Settings> SettingsSource::current()
{
    std::lock_guard<std::mutex> lock(mutex);
    const AppConfig::Lock configLock(config);
    config.load();
    // The read flag forces the first read even if the revision is 0.
    if (!read || config.revision() != revision) {
        // A new object is made, so holders of the old snapshot keep its values.
        snapshot = std::make_shared<const Settings>(SettingsReader::read(config));
        revision = config.revision();
        read = true;
    }
    return snapshot;
}

DatabaseSettingsSource SettingsSource::database()
{
    return [this] { return current()->database; };
}

DatabaseSettingsSource SettingsSource::clientDatabase()
{
    return [this] { return current()->clientDatabase; };
}

ServerSettingsSource SettingsSource::server()
{
    return [this] { return current()->server; };
}

RetentionDaysSource SettingsSource::retentionDays()
{
    return [this] { return current()->deletedKeysRetention; };
}
