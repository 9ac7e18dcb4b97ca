/*
 * Keeps one server's settings; tables are appended in call order, duplicates included.
 */
#include "client/remotesite.h"

SyncServerTable::SyncServerTable(const QString &id, const QString &ip, const QString &port)
    : m_id(id)
    , m_ip(ip)
    , m_port(port)
{ }

void SyncServerTable::insertTable(const SyncTable &table)
{
    m_tables.append(table);
}
