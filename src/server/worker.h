#ifndef SERVER_WORKER_H
#define SERVER_WORKER_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <thread>

#include "db/feedexport.h"

class DbManager;
class SyncServerWorkQueue;
class SyncServerBulkAnswer;
class SyncServerRequest;

// One thread of the pool: takes data requests from the pool's queue and builds their answers on
// a database connection of its own, opened for its first request and kept, and opened anew when
// found lost. A thread of the standard library, whose start and end the thread sanitizer sees.
class SyncServerWorker
{
public:
    // name: the worker's database connection is "server_sync_" followed by it.
    SyncServerWorker(SyncServerWorkQueue &pool, const QString &name);

    void start();
    // Waits for the thread to end; it ends once the pool stops.
    void join();

    // Logs when Qt's binary JSON form cannot carry the page json, or when json is empty (the
    // export failed). Runs after the answer was delivered. A page shorter than
    // BinaryFormSafeBytes surely fits and is not looked at.
    // reason: what an empty page means, told in the warning's line.
    static void checkBinaryForm(const QByteArray &json, const QString &reason = QString());
    static const int BinaryFormSafeBytes = 32 << 20;
    static const int BinaryFormLoggedBytes = 1024;

private:
    void run();

    Q_DISABLE_COPY(SyncServerWorker)

    void serve(quint64 id, const SyncServerRequest &request, const QString &peer);
    void serveBulk(quint64 id, const SyncServerRequest &request, const QString &peer);
    void streamRange(quint64 id, SyncServerBulkAnswer &answer, const QByteArray &emptyAnswer);
    void readAhead(const SyncServerRequest &next, const QString &peer);
    void buildAhead(const SyncServerRequest &request, const QString &peer);
    // body: the export's page before compression, or empty when the request is refused or the
    // export fails or the database cannot be reached (false: nothing to check).
    // Called with the request for the page after a full page of changed rows, as soon as it is
    // known (before the page is written), when the request carries a continuation.
    using NextKnown = std::function<void(const SyncServerRequest &next)>;
    bool build(const SyncServerRequest &request, const QString &peer, QByteArray &body,
        const NextKnown &nextKnown = {});
    // The data head (with the feed's lines of the page built last) and body, compressed when the
    // request asks for it; the feed's own answer for an expired cursor.
    // withWait: with the line telling a puller that asked to wait to ask again at once.
    QByteArray package(
        const SyncServerRequest &request, const QByteArray &body, bool withWait = true) const;
    static QString failureOf(const SyncServerRequest &request);
    // False when the database cannot be reached.
    bool exportPage(const SyncServerRequest &request, bool updated, const QString &peer,
        QByteArray &json, const NextKnown &nextKnown);
    // The change feed's page, where the request asks for it; false when the table is not fed,
    // to be answered as without the feed.
    bool exportFeed(const SyncServerRequest &request, bool updated, const QString &filter,
        QByteArray &json, const NextKnown &nextKnown);
    void exportRows(const SyncServerRequest &request, const QDateTime &since, const QString &filter,
        QByteArray &json, const NextKnown &nextKnown);
    void exportRange(const SyncServerRequest &request, const QString &peer, QByteArray &json);
    void countAnswer(const QString &path);
    bool mayWait(const SyncServerRequest &request) const;
    static bool withoutDeletedKeys(FeedExport &feed, const FeedExport::Cursors &cursors);
    bool reachable();
    bool openDatabase();
    void releaseDatabase();

    SyncServerWorkQueue &pool;
    const QString name;
    DbManager *db = nullptr;
    QString refusal; // why the request being built was refused, if it was
    QByteArray feedHead; // the feed's header lines of the page built last
    bool feedExpired = false; // the page built last was refused for an expired cursor
    QByteArray waitLine; // the long poll's header line of the page built last
    // The request being built may wait for a change until then (QDeadlineTimer's milliseconds).
    qint64 waitUntil = 0;
    // Its batch was empty under this snapshot: it waits for a change rather than be answered.
    QString parkSnapshot;
    std::thread thread;
};

#endif // SERVER_WORKER_H
