#ifndef DBMANAGER_H
#define DBMANAGER_H

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

namespace DbManager_NS {
inline const QString TIMESTAMP_FMT = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
}

// One named PostgreSQL connection and every SQL statement of the service. Use an object only
// on the thread that created it.
class DbManager : public QSqlDatabase
{
public:
    DbManager(const QString &name, bool client);
    ~DbManager();

    bool isDBOpen();
    bool openDB();

    bool checkCreateSyncTable();
    bool checkCreateDeletedTable();
    bool checkCreateDeletedTrigger(const QString &table);
    bool checkCreateUpdateTrigger(const QString &table);

    // Sync bookkeeping, client side.
    bool isTableForSync(const QString &serverId, const QString &table, int minutes);
    QDateTime getSyncTimestamp(const QString &serverId, const QString &table);
    QDateTime getSyncTimestampFromModified(const QString &table, const QString &groupBy);
    bool updateSyncTable(const QString &serverId, const QString &table, const QDateTime &time);

    // Table export, server side. On failure doc is left unchanged.
    bool getTableContent(QJsonDocument &doc, const QString &table, const QString &triggerTable,
        QDateTime since, QString filter, long offset);
    bool getDeletedTableContent(QJsonDocument &doc, const QString &table,
        const QString &triggerTable, QDateTime since, long offset);
    QStringList primaryKeys(const QString &table);

    // Applying a received page, client side.
    bool updateTable(QJsonArray array, const QString &table);
    void bindJsonToQuery(QJsonObject json, QSqlQuery query);

private:
    bool createTriggers = true;
};

#endif // DBMANAGER_H
