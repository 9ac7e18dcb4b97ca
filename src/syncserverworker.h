#ifndef SYNCSERVERWORKER_H
#define SYNCSERVERWORKER_H

#include <QByteArray>
#include <QString>
#include <QThread>

class DbManager;
class QJsonDocument;
class SyncServerPool;
class SyncServerRequest;

// One thread of the pool: takes data requests from the pool's queue and builds their answers on
// a database connection of its own, opened for its first request and kept, and opened anew when
// found lost. Everything but the constructor runs on the worker's thread.
class SyncServerWorker : public QThread
{
    Q_OBJECT
public:
    // name: the worker's database connection is "server_sync_" followed by it.
    SyncServerWorker(SyncServerPool &pool, const QString &name);

protected:
    void run() override;

private:
    Q_DISABLE_COPY(SyncServerWorker)

    // The data head and the body of the export's document, or an empty body when the export
    // fails (doc stays null) or the database cannot be reached (exported false).
    QByteArray answer(const SyncServerRequest &request, QJsonDocument &doc, bool &exported);
    bool openDatabase();
    void releaseDatabase();
    static void checkBinaryForm(const QJsonDocument &doc);

    SyncServerPool &pool;
    const QString name;
    DbManager *db = nullptr;
};

#endif // SYNCSERVERWORKER_H
