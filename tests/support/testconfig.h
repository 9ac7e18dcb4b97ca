#ifndef TESTCONFIG_H
#define TESTCONFIG_H

#include <memory>

#include "config/settings.h"

class AppConfig;
class Metrics;
class SettingsSource;

// The configuration and metrics that a test process hands to the objects it tests, as the
// program's main hands its own: a test points config() at its file, and the objects follow the
// file's changes through the sources below.
class TestConfig
{
public:
    static AppConfig &config();
    static SettingsSource &source();
    static std::shared_ptr<const Settings> settings();
    static DatabaseSettingsSource database();
    static DatabaseSettingsSource clientDatabase();
    static ServerSettingsSource server();
    static RetentionDaysSource retentionDays();
    static Metrics &metrics();
};

#endif // TESTCONFIG_H
