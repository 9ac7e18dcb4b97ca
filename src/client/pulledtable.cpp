/*
 * Holds one table's pull settings as given; an empty client name stays empty and is replaced by
 * the server's name only when the effective name is asked for.
 */
#include "client/pulledtable.h"

SyncTable::SyncTable(const QString &serverTableName, const QString &clientTableName,
    const QString &triggerTableName, int syncTime, const QString &filter)
    : m_serverTableName(serverTableName)
    , m_clientTableName(clientTableName)
    , m_triggerTableName(triggerTableName)
    , m_syncTime(syncTime)
    , m_filter(filter)
{ }

QString SyncTable::effectiveClientTableName() const
{
    return m_clientTableName.isEmpty() ? m_serverTableName : m_clientTableName;
}
