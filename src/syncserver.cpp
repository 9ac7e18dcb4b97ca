/*
 * Starts a thread for an accepted socket, counts it in a metric, and on destruction ends the
 * threads that still run.
 */
#include "syncserver.h"

#include "metrics.h"
#include "syncserverthread.h"

SyncServer::SyncServer(QObject *parent)
    : QTcpServer(parent)
{ }

SyncServer::~SyncServer()
{
    close();
    const QList<SyncServerThread *> threads
        = findChildren<SyncServerThread *>(QString(), Qt::FindDirectChildrenOnly);
    // All are told to stop before the first is awaited, so they wind down side by side.
    for (SyncServerThread *thread : threads)
        thread->stop();
    for (SyncServerThread *thread : threads)
        thread->wait();
}

void SyncServer::incomingConnection(qintptr socketDescriptor)
{
    SyncServerThread *thread = new SyncServerThread(int(socketDescriptor), this);
    // The deletion waits for the event loop of the server's thread, so it cannot happen while the
    // destructor walks its list.
    connect(thread, &SyncServerThread::finished, thread, &SyncServerThread::deleteLater);
    Metrics::instance()->add(QStringLiteral("rz_sync_server_busy"));
    connect(thread, &SyncServerThread::finished, this,
        [] { Metrics::instance()->add(QStringLiteral("rz_sync_server_busy"), {}, -1); });
    thread->start();
}
