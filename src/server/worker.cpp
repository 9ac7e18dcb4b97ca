#include "server/worker.h"
#include "db/pageexport.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <cstdio>

#include "db/dbmanager.h"
#include "db/dbsupport.h"
#include "db/feedexport.h"
#include "db/sqlnames.h"
#include "db/tableexport.h"
#include "protocol/names.h"
#include "server/answers.h"
#include "server/answerstream.h"
#include "server/bulkanswer.h"
#include "server/burstlog.h"
#include "server/counters.h"
#include "server/rangeanswer.h"
#include "server/readahead.h"
#include "server/request.h"
#include "server/servedtables.h"
#include "server/workqueue.h"

using namespace SyncServer_NS;

namespace {

// Long enough to save the lookups of a puller's pass, short enough to see a table changed
// under the service within a minute.
const int SchemaCacheMs = 60000;
// A wait with less time left is answered at once.
const int MinimumWaitMs = 50;

} // namespace

SyncServerWorker::SyncServerWorker(SyncServerWorkQueue &pool, const QString &name)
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
    SyncServerJob job;
    while (pool.take(job)) {
        waitUntil = job.waitDeadline;
        if (job.task) {
            // A task comes every moment: it runs without the probe of a request, and a failure
            // has the connection opened anew.
            if ((db || openDatabase()) && !job.task(*db))
                releaseDatabase();
        } else if (job.id == 0) {
            buildAhead(job.request, job.peerAddress);
        } else {
            serve(job.id, job.request, job.peerAddress);
        }
        pool.finished(job.request);
        job = SyncServerJob();
    }
    releaseDatabase();
}

void SyncServerWorker::serve(quint64 id, const SyncServerRequest &request, const QString &peer)
{
    if (SyncServerBulkAnswer::isBulkPath(request.path())) {
        serveBulk(id, request, peer);
        return;
    }
    // Counted as answered when delivered: a request that waits for a change is counted once.
    const QString path = request.path();
    const auto deliver = [&](const QByteArray &answer) {
        countAnswer(path);
        pool.deliver(id, answer);
    };
    QByteArray bytes;
    SyncServerRequest next {QByteArray()};
    if (!request.after().isEmpty()
        && pool.readAhead().take(
            SyncServerReadAhead::keyOf(request, peer), pool.statementTimeout(), bytes, next)) {
        ++pool.counters().readAheadUsed;
        deliver(bytes);
        readAhead(next, peer);
        return;
    }
    QByteArray body;
    // The pages after this one are built while this one is written, compressed and sent.
    bool nextKnown = false;
    const bool check = build(request, peer, body, [&](const SyncServerRequest &following) {
        nextKnown = true;
        readAhead(following, peer);
    });
    if (!nextKnown && !request.after().isEmpty()
        && SyncServerReadAhead::nextRequest(request, body, DbSupport::PAGE_SIZE, next))
        readAhead(next, peer);
    // A peer that signs is told why its request was refused.
    if (!refusal.isEmpty() && request.isSigned()) {
        deliver(refusedAnswer(refusal));
        return;
    }
    if (!parkSnapshot.isEmpty()) {
        pool.park({id, request, peer, SqlNames::foldedName(request.triggerTable()), parkSnapshot,
            waitUntil, package(request, body, false)});
        return;
    }
    deliver(package(request, body));
    // The answer is on its way: the check costs the peer nothing.
    if (check)
        checkBinaryForm(body, failureOf(request));
}

// The bulk form's requests pass the checks of every data request: served tables, filters and
// the database's statement time-out.
void SyncServerWorker::serveBulk(quint64 id, const SyncServerRequest &request, const QString &peer)
{
    const SyncServerTables served = SyncServerTables::fromSettings(pool.settings());
    const QByteArray empty = SyncServerBulkAnswer::emptyAnswer(request);
    QString filter;
    refusal.clear();
    if (!served.hasList() && !reachable()) {
        pool.deliver(id, empty);
        return;
    }
    if (!served.admits(
            request, true, peer, [this] { return db; }, filter, &refusal)) {
        ++pool.counters().bulkRefused;
        pool.deliver(id, request.isSigned() ? refusedAnswer(refusal) : empty);
        return;
    }
    if (served.hasList() && !reachable()) {
        pool.deliver(id, empty);
        return;
    }
    ++(request.path() == Protocol_NS::PATH_RANGES ? pool.counters().rangesAnswered
                                                  : pool.counters().copyAnswered);
    SyncServerBulkAnswer answer(*db, request, filter, pool.settings().siteName);
    if (request.path() == Protocol_NS::PATH_RANGES) {
        pool.deliver(id, answer.build());
        return;
    }
    streamRange(id, answer, empty);
}

