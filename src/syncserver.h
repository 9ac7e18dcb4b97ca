#ifndef SYNCSERVER_H
#define SYNCSERVER_H

#include <QTcpServer>

// The sync server's listener: every accepted connection is served by a SyncServerThread of its
// own, an object child of the server until the thread has ended and deleted itself.
class SyncServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit SyncServer(QObject *parent);
    // Stops listening, closes the open connections and waits for their threads.
    ~SyncServer() override;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Q_DISABLE_COPY(SyncServer)
};

#endif // SYNCSERVER_H
