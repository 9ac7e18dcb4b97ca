/*
 * Spreads pages and key ranges over worker threads while the bookkeeping stays on the pool's own
 * thread. claim marks a worker busy with a ticket, table and keys; the work then goes out as a
 * queued call, and the worker's queued signal brings the outcome back and frees it. Because both
 * directions are queued, the worker list needs no lock. Ticket 0 means idle, and also that a
 * request was not accepted.
 */
#include "client/applypool.h"

#include <QAtomicInteger>
#include <QSqlQuery>
#include <QThread>

#include "client/applyworker.h"
#include "db/dbmanager.h"

namespace {

// Connection names stay unique across pools of one process.
QAtomicInteger<quint32> connectionCount;

} // namespace

ClientApplyPool::ClientApplyPool(QObject *parent, const DbManager *source, int connections)
    : QObject(parent)
    , source(source)
    , size(connections > 0 ? connections : DefaultConnections)
{ }

// All threads are told to quit before the first wait, so they wind down side by side.
ClientApplyPool::~ClientApplyPool()
{
    for (const Worker &worker : qAsConst(workers))
        worker.thread->quit();
    // A page being applied ends first; its outcome no longer matters. One that waits, on a lock
    // held by an application for instance, is cancelled rather than waited for, statement after
    // statement, as a failed set-based attempt goes on row by row.
    for (const Worker &worker : qAsConst(workers)) {
        // Each round waits a second and then cancels the running statement, so a stuck worker gets
        // up to ten cancels before the unlimited wait below.
        for (int i = 0; i < StopAttempts && !worker.thread->wait(StopWait); ++i)
            cancel(worker.worker->backendPid());
        worker.thread->wait();
        // Its thread has ended by now, so the worker can be deleted from this one; its destructor
        // closes the database connection.
        delete worker.worker;
        delete worker.thread;
    }
}

void ClientApplyPool::cancel(int backendPid)
{
    if (backendPid == 0)
        return;
    const QString name = QStringLiteral("apply_cancel_%1").arg(++connectionCount);
    {
        // The worker's own connection is occupied by the statement to cancel, so a second one is
        // opened. It and the query end with this block, because removeDatabase expects no user of
        // the name to be left.
        DbManager canceller(*source, name);
        QSqlQuery query(canceller);
        query.prepare(QStringLiteral("SELECT pg_cancel_backend(:pid)"));
        query.bindValue(QStringLiteral(":pid"), backendPid);
        query.exec();
    }
    QSqlDatabase::removeDatabase(name);
}

const QString ClientApplyPool::AllKeys = QStringLiteral("*");

quint64 ClientApplyPool::submit(
    const QJsonArray &page, const QString &table, const QSet<QString> &keys, const QString &origin)
{
    Worker *worker = claim(table, keys);
    // Nothing was queued, so the caller still has the page to offer again, for instance after the
    // next applied signal.
    if (!worker)
        return 0;
    QMetaObject::invokeMethod(worker->worker, "apply", Qt::QueuedConnection,
        Q_ARG(quint64, worker->ticket), Q_ARG(QJsonArray, page), Q_ARG(QString, table),
        Q_ARG(QString, origin));
    return worker->ticket;
}

quint64 ClientApplyPool::reserveRange(const QString &table)
{
    // This is the number claim will give out next, so ticket 7 holds the key "#range 7". Two
    // ranges of one table therefore never collide, while a page submitted with AllKeys still waits
    // for them. If claim fails, the number is simply used next time.
    const quint64 ticket = lastTicket + 1;
    Worker *worker = claim(table, {QStringLiteral("#range %1").arg(ticket)});
    return worker ? worker->ticket : 0;
}

// A free worker first: the keys are compared only when the work could be handed over.
ClientApplyPool::Worker *ClientApplyPool::claim(const QString &table, const QSet<QString> &keys)
{
    if (!hasIdleWorker() || sharesKeys(table, keys))
        return nullptr;
    // Not null, as hasIdleWorker was just true; this may start a new thread.
    Worker *worker = idleWorker();
    worker->ticket = ++lastTicket;
    worker->table = table;
    worker->keys = keys;
    return worker;
}

ClientApplyPool::Worker *ClientApplyPool::workerOf(quint64 ticket)
{
    for (Worker &worker : workers) {
        // Idle workers carry ticket 0, so without this test a refused request's 0 would find one
        // of them.
        if (ticket != 0 && worker.ticket == ticket)
            return &worker;
    }
    return nullptr;
}

