#include "config/appconfig.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QStandardPaths>

#include "builddefaults.h"
#include "config/datastore.h"

using namespace AppConfigUris_NS;

AppConfig *AppConfig::m_instance = nullptr;

// Guards the AppConfig object and the whole DataStore below it. Recursive, because operations
// call load() and save() while holding it.
static QRecursiveMutex &configMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

AppConfig::AppConfig()
    : configFileName(ConfigFile)
{ }

AppConfig *AppConfig::getInstance()
{
    QMutexLocker locker(&configMutex());
    if (!m_instance)
        m_instance = new AppConfig;
    return m_instance;
}

void AppConfig::setConfigPath(QString path)
{
    QMutexLocker locker(&configMutex());
    configPath = path;
    // Another file, even one with the same modification time, must be loaded on the next read.
    lastModified = QDateTime();
}

void AppConfig::setConfigFileName(QString fileName)
{
    QMutexLocker locker(&configMutex());
    configFileName = fileName;
    lastModified = QDateTime();
}

QString AppConfig::getConfigPath()
{
    QMutexLocker locker(&configMutex());
    if (!configPath.isEmpty())
        return configPath;
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QString path = QDir::cleanPath(home + QDir::separator() + QStringLiteral(".Tolvek"));
    QDir dir(path);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));
    return dir.absolutePath();
}

QString AppConfig::getConfigFile()
{
    QMutexLocker locker(&configMutex());
    return QDir(getConfigPath()).filePath(configFileName);
}

bool AppConfig::load()
{
    QMutexLocker locker(&configMutex());
    const QString file = getConfigFile();
    const QFileInfo before(file);
    if (before.exists() && before.lastModified() == lastModified)
        return true;
    if (!DataStore::getInstance()->loadFromXml(file, QString()))
        return false;
    lastModified = QFileInfo(file).lastModified();
    return true;
}

bool AppConfig::save()
{
    QMutexLocker locker(&configMutex());
    const QString file = getConfigFile();
    const bool saved = DataStore::getInstance()->saveToXml(file, ConfigURI);
    const QFileInfo after(file);
    if (after.exists())
        lastModified = after.lastModified();
    return saved;
}

QString AppConfig::getParam(const QString &path)
{
    QMutexLocker locker(&configMutex());
    load();
    return DataStore::getInstance()->getString(path);
}

bool AppConfig::getParam(const QString &path, int &value)
{
    QMutexLocker locker(&configMutex());
    const QString text = getParam(path);
    if (text.isEmpty())
        return false;
    bool ok = false;
    value = text.toInt(&ok, 10);
    return ok;
}

bool AppConfig::getParam(const QString &path, double &value)
{
    QMutexLocker locker(&configMutex());
    const QString text = getParam(path);
    if (text.isEmpty())
        return false;
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

QStringList AppConfig::getLists(const QString &path)
{
    QMutexLocker locker(&configMutex());
    load();
    return DataStore::getInstance()->getLists(path);
}

QStringList AppConfig::getParams(const QString &path)
{
    QMutexLocker locker(&configMutex());
    load();
    return DataStore::getInstance()->getParams(path);
}

QMap<QString, QString> AppConfig::getParamMap(const QString &path)
{
    QMutexLocker locker(&configMutex());
    load();
    return DataStore::getInstance()->getParamMap(path);
}

bool AppConfig::hasList(const QString &path)
{
    QMutexLocker locker(&configMutex());
    load();
    const DS_Data *node = DataStore::getInstance()->getData(path);
    return node && node->dataType() == DS_Data::ListType;
}

bool AppConfig::isReadableByOthers()
{
    QMutexLocker locker(&configMutex());
    const QFileInfo info(getConfigFile());
    return info.exists() && (info.permissions() & QFileDevice::ReadOther);
}

bool AppConfig::setParam(const QString &path, const QString &value)
{
    QMutexLocker locker(&configMutex());
    load();
    DataStore *store = DataStore::getInstance();
    if (store->getString(path) == value)
        return true;
    store->setString(path, value);
    return save();
}

bool AppConfig::setParam(const QString &path, int value)
{
    return setParam(path, QString::number(value, 10));
}

bool AppConfig::setParam(const QString &path, double value)
{
    return setParam(path, QString::number(value, 'g', 6));
}

bool AppConfig::createDefaultConfig()
{
    QMutexLocker locker(&configMutex());
    load();
    DataStore *store = DataStore::getInstance();
    // Chosen at build time: the CMake cache variables RZ_DEFAULT_DB_*.
    store->setString(DBHost, QStringLiteral(RZ_DEFAULT_DB_HOST));
    store->setString(DBName, QStringLiteral(RZ_DEFAULT_DB_NAME));
    store->setString(DBUser, QStringLiteral(RZ_DEFAULT_DB_USER));
    store->setString(DBPassword, QStringLiteral(RZ_DEFAULT_DB_PASSWORD));
    return save();
}

bool AppConfig::deleteElement(const QString &path)
{
    QMutexLocker locker(&configMutex());
    load();
    DataStore::getInstance()->deleteData(path);
    return save();
}
