/*
 * Holds one configuration, one settings source and one metrics object per process as
 * function-local statics, created at first use. The remaining methods fetch their sources from
 * source(), so they all go back to the same config().
 */
#include "testconfig.h"

#include "config/appconfig.h"
#include "config/settingssource.h"
#include "ops/metrics.h"

AppConfig &TestConfig::config()
{
    static AppConfig config;
    return config;
}

SettingsSource &TestConfig::source()
{
    // Calling config() here completes it first, so it is also destroyed after the source that
    // refers to it.
    static SettingsSource source(config());
    return source;
}

std::shared_ptr<const Settings> TestConfig::settings()
{
    return source().current();
}

DatabaseSettingsSource TestConfig::database()
{
    return source().database();
}

DatabaseSettingsSource TestConfig::clientDatabase()
{
    return source().clientDatabase();
}

ServerSettingsSource TestConfig::server()
{
    return source().server();
}

RetentionDaysSource TestConfig::retentionDays()
{
    return source().retentionDays();
}

Metrics &TestConfig::metrics()
{
    static Metrics metrics;
    return metrics;
}