void ClientApplyPool::beginRange(quint64 ticket, const QStringList &columns, const QString &origin,
    const QString &from, const QString &to)
{
    // A ticket no worker holds is ignored. Calls queued from one thread to one worker run in the
    // order made, which keeps beginRange, the text pieces and endRange in sequence.
    if (Worker *worker = workerOf(ticket))
        QMetaObject::invokeMethod(worker->worker, "beginRange", Qt::QueuedConnection,
            Q_ARG(quint64, ticket), Q_ARG(QString, worker->table), Q_ARG(QStringList, columns),
            Q_ARG(QString, origin), Q_ARG(QString, from), Q_ARG(QString, to));
}

void ClientApplyPool::rangeText(quint64 ticket, const QByteArray &text)
{
    if (Worker *worker = workerOf(ticket))
        QMetaObject::invokeMethod(worker->worker, "rangeText", Qt::QueuedConnection,
            Q_ARG(quint64, ticket), Q_ARG(QByteArray, text));
}

void ClientApplyPool::endRange(quint64 ticket, bool complete)
{
    if (Worker *worker = workerOf(ticket))
        QMetaObject::invokeMethod(worker->worker, "endRange", Qt::QueuedConnection,
            Q_ARG(quint64, ticket), Q_ARG(bool, complete));
}

// A range's failure is told by its pass, which takes its rows by pages then.
void ClientApplyPool::workerRangeApplied(quint64 ticket, bool ok, const QString &problem)
{
    // The worker is freed before the signals go out, so a directly connected slot can hand over
    // new work at once.
    for (Worker &worker : workers) {
        if (worker.ticket == ticket) {
            worker.ticket = 0;
            worker.keys.clear();
        }
    }
    emit rangeApplied(ticket, ok, problem);
    emit applied(ticket, ok);
}

bool ClientApplyPool::sharesKeys(const QString &table, const QSet<QString> &keys) const
{
    for (const Worker &worker : workers) {
        // An idle worker keeps its last table name, so the ticket decides whether it counts. With
        // keys a and b being applied, a page with b and c has to wait, while one with only c may
        // go.
        if (worker.ticket == 0 || worker.table != table)
            continue;
        if (keys.contains(AllKeys) || worker.keys.contains(AllKeys) || worker.keys.intersects(keys))
            return true;
    }
    return false;
}

bool ClientApplyPool::hasIdleWorker() const
{
    for (const Worker &worker : workers) {
        if (worker.ticket == 0)
            return true;
    }
    // A worker not started yet counts as idle: with size 4 and two busy workers there is still
    // room.
    return workers.size() < size;
}

ClientApplyPool::Worker *ClientApplyPool::idleWorker()
{
    // Started workers are reused first, so a thread and its connection are added only when all the
    // others are busy.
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
    // Moved before the thread starts, so its queued slots, and the database connection they open,
    // belong to that thread.
    worker.worker->moveToThread(worker.thread);
    connect(worker.worker, &ClientApplyWorker::applied, this, &ClientApplyPool::workerApplied,
        Qt::QueuedConnection);
    connect(worker.worker, &ClientApplyWorker::rangeTaken, this, &ClientApplyPool::rangeTaken,
        Qt::QueuedConnection);
    connect(worker.worker, &ClientApplyWorker::rangeApplied, this,
        &ClientApplyPool::workerRangeApplied, Qt::QueuedConnection);
    worker.thread->start();
    workers.append(worker);
}

void ClientApplyPool::workerApplied(quint64 ticket, bool ok, const QString &problem)
{
    for (Worker &worker : workers) {
        if (worker.ticket == ticket) {
            worker.ticket = 0;
            worker.keys.clear();
            // The table name is still that of the finished page, since freeing the worker clears
            // only ticket and keys.
            tellProblem(worker.table, ok, problem);
        }
    }
    emit applied(ticket, ok);
}

// A table that cannot take pages is told of once, with what is wrong, until that changes.
void ClientApplyPool::tellProblem(const QString &table, bool ok, const QString &problem)
{
    if (ok) {
        problems.remove(table);
        return;
    }
    // A hundred pages failing with the same text give one log line; a different text is logged
    // again, and so is the old one after a success in between.
    if (problem.isEmpty() || problems.value(table) == problem)
        return;
    problems.insert(table, problem);
    qCritical().noquote() << QStringLiteral("Pages not applied to %1: %2").arg(table, problem);
}
