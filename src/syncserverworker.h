#ifndef SYNCSERVERWORKER_H
#define SYNCSERVERWORKER_H

#include <QByteArray>
#include <QString>

#include <thread>

class DbManager;
class QJsonDocument;
class SyncServerPool;
class SyncServerRequest;

// One thread of the pool: takes data requests from the pool's queue and builds their answers on
// a database connection of its own, opened for its first request and kept, and opened anew when
// found lost. A thread of the standard library, whose start and end the thread sanitizer sees.
class SyncServerWorker
{
public:
    // name: the worker's database connection is "server_sync_" followed by it.
    SyncServerWorker(SyncServerPool &pool, const QString &name);

    void start();
    // Waits for the thread to end; it ends once the pool stops.
    void join();

private:
    void run();

    Q_DISABLE_COPY(SyncServerWorker)

    void serve(quint64 id, const SyncServerRequest &request, const QString &peer);
    void readAhead(const SyncServerRequest &next, const QString &peer);
    void buildAhead(const SyncServerRequest &request, const QString &peer);
    // body: the JSON of the export's document, or empty when the request is refused or the
    // export fails (doc stays null) or the database cannot be reached (false: nothing to check).
    bool build(const SyncServerRequest &request, const QString &peer, QJsonDocument &doc,
        QByteArray &body);
    // The data head and body, compressed when the request asks for it.
    static QByteArray package(const SyncServerRequest &request, const QByteArray &body);
    // False when the database cannot be reached.
    bool exportPage(
        const SyncServerRequest &request, bool updated, const QString &peer, QJsonDocument &doc);
    bool reachable();
    bool openDatabase();
    void releaseDatabase();
    static void checkBinaryForm(const QJsonDocument &doc);

    SyncServerPool &pool;
    const QString name;
    DbManager *db = nullptr;
    std::thread thread;
};

#endif // SYNCSERVERWORKER_H
