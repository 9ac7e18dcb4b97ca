#ifndef CONFIG_DATASTORE_H
#define CONFIG_DATASTORE_H

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "config/ds_list.h"

namespace DataStore_NS {
inline const QString DATA_STORE_NAME = QStringLiteral("data:");
inline const QString APP_DATA = QStringLiteral("AppData");
} // namespace DataStore_NS

// A configuration tree, addressed by "/"-separated paths of node names (empty
// names included), with loading from and saving to XML files. Not thread-safe: AppConfig
// serialises every access.
class DataStore : public QObject, public DS_List
{
    Q_OBJECT

public:
    DataStore();

    DS_Data *getData(const QString &path);
    DS_Data *getData(const QStringList &path, int depth, DS_List &list, bool take);
    // The caller owns the detached node.
    DS_Data *takeData(const QString &path);
    void deleteData(const QString &path);

    QString getString(const QString &path);
    void setString(const QString &path, const QString &value);

    QStringList getParams(const QString &path);
    QStringList getLists(const QString &path);
    QMap<QString, QString> getParamMap(const QString &path);

    // Takes ownership of data and replaces the last namesake at the path.
    void setData(const QString &path, DS_Data *data);
    void setData(const QStringList &path, DS_Data *data, int depth, DS_List &list);

    // Puts the file's top-level elements below the list at path ("data:" when empty). A file
    // that does not parse is told of in one line at parseErrorLevel (critical or warning).
    bool loadFromXml(
        const QString &fileName, QString path, QtMsgType parseErrorLevel = QtCriticalMsg);
    // Writes the node at path ("data:" when empty) as the only child of an "AppData" element.
    bool saveToXml(const QString &fileName, QString path);

private:
    Q_DISABLE_COPY(DataStore)

    DS_List *listAt(const QString &path);
};

#endif // CONFIG_DATASTORE_H
