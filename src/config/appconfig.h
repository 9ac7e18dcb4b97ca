#ifndef CONFIG_APPCONFIG_H
#define CONFIG_APPCONFIG_H

#include <QDateTime>
#include <QMap>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include "config/keys.h"

#include <atomic>
#include <memory>

class DataStore;

// The service's configuration: the XML file, reloaded into a DataStore of its own whenever its
// modification time changes, and saved after every change. Every public operation holds the
// object's recursive lock, so connection threads and the main thread may call it at once.
class AppConfig
{
public:
    AppConfig();
    ~AppConfig();

    // Holds the configuration's lock while it lives, so that several reads see one version of
    // the file.
    class Lock
    {
    public:
        explicit Lock(AppConfig &config)
            : locker(&config.mutex)
        { }

    private:
        QMutexLocker locker;
    };

    void setConfigPath(QString path);
    void setConfigFileName(QString fileName);
    QString getConfigPath();
    QString getConfigFile();

    // Reads the file when it changed since the last load. A file that does not parse leaves the
    // tree as it was and is told of once per version: as a critical line while nothing has been
    // loaded, as a warning afterwards.
    bool load();
    bool save();
    // Grows each time the tree changes: the file read anew, or a value set or deleted.
    quint64 revision() const { return revisions; }

    QString getParam(const QString &path);
    bool getParam(const QString &path, int &value);
    bool getParam(const QString &path, double &value);
    QStringList getLists(const QString &path);
    QStringList getParams(const QString &path);
    QMap<QString, QString> getParamMap(const QString &path);
    // True when a DataSet stands at path, also an empty one.
    bool hasList(const QString &path);
    // True when users other than the file's owner and group may read the configuration file.
    bool isReadableByOthers();

    bool setParam(const QString &path, const QString &value);
    bool setParam(const QString &path, int value);
    bool setParam(const QString &path, double value);

    bool createDefaultConfig();
    bool deleteElement(const QString &path);

private:
    Q_DISABLE_COPY(AppConfig)

    // Recursive, because operations call load() and save() while holding it.
    QRecursiveMutex mutex;
    std::unique_ptr<DataStore> store;
    QDateTime lastModified;
    QDateTime failedModified; // of the version of the file that last failed to load
    std::atomic<quint64> revisions {0};
    QString configPath;
    QString configFileName;
};

#endif // CONFIG_APPCONFIG_H