// The stream goes to the connection with its first bytes; the worker waits while the peer is a
// window behind, and the connection's own answer time-out ends a peer that takes nothing.
void SyncServerWorker::streamRange(
    quint64 id, SyncServerBulkAnswer &answer, const QByteArray &emptyAnswer)
{
    const auto stream = std::make_shared<SyncServerAnswerStream>();
    bool delivered = false;
    const SyncServerBulkAnswer::Streamed outcome = answer.stream([&](const QByteArray &bytes) {
        if (!delivered) {
            delivered = true;
            pool.deliverStream(id, stream);
        }
        return stream->write(bytes, QDeadlineTimer(QDeadlineTimer::Forever));
    });
    if (!delivered) {
        pool.deliver(id, emptyAnswer);
        return;
    }
    stream->end(outcome == SyncServerBulkAnswer::Streamed::Whole);
}

// The puller holds the page before next and asks for next shortly.
void SyncServerWorker::readAhead(const SyncServerRequest &next, const QString &peer)
{
    SyncServerRequest start {QByteArray()};
    if (next.isValid() && pool.readAhead().follow(next, peer, start))
        pool.submitReadAhead(start, peer);
}

// Only an export that succeeded is kept: a failure is left to the request itself, which then
// tries again.
void SyncServerWorker::buildAhead(const SyncServerRequest &request, const QString &peer)
{
    SyncServerReadAhead &ahead = pool.readAhead();
    const QString key = SyncServerReadAhead::keyOf(request, peer);
    if (!ahead.startBuilding(key))
        return;
    QByteArray body;
    SyncServerRequest next {QByteArray()};
    bool nextKnown = false;
    const auto startNext = [&](const SyncServerRequest &following) {
        if (ahead.claimSuccessor(key, following, peer))
            pool.submitReadAhead(following, peer);
    };
    const bool check = build(request, peer, body, [&](const SyncServerRequest &following) {
        next = following;
        nextKnown = true;
        startNext(following);
    });
    if (body.isEmpty()) {
        ahead.abandon(key);
    } else {
        if (!nextKnown
            && SyncServerReadAhead::nextRequest(request, body, DbSupport::PAGE_SIZE, next))
            startNext(next);
        if (ahead.finish(key, package(request, body), next, peer))
            pool.submitReadAhead(next, peer);
        ++pool.counters().readAheadBuilt;
    }
    if (check)
        checkBinaryForm(body, failureOf(request));
}

bool SyncServerWorker::build(const SyncServerRequest &request, const QString &peer,
    QByteArray &body, const NextKnown &nextKnown)
{
    refusal.clear();
    feedHead.clear();
    waitLine.clear();
    parkSnapshot.clear();
    feedExpired = false;
    const QString path = request.path();
    if (path == Protocol_NS::PATH_RANGE_DIGEST || path == Protocol_NS::PATH_RANGE_ROWS) {
        exportRange(request, peer, body);
        return false;
    }
    return exportPage(request, path == Protocol_NS::PATH_UPDATED, peer, body, nextKnown);
}

void SyncServerWorker::countAnswer(const QString &path)
{
    SyncServerCounters &counters = pool.counters();
    if (path == Protocol_NS::PATH_UPDATED)
        ++counters.updatedAnswered;
    else if (path == Protocol_NS::PATH_DELETED)
        ++counters.deletedAnswered;
    else if (!refusal.isEmpty())
        ++counters.rangeRefused;
    else
        ++(path == Protocol_NS::PATH_RANGE_DIGEST ? counters.rangeDigestAnswered
                                                  : counters.rangeRowsAnswered);
}

// A range of a table that the peer may pull, limited by the filters a pull of it is limited by.
void SyncServerWorker::exportRange(
    const SyncServerRequest &request, const QString &peer, QByteArray &json)
{
    const SyncServerTables served = SyncServerTables::fromSettings(pool.settings());
    if (!reachable())
        return;
    QString filter;
    if (!served.admits(
            request, true, peer, [this] { return db; }, filter, &refusal)) {
        if (refusal.isEmpty())
            refusal = QStringLiteral("table not served");
        return;
    }
    const QString servedFilter
        = served.hasList() ? served.filter(SqlNames::foldedName(request.table())) : QString();
    SyncServerRangeAnswer answer(*db, request, filter, servedFilter, pool.settings().siteName);
    if (!answer.build(json))
        refusal = answer.refusal();
}

