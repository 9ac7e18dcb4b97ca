// Placeholder until database access lands; keeps the build linking.
#include "dbmanager.h"

DbManager::DbManager(const QString &, bool) { }
DbManager::~DbManager() { }
bool DbManager::isDBOpen()
{
    return isOpen();
}
bool DbManager::openDB()
{
    return false;
}
bool DbManager::checkCreateSyncTable()
{
    return false;
}
bool DbManager::checkCreateDeletedTable()
{
    return false;
}
bool DbManager::checkCreateDeletedTrigger(const QString &)
{
    return false;
}
bool DbManager::checkCreateUpdateTrigger(const QString &)
{
    return false;
}
bool DbManager::isTableForSync(const QString &, const QString &, int)
{
    return false;
}
QDateTime DbManager::getSyncTimestamp(const QString &, const QString &)
{
    return {};
}
QDateTime DbManager::getSyncTimestampFromModified(const QString &, const QString &)
{
    return {};
}
bool DbManager::updateSyncTable(const QString &, const QString &, const QDateTime &)
{
    return false;
}
bool DbManager::getTableContent(
    QJsonDocument &, const QString &, const QString &, QDateTime, QString, long)
{
    return false;
}
bool DbManager::getDeletedTableContent(
    QJsonDocument &, const QString &, const QString &, QDateTime, long)
{
    return false;
}
QStringList DbManager::primaryKeys(const QString &)
{
    return {};
}
bool DbManager::updateTable(QJsonArray, const QString &)
{
    return false;
}
void DbManager::bindJsonToQuery(QJsonObject, QSqlQuery) { }
