/*
 * Runs database work on a separate thread and reports back on the owner's thread. Both directions
 * are queued calls, so pieces of work take turns on one connection, which the first of them
 * creates.
 */
#include "client/verifylocal.h"

#include <QAtomicInteger>
#include <QSqlDatabase>

#include "db/dbmanager.h"

namespace {

// Connection names stay unique in the process.
QAtomicInteger<quint32> connectionCount;

} // namespace

ClientVerifyLocal::ClientVerifyLocal(QObject *parent, const DbManager *source)
    : QObject(parent)
    , source(source)
    , connection(QStringLiteral("verify_%1").arg(++connectionCount))
    , inThread(new QObject)
{
    inThread->moveToThread(&thread);
    thread.start();
}

ClientVerifyLocal::~ClientVerifyLocal()
{
    // Waits for work queued earlier, then closes the connection in the thread that made it. It
    // must precede quit: a stopped event loop would never run this call.
    QMetaObject::invokeMethod(
        inThread,
        [this] {
            if (!db)
                return;
            delete db;
            db = nullptr;
            QSqlDatabase::removeDatabase(connection);
        },
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    delete inThread;
}

void ClientVerifyLocal::run(const Work &work, const std::function<void(bool opened)> &done)
{
    QMetaObject::invokeMethod(
        inThread,
        [this, work, done] {
            if (!db)
                db = new DbManager(*source, connection);
            const bool opened = db->openDB();
            if (opened)
                work(*db);
            QMetaObject::invokeMethod(
                this, [done, opened] { done(opened); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
