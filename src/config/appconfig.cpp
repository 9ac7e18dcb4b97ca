/*
 * Gives locked access to a settings tree that mirrors an XML file. The getters for parameters and
 * lists call load() first, which parses the file only when its modification time differs from the
 * remembered one, so edits to the file show up without a restart. Setters also load first, then
 * change the tree, raise the revision and write the file through save(). Methods call each other
 * with the mutex held, which works only because it is recursive.
 */
#include "config/appconfig.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

#include "builddefaults.h"
#include "config/datastore.h"

using namespace AppConfigUris_NS;

AppConfig::AppConfig()
    : store(std::make_unique<DataStore>())
    , configFileName(ConfigFile)
{ }

AppConfig::~AppConfig() = default;

void AppConfig::setConfigPath(QString path)
{
    QMutexLocker locker(&mutex);
    configPath = path;
    // Another file, even one with the same modification time, must be loaded on the next read.
    lastModified = QDateTime();
    failedModified = QDateTime();
}

void AppConfig::setConfigFileName(QString fileName)
{
    QMutexLocker locker(&mutex);
    configFileName = fileName;
    lastModified = QDateTime();
    failedModified = QDateTime();
}

// A path that was set is returned as it is, without being created or checked. The default
// directory below the home directory is created on first use.
QString AppConfig::getConfigPath()
{
    QMutexLocker locker(&mutex);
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
    QMutexLocker locker(&mutex);
    return QDir(getConfigPath()).filePath(configFileName);
}

// The remembered time decides whether to parse. A missing file has no time to compare, so it is
// tried again on each call.
bool AppConfig::load()
{
    QMutexLocker locker(&mutex);
    const QString file = getConfigFile();
    const QFileInfo before(file);
    if (before.exists() && before.lastModified() == lastModified)
        return true;
    // A version of the file that failed is told of once, not at every read: the tree keeps the
    // last one that loaded until the file changes again.
    if (before.exists() && failedModified.isValid() && before.lastModified() == failedModified)
        return false;
    const QtMsgType level = revisions == 0 ? QtCriticalMsg : QtWarningMsg;
    if (!store->loadFromXml(file, QString(), level)) {
        // An invalid time for a missing file keeps the check above from treating a file that
        // appears later as already failed.
        failedModified = before.exists() ? before.lastModified() : QDateTime();
        return false;
    }
    failedModified = QDateTime();
    lastModified = QFileInfo(file).lastModified();
    ++revisions;
    return true;
}

bool AppConfig::save()
{
    QMutexLocker locker(&mutex);
    const QString file = getConfigFile();
    // Writes only the subtree at ConfigURI. load() puts the file's top-level elements below
    // "data:", so that subtree returns to the same path.
    const bool saved = store->saveToXml(file, ConfigURI);
    const QFileInfo after(file);
    // Remembers the time of this write; otherwise the next read would take it for an outside
    // change and parse the file again.
    if (after.exists())
        lastModified = after.lastModified();
    return saved;
}

QString AppConfig::getParam(const QString &path)
{
    QMutexLocker locker(&mutex);
    load();
    return store->getString(path);
}

// Leaves value untouched when the parameter is missing or empty. Text that is not a whole number
// also returns false, but sets value to 0: "12" gives 12 and true, "12.5" gives 0 and false.
bool AppConfig::getParam(const QString &path, int &value)
{
    QMutexLocker locker(&mutex);
    const QString text = getParam(path);
    if (text.isEmpty())
        return false;
    bool ok = false;
    value = text.toInt(&ok, 10);
    return ok;
}

// Behaves like the int overload: empty text leaves value alone, unreadable text sets it to 0 and
// returns false.
bool AppConfig::getParam(const QString &path, double &value)
{
    QMutexLocker locker(&mutex);
    const QString text = getParam(path);
    if (text.isEmpty())
        return false;
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

QStringList AppConfig::getLists(const QString &path)
{
    QMutexLocker locker(&mutex);
    load();
    return store->getLists(path);
}

QStringList AppConfig::getParams(const QString &path)
{
    QMutexLocker locker(&mutex);
    load();
    return store->getParams(path);
}

QMap<QString, QString> AppConfig::getParamMap(const QString &path)
{
    QMutexLocker locker(&mutex);
    load();
    return store->getParamMap(path);
}

bool AppConfig::hasList(const QString &path)
{
    QMutexLocker locker(&mutex);
    load();
    const DS_Data *node = store->getData(path);
    return node && node->dataType() == DS_Data::ListType;
}

// Returns false when there is no file.
bool AppConfig::isReadableByOthers()
{
    QMutexLocker locker(&mutex);
    const QFileInfo info(getConfigFile());
    return info.exists() && (info.permissions() & QFileDevice::ReadOther);
}

bool AppConfig::setParam(const QString &path, const QString &value)
{
    QMutexLocker locker(&mutex);
    load();
    // An unchanged value costs neither a write nor a new revision. A missing parameter reads as
    // empty, so setting it to an empty string creates nothing.
    if (store->getString(path) == value)
        return true;
    store->setString(path, value);
    ++revisions;
    return save();
}

bool AppConfig::setParam(const QString &path, int value)
{
    return setParam(path, QString::number(value, 10));
}

// Keeps six significant digits: 1234567.0 is stored as "1.23457e+06".
bool AppConfig::setParam(const QString &path, double value)
{
    return setParam(path, QString::number(value, 'g', 6));
}

bool AppConfig::createDefaultConfig()
{
    QMutexLocker locker(&mutex);
    load();
    // Chosen at build time: the CMake cache variables RZ_DEFAULT_DB_*.
    store->setString(DBHost, QStringLiteral(RZ_DEFAULT_DB_HOST));
    store->setString(DBName, QStringLiteral(RZ_DEFAULT_DB_NAME));
    store->setString(DBUser, QStringLiteral(RZ_DEFAULT_DB_USER));
    store->setString(DBPassword, QStringLiteral(RZ_DEFAULT_DB_PASSWORD));
    ++revisions;
    return save();
}

bool AppConfig::deleteElement(const QString &path)
{
    QMutexLocker locker(&mutex);
    load();
    store->deleteData(path);
    // Grows even when nothing stood at path.
    ++revisions;
    return save();
}