QByteArray SyncServerWorker::package(
    const SyncServerRequest &request, const QByteArray &body, bool withWait) const
{
    if (feedExpired)
        return QByteArrayLiteral("HTTP/1.0 410 Gone\r\n") + Protocol_NS::HEADER_FEED + ": "
            + Protocol_NS::FEED_EXPIRED + "\r\n\r\n";
    const bool compress = request.compress();
    QByteArray bytes = compress ? HTTP_HEADER_JSON_GZ.toUtf8() : HTTP_HEADER_JSON.toUtf8();
    // The head ends with an empty line; the feed's lines go before it.
    bytes.insert(bytes.size() - 2, withWait ? feedHead + waitLine : feedHead);
    bytes += compress ? qCompress(body) : body;
    return bytes;
}

bool SyncServerWorker::exportPage(const SyncServerRequest &request, bool updated,
    const QString &peer, QByteArray &json, const NextKnown &nextKnown)
{
    // Without a served list the check itself needs the database; with one, a request that is
    // refused costs none.
    const SyncServerTables served = SyncServerTables::fromSettings(pool.settings());
    const bool listed = served.hasList();
    if (!listed && !reachable())
        return false;
    QString filter;
    if (!served.admits(
            request, updated, peer, [this] { return db; }, filter, &refusal)) {
        ++(updated ? pool.counters().updatedRefused : pool.counters().deletedRefused);
        return true;
    }
    if (listed && !reachable())
        return false;
    // An expired cursor's answer has no page to check.
    if (request.wantsFeed() && exportFeed(request, updated, filter, json, nextKnown))
        return !feedExpired;
    QJsonDocument doc;
    if (updated)
        exportRows(request, request.since(), filter, json, nextKnown);
    else if (PageExport::deletedKeys(*db, doc, request.table(), request.triggerTable(),
                 request.since(), request.offset(), request.after()))
        json = doc.toJson(QJsonDocument::Indented);
    return true;
}

void SyncServerWorker::exportRows(const SyncServerRequest &request, const QDateTime &since,
    const QString &filter, QByteArray &json, const NextKnown &nextKnown)
{
    // The continuation of a full page is known before the page is written: the puller's next
    // request takes the members of this one's from the page's last row.
    const QStringList members = QJsonDocument::fromJson(request.after().toUtf8()).object().keys();
    const auto lastRowSeen = [&](const QJsonObject &lastRow) {
        nextKnown(request.withContinuation(request.offset() + DbSupport::PAGE_SIZE,
            QString::fromUtf8(QJsonDocument(lastRow).toJson(QJsonDocument::Compact))));
    };
    PageExport::changedRowsJson(*db, json, request.table(), request.triggerTable(), since, filter,
        request.offset(), request.after(), members,
        nextKnown && !members.isEmpty() ? lastRowSeen : TableExport::LastRowSeen());
}

