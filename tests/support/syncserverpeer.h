#ifndef SYNCSERVERPEER_H
#define SYNCSERVERPEER_H

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

// A raw TCP peer of the sync server on loopback: sends bytes exactly as given and collects what
// comes back until the server closes the connection. Its waits run the calling thread's event
// loop, so a server in the same thread keeps serving.
class SyncServerPeer : public QObject
{
    Q_OBJECT
public:
    explicit SyncServerPeer(quint16 port, QObject *parent = nullptr);

    // Starts connecting; bytes sent before the connection is up go out once it is.
    void send(const QByteArray &bytes);
    bool waitForConnected(int timeoutMs = 5000);
    // True once the server has closed the connection (or reset it).
    bool waitForClosed(int timeoutMs = 10000);
    bool waitForReceived(int bytes, int timeoutMs = 10000);

    bool isClosed() const { return closed; }
    const QByteArray &received() const { return data; }
    QTcpSocket *socket() { return &tcpSocket; }

    // One request: connects, sends, waits for the close. Empty when nothing came back.
    static QByteArray exchange(
        quint16 port, const QByteArray &request, bool *closed = nullptr, int timeoutMs = 10000);

private:
    QTcpSocket tcpSocket;
    QByteArray data;
    bool closed = false;
};

#endif // SYNCSERVERPEER_H
