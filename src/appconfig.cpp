// Placeholder until the configuration store lands; keeps the build linking.
#include "appconfig.h"

// Keeps one process-wide settings object that holds a path and a file name in memory, with no disk
// access. The lookups and the load, save and change calls report failure or return something
// empty, so callers run on their own defaults.
AppConfig *AppConfig::m_instance = nullptr;

AppConfig::AppConfig()
    : configFileName(AppConfigUris_NS::ConfigFile)
{ }

AppConfig *AppConfig::getInstance()
{
    // Built on the first call and kept from then on. The check takes no lock, so that first call
    // must finish before other threads join in.
    if (!m_instance)
        m_instance = new AppConfig;
    return m_instance;
}

void AppConfig::setConfigPath(QString path)
{
    configPath = path;
}
void AppConfig::setConfigFileName(QString fileName)
{
    configFileName = fileName;
}
QString AppConfig::getConfigPath()
{
    return configPath;
}
QString AppConfig::getConfigFile()
{
    return configFileName;
}
bool AppConfig::load()
{
    return false;
}
bool AppConfig::save()
{
    return false;
}
QString AppConfig::getParam(const QString &)
{
    return QString();
}
// On false the reference is left untouched, so the caller's variable needs a value beforehand.
bool AppConfig::getParam(const QString &, int &)
{
    return false;
}
bool AppConfig::getParam(const QString &, double &)
{
    return false;
}
QStringList AppConfig::getLists(const QString &)
{
    return {};
}
QStringList AppConfig::getParams(const QString &)
{
    return {};
}
QMap<QString, QString> AppConfig::getParamMap(const QString &)
{
    return {};
}
bool AppConfig::setParam(const QString &, const QString &)
{
    return false;
}
bool AppConfig::setParam(const QString &, int)
{
    return false;
}
bool AppConfig::setParam(const QString &, double)
{
    return false;
}
bool AppConfig::createDefaultConfig()
{
    return false;
}
bool AppConfig::deleteElement(const QString &)
{
    return false;
}