// A full pass (an empty cursor) pages the whole table as a first pull does, whatever time the
// request also names, and the keys deleted since that time as without the feed (a puller that
// pulled without the feed before has rows that may be gone); an incremental one pages the
// changes between the cursors.
bool SyncServerWorker::exportFeed(const SyncServerRequest &request, bool updated,
    const QString &filter, QByteArray &json, const NextKnown &nextKnown)
{
    using namespace Protocol_NS;
    if (!SqlNames::isTableName(request.table()) || !SqlNames::isTableName(request.triggerTable()))
        return false;
    FeedExport feed(
        *db, SqlNames::foldedName(request.table()), SqlNames::foldedName(request.triggerTable()));
    FeedExport::Cursors cursors {request.feedItem(QI_CURSOR), request.feedItem(QI_CURSOR_UPTO),
        request.feedItem(QI_CURSOR_AFTER), request.feedItem(QI_SKIP_ORIGIN)};
    // Whether a request that may wait has anything to wait for is found with its cursors.
    const bool waits = updated && mayWait(request);
    bool changes = true;
    switch (feed.prepare(cursors, waits ? &changes : nullptr)) {
    case FeedExport::Outcome::NotFed:
        return false;
    case FeedExport::Outcome::Expired:
        feedExpired = true;
        return true;
    case FeedExport::Outcome::Refused:
    case FeedExport::Outcome::Failed:
        return true;
    case FeedExport::Outcome::Ready:
        break;
    }
    feedHead = HEADER_CURSOR + ": " + cursors.upto.toLatin1() + "\r\n";
    feedHead += HEADER_SITE + ": " + pool.settings().siteName.toUtf8() + "\r\n";
    if (request.waitSeconds() > 0)
        waitLine = HEADER_WAIT + ": " + QByteArray::number(request.waitSeconds()) + "\r\n";
    QString next;
    if (cursors.since.isEmpty()) {
        // A puller told of the bulk form asks for the ranges next and leaves this page
        // unapplied (or asks for it again when it cannot take them): it is not built.
        if (updated && request.feedItem(QI_BULK) == QLatin1String(BULK_RANGES)
            && request.feedItem(QI_CURSOR_UPTO).isEmpty() && request.after().isEmpty()) {
            feedHead += HEADER_BULK + ": " + BULK_RANGES + "\r\n";
            json = QByteArrayLiteral("[]");
            return true;
        }
        QJsonDocument doc;
        if (updated)
            exportRows(request, QDateTime(), filter, json, nextKnown);
        else if (PageExport::deletedKeys(*db, doc, request.table(), request.triggerTable(),
                     request.since(), request.offset(), request.after()))
            json = doc.toJson(QJsonDocument::Indented);
        return true;
    }
    if (waits && !changes) {
        json = QByteArrayLiteral("[]");
        feedHead += HEADER_DELETED + ": " + DELETED_NONE + "\r\n";
        parkSnapshot = cursors.upto;
        return true;
    }
    const bool ok = updated ? feed.changedRows(json, cursors, filter, next)
                            : feed.deletedKeys(json, cursors, next);
    if (ok && !next.isEmpty())
        feedHead += HEADER_CURSOR_NEXT + ": " + next.toLatin1() + "\r\n";
    else if (ok && waits && withoutDeletedKeys(feed, cursors))
        feedHead += HEADER_DELETED + ": " + DELETED_NONE + "\r\n";
    return true;
}

// A long-polling puller asks again as soon as it has applied a batch: one that holds only rows
// is answered in one request, not two.
bool SyncServerWorker::withoutDeletedKeys(FeedExport &feed, const FeedExport::Cursors &cursors)
{
    QByteArray deleted;
    QString next;
    return feed.deletedKeys(deleted, cursors, next) && next.isEmpty() && deleted == "[]";
}

// The first request of an incremental pass that asks to wait, with time left to wait.
bool SyncServerWorker::mayWait(const SyncServerRequest &request) const
{
    using namespace Protocol_NS;
    return request.waitSeconds() > 0 && request.feedItem(QI_CURSOR_UPTO).isEmpty()
        && request.feedItem(QI_CURSOR_AFTER).isEmpty()
        && waitUntil - QDeadlineTimer::current().deadline() > MinimumWaitMs;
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
    db = new DbManager(name, false, pool.database(), false);
    // A session default rather than a SET: the creation of a trigger sets a lock time-out of its
    // own and resets it afterwards, which returns to this value.
    db->setConnectOptions(db->connectOptions()
        + QStringLiteral(";options='-c lock_timeout=%1'").arg(pool.lockWait()));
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

// What a request's empty page says, for the log.
QString SyncServerWorker::failureOf(const SyncServerRequest &request)
{
    // The peer's text, shown printable only.
    QString table = request.table().left(128);
    for (QChar &c : table) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return QStringLiteral("the export for %1 of table \"%2\" failed").arg(request.path(), table);
}

// Qt's binary JSON form keeps a document in at most 2^27 bytes (128 MiB); what does not fit is
// dropped with a warning of Qt's, and the shortened form still passes validation, so a page
// above the safe size must come back from it equal. Its binary form takes at most about twice
// the JSON text (a string of ASCII with one character beyond Latin-1 is held in UTF-16) and a
// few bytes: a page of less than 32 MiB of text surely fits, and is not converted to find out.
// A failed export (no page) always fails the check.
void SyncServerWorker::checkBinaryForm(const QByteArray &json, const QString &reason)
{
    if (!json.isEmpty() && json.size() < BinaryFormSafeBytes)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (doc.isNull()) {
        qWarning().noquote() << QStringLiteral("problem with binary data !!! no page to check: %1")
                                    .arg(reason.isEmpty() ? QStringLiteral("the export failed")
                                                          : reason);
        return;
    }
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QByteArray binary = doc.toBinaryData();
    const QJsonDocument back = QJsonDocument::fromBinaryData(binary, QJsonDocument::Validate);
    if (back.isNull() || back != doc) {
        qWarning() << "problem with binary data !!!";
        // The start of it only: the form of a page that big is more than 100 MiB.
        qWarning() << binary.left(BinaryFormLoggedBytes);
    }
    QT_WARNING_POP
}
