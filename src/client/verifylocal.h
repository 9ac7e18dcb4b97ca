#ifndef CLIENT_VERIFYLOCAL_H
#define CLIENT_VERIFYLOCAL_H

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

class DbManager;

// The local side of a table compare: digests, hashes and repairs of the local table, worked out
// on a database connection of its own in a thread of its own, so that the event loop of the
// compare (and of the puller beside it) goes on meanwhile. One piece of work at a time, in the
// order given.
class ClientVerifyLocal : public QObject
{
    Q_OBJECT
public:
    // source is read in the thread, for its connection settings, at the first piece of work.
    ClientVerifyLocal(QObject *parent, const DbManager *source);
    ~ClientVerifyLocal() override;

    using Work = std::function<void(DbManager &db)>;
    // Runs work on the connection in the thread (not at all when the connection does not open:
    // then failed is set), then done on this object's thread.
    void run(const Work &work, const std::function<void(bool opened)> &done);

private:
    Q_DISABLE_COPY(ClientVerifyLocal)

    const DbManager *source;
    const QString connection;
    QThread thread;
    QObject *inThread; // lives in the thread: the context its work runs in
    DbManager *db = nullptr; // made, used and deleted in the thread
};

#endif // CLIENT_VERIFYLOCAL_H
