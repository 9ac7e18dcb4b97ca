#ifndef SYNCSERVER_H
#define SYNCSERVER_H

#include <QTcpServer>

// Placeholder until the sync server lands.
class SyncServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit SyncServer(QObject *parent);
};

#endif // SYNCSERVER_H
