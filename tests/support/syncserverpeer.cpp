/*
 * Collects whatever the server sends through socket signals: readyRead appends to data and
 * disconnected sets closed. The waits poll these members while QTest::qWaitFor() runs the event
 * loop, without which neither would change.
 */
#include "syncserverpeer.h"

#include <QHostAddress>
#include <QtTest>

SyncServerPeer::SyncServerPeer(quint16 port, QObject *parent)
    : QObject(parent)
{
    connect(&tcpSocket, &QTcpSocket::readyRead, this, [this] { data += tcpSocket.readAll(); });
    connect(&tcpSocket, &QTcpSocket::disconnected, this, [this] { closed = true; });
    tcpSocket.connectToHost(QHostAddress::LocalHost, port);
}

void SyncServerPeer::send(const QByteArray &bytes)
{
    tcpSocket.write(bytes);
}

bool SyncServerPeer::waitForConnected(int timeoutMs)
{
    return QTest::qWaitFor(
        [this] { return tcpSocket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

bool SyncServerPeer::waitForClosed(int timeoutMs)
{
    return QTest::qWaitFor([this] { return closed; }, timeoutMs);
}

bool SyncServerPeer::waitForReceived(int bytes, int timeoutMs)
{
    // A close ends the wait early, so the size is tested again to tell enough bytes from a
    // connection that ended short.
    return QTest::qWaitFor([this, bytes] { return data.size() >= bytes || closed; }, timeoutMs)
        && data.size() >= bytes;
}

QByteArray SyncServerPeer::exchange(
    quint16 port, const QByteArray &request, bool *closed, int timeoutMs)
{
    SyncServerPeer peer(port);
    peer.send(request);
    // On a timeout *closed becomes false, and the result holds just the bytes that came so far.
    const bool ended = peer.waitForClosed(timeoutMs);
    if (closed)
        *closed = ended;
    return peer.received();
}
