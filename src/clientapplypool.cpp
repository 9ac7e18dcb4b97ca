/*
 * Spreads pages over a limited number of workers, each with its own thread and connection name.
 * submit hands a page to a free worker and returns a ticket; applied later carries that ticket
 * with the result. A worker's ticket of 0 marks it as free, and all bookkeeping stays on the
 * pool's thread.
 */
#include "clientapplypool.h"

#include <QAtomicInteger>
#include <QThread>

#include "clientapplyworker.h"

namespace {

// Connection names stay unique across pools of one process.
QAtomicInteger<quint32> connectionCount;

} // namespace

ClientApplyPool::ClientApplyPool(QObject *parent, const DbManager *source, int connections)
    : QObject(parent)
    , source(source)
    , size(connections > 0 ? connections : DefaultConnections)
{ }

ClientApplyPool::~ClientApplyPool()
{
    // A page being applied ends first; its outcome no longer matters.
    for (const Worker &worker : qAsConst(workers)) {
        worker.thread->quit();
        // The worker lives in this thread, so it may be deleted from here only after the thread
        // has stopped.
        worker.thread->wait();
        delete worker.worker;
        delete worker.thread;
    }
}

bool ClientApplyPool::hasIdleWorker() const
{
    for (const Worker &worker : workers) {
        if (worker.ticket == 0)
            return true;
    }
    // Room to grow counts as idle: with a size of 4 and two busy workers, 2 < 4 gives true and
    // submit would add a third.
    return workers.size() < size;
}

quint64 ClientApplyPool::submit(const QJsonArray &page, const QString &table)
{
    Worker *worker = idleWorker();
    // A result of 0 means that no worker was free and the page was not taken.
    if (!worker)
        return 0;
    worker->ticket = ++lastTicket;
    QMetaObject::invokeMethod(worker->worker, "apply", Qt::QueuedConnection,
        Q_ARG(quint64, worker->ticket), Q_ARG(QJsonArray, page), Q_ARG(QString, table));
    return worker->ticket;
}

ClientApplyPool::Worker *ClientApplyPool::idleWorker()
{
    for (Worker &worker : workers) {
        if (worker.ticket == 0)
            return &worker;
    }
    if (workers.size() >= size)
        return nullptr;
    addWorker();
    return &workers.last();
}

void ClientApplyPool::addWorker()
{
    Worker worker;
    worker.thread = new QThread;
    worker.thread->setObjectName(QStringLiteral("apply"));
    const QString name = QStringLiteral("apply_%1").arg(++connectionCount);
    worker.worker = new ClientApplyWorker(source, name);
    worker.worker->moveToThread(worker.thread);
    connect(worker.worker, &ClientApplyWorker::applied, this, &ClientApplyPool::workerApplied,
        Qt::QueuedConnection);
    worker.thread->start();
    workers.append(worker);
}

void ClientApplyPool::workerApplied(quint64 ticket, bool ok)
{
    for (Worker &worker : workers) {
        // Cleared before the signal goes out, so a directly connected handler can already submit
        // the next page to this worker.
        if (worker.ticket == ticket)
            worker.ticket = 0;
    }
    emit applied(ticket, ok);
}
