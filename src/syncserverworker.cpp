#include "syncserverworker.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

#include "appconfiguris.h"
#include "db/dbmanager.h"
#include "syncserver_ns.h"
#include "syncservercounters.h"
#include "syncserverpool.h"
#include "syncserverrequest.h"
#include "syncservertables.h"

using namespace SyncServer_NS;

namespace {

// Long enough to save the lookups of a puller's pass, short enough to see a table changed
// under the service within a minute.
const int SchemaCacheMs = 60000;

bool isEmptyPage(const QJsonDocument &doc)
{
    return doc.isArray() ? doc.array().isEmpty() : doc.isObject() && doc.object().isEmpty();
}

} // namespace

SyncServerWorker::SyncServerWorker(SyncServerPool &pool, const QString &name)
    : pool(pool)
    , name(name)
{ }

void SyncServerWorker::start()
{
    thread = std::thread([this] { run(); });
}

void SyncServerWorker::join()
{
    if (thread.joinable())
        thread.join();
}

void SyncServerWorker::run()
{
    quint64 id = 0;
    SyncServerRequest request {QByteArray()};
    QString peer;
    while (pool.take(id, request, peer)) {
        QJsonDocument doc;
        bool check = false;
        pool.deliver(id, answer(request, peer, doc, check));
        // The answer is on its way: the check costs the peer nothing.
        if (check)
            checkBinaryForm(doc);
    }
    releaseDatabase();
}

QByteArray SyncServerWorker::answer(
    const SyncServerRequest &request, const QString &peer, QJsonDocument &doc, bool &check)
{
    const bool updated = request.path() == AppConfigUris_NS::PATH_UPDATED;
    const bool compress = request.compress();
    QByteArray bytes = compress ? HTTP_HEADER_JSON_GZ.toUtf8() : HTTP_HEADER_JSON.toUtf8();
    ++(updated ? pool.counters().updatedAnswered : pool.counters().deletedAnswered);
    check = exportPage(request, updated, peer, doc);
    QByteArray body;
    if (!doc.isNull())
        body = doc.toJson(QJsonDocument::Indented);
    bytes += compress ? qCompress(body) : body;
    return bytes;
}

bool SyncServerWorker::exportPage(
    const SyncServerRequest &request, bool updated, const QString &peer, QJsonDocument &doc)
{
    // Without a served list the check itself needs the database; with one, a request that is
    // refused costs none.
    const bool listed = SyncServerTables::fromConfig().hasList();
    if (!listed && !reachable())
        return false;
    QString filter;
    if (!SyncServerTables::admits(
            request, updated, peer, [this] { return db; }, filter))
        return true;
    if (listed && !reachable())
        return false;
    if (updated)
        db->getTableContent(doc, request.table(), request.triggerTable(), request.since(), filter,
            request.offset(), request.after());
    else
        db->getDeletedTableContent(doc, request.table(), request.triggerTable(), request.since(),
            request.offset(), request.after());
    return true;
}

bool SyncServerWorker::reachable()
{
    if (openDatabase())
        return true;
    ++pool.counters().databaseUnreachable;
    return false;
}

// A connection that the database has dropped (restart, administrator) is found by a probe and
// replaced; the new connection reads the database settings again.
bool SyncServerWorker::openDatabase()
{
    if (db && db->checkConnection())
        return true;
    releaseDatabase();
    db = new DbManager(name, false, false);
    if (!db->openDB(false)) {
        if (pool.unreachableLog().opens())
            qWarning() << "Database unreachable, data requests get empty answers:"
                       << db->lastError().text();
        return false;
    }
    db->setSchemaCacheTime(SchemaCacheMs);
    QSqlQuery(QStringLiteral("SET statement_timeout = %1").arg(pool.statementTimeout()), *db);
    return true;
}

void SyncServerWorker::releaseDatabase()
{
    if (!db)
        return;
    const QString connection = db->connectionName();
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(connection);
}

// The binary form's validation catches documents it cannot carry; a null one (failed export)
// always fails it. An empty page has no binary form in Qt 5.15 either, but is no fault.
void SyncServerWorker::checkBinaryForm(const QJsonDocument &doc)
{
    if (doc.isNull()) {
        qWarning() << "problem with binary data !!!";
        qWarning() << QByteArray();
        return;
    }
    if (isEmptyPage(doc))
        return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QByteArray binary = doc.toBinaryData();
    if (QJsonDocument::fromBinaryData(binary, QJsonDocument::Validate).isNull()) {
        qWarning() << "problem with binary data !!!";
        qWarning() << binary;
    }
    QT_WARNING_POP
}
