#ifndef CLIENT_REMOTESITE_H
#define CLIENT_REMOTESITE_H

#include <QList>
#include <QString>

#include "client/pulledtable.h"

// One remote sync server with the tables to pull from it, in configuration order.
class SyncServerTable
{
public:
    SyncServerTable(const QString &id, const QString &ip, const QString &port);

    // Key of the server's puller and of its rows in the sync bookkeeping.
    QString Id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    QString Ip() const { return m_ip; }
    void setIp(const QString &ip) { m_ip = ip; }
    QString Port() const { return m_port; }
    void setPort(const QString &port) { m_port = port; }

    // The name this site goes by at that server and the secret it signs with (empty:
    // unsigned); TLS on or off and the CA file that vouches for the server.
    QString peer() const { return m_peer; }
    QString secret() const { return m_secret; }
    bool tls() const { return m_tls; }
    QString ca() const { return m_ca; }
    void setSecurity(const QString &peer, const QString &secret, bool tls, const QString &ca)
    {
        m_peer = peer;
        m_secret = secret;
        m_tls = tls;
        m_ca = ca;
    }

    QList<SyncTable> getTables() const { return m_tables; }
    void insertTable(const SyncTable &table);

private:
    QString m_id;
    QString m_ip;
    QString m_port;
    QString m_peer;
    QString m_secret;
    bool m_tls = false;
    QString m_ca;
    QList<SyncTable> m_tables;
};

#endif // CLIENT_REMOTESITE_H
