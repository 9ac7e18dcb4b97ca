#ifndef CONFIG_APPCONFIG_H
#define CONFIG_APPCONFIG_H

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include "config/keys.h"

// The service's configuration: the XML file, reloaded into the DataStore whenever its
// modification time changes, and saved after every change. Every public operation holds one
// process-wide recursive lock, so connection threads and the main thread may call it at once.
class AppConfig
{
public:
    static AppConfig *getInstance();

    void setConfigPath(QString path);
    void setConfigFileName(QString fileName);
    QString getConfigPath();
    QString getConfigFile();

    bool load();
    bool save();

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
    AppConfig();
    Q_DISABLE_COPY(AppConfig)

    static AppConfig *m_instance;

    QDateTime lastModified;
    QString configPath;
    QString configFileName;
};

#endif // CONFIG_APPCONFIG_H
