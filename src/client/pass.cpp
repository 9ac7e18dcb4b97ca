#include "client/pass.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>
#include <QtEndian>
#include <zlib.h>

#include "client/applypool.h"
#include "client/passmanager.h"
#include "client/passprogress.h"
#include "db/dbmanager.h"
#include "db/pagecontinuation.h"
#include "db/sqlnames.h"
#include "db/syncbookkeeping.h"
#include "db/tablecatalog.h"
#include "protocol/names.h"

using namespace Protocol_NS;

namespace {

enum class Inflated { Ok, Corrupt, TooLarge };

// qCompress's format: the inflated size in 4 bytes, big-endian, then a zlib stream. qUncompress
// itself would grow its buffer until the stream ends, whatever size is declared.
Inflated inflateBounded(const QByteArray &body, qint64 limit, QByteArray &out)
{
    if (body.size() < 4)
        return Inflated::Corrupt;
    const quint32 declared = qFromBigEndian<quint32>(body.constData());
    if (declared > limit)
        return Inflated::TooLarge;
    if (declared == 0) // the failed export's answer
        return Inflated::Ok;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return Inflated::Corrupt;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData() + 4));
    stream.avail_in = static_cast<uInt>(body.size() - 4);
    out.reserve(static_cast<int>(qMin<qint64>(declared, 16 * 1024 * 1024)));
    char chunk[64 * 1024];
    Inflated result = Inflated::Ok;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof(chunk);
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            result = Inflated::Corrupt; // truncated or not zlib
            break;
        }
        out.append(chunk, static_cast<int>(sizeof(chunk) - stream.avail_out));
        if (out.size() > limit) {
            result = Inflated::TooLarge;
            break;
        }
    }
    inflateEnd(&stream);
    if (result != Inflated::Ok)
        out.clear();
    return result;
}

} // namespace

ClientPass::ClientPass(QObject *parent, DbManager *db, ClientApplyPool *pool, Metrics &metrics,
    const Settings &settings, const SyncTable &table)
    : QObject(parent)
    , db(db)
    , pool(pool)
    , settings(settings)
    , localTable(table.effectiveClientTableName())
{
    baseUrl = firstUrl(table);
    QList<DbManager::KeyColumn> keys;
    // Without the key, pages are asked for by offset alone, as plain peers do.
    if (TableCatalog(*db).primaryKeyColumns(SqlNames::foldedName(localTable), keys)) {
        for (const DbManager::KeyColumn &key : qAsConst(keys))
            keyColumns << key.name;
    }
    connect(pool, &ClientApplyPool::applied, this, &ClientPass::pageApplied);
    progress
        = new ClientPassProgress(this, metrics, settings.serverId, localTable, table.SyncTime());
}

QUrl ClientPass::firstUrl(const SyncTable &table)
{
    QUrlQuery query;
    query.addQueryItem(QI_TABLE, table.serverTableName());
    // A null value would drop the "=" and send the item bare. QUrlQuery takes a value whose every
    // '%' is followed by two hex digits as already encoded ("year LIKE '%2023'" would arrive as
    // "year LIKE ' 23'"), so the filter's '%' go out escaped and the server decodes them back.
    QString filter = table.filter().isNull() ? QStringLiteral("") : table.filter();
    query.addQueryItem(QI_FILTER, filter.replace(QLatin1Char('%'), QLatin1String("%25")));
    query.addQueryItem(QI_COMPRESS, QStringLiteral("true"));
    if (!table.triggerTableName().isEmpty())
        query.addQueryItem(QI_TRIG_TABLE, table.triggerTableName());

    const QDateTime lastSync = table.isSyncFromModified()
        ? SyncBookkeeping(*db).getSyncTimestampFromModified(localTable, table.syncModGoupBy())
        : SyncBookkeeping(*db).getSyncTimestamp(settings.serverId, localTable);
    // Ask again for the last hour before the recorded time.
    if (lastSync.isValid())
        query.addQueryItem(
            QI_TIMESTAMP, QString::number(lastSync.addSecs(-3600).toMSecsSinceEpoch()));

    QUrl url;
    url.setScheme(settings.transport.scheme());
    url.setHost(settings.ip);
    url.setPort(settings.port);
    url.setPath(PATH_UPDATED);
    url.setQuery(query);
    return url;
}

void ClientPass::start()
{
    manager = new ClientPassManager(settings.transport, this);
    requestTimer = new QTimer(this);
    requestTimer->setSingleShot(true);
    connect(requestTimer, &QTimer::timeout, this, &ClientPass::requestTooSlow);
    passTimer = new QTimer(this);
    passTimer->setSingleShot(true);
    connect(passTimer, &QTimer::timeout, this, &ClientPass::passTooSlow);
    passTimer->start(settings.passDeadline);
    syncStart = QDateTime::currentDateTime();
    request(0, QJsonObject());
}

void ClientPass::request(int offset, const QJsonObject &after)
{
    QUrl url = baseUrl;
    QUrlQuery query(url);
    if (offset > 0)
        query.addQueryItem(QI_OFFSET, QString::number(offset));
    // Every byte but the unreserved ones escaped: the server decodes the item fully and reads
    // '+' as itself.
    if (!after.isEmpty())
        query.addQueryItem(QI_AFTER, PageContinuation::queryValue(after));
    url.setQuery(query);

    QNetworkRequest request(url);
    // Later requests of a pass carry no User-Agent of their own.
    if (offset == 0 && phase == Phase::Rows)
        request.setRawHeader("User-Agent", "ZeZarUvirive 1.0");
    // Asked for nothing else, so Qt does not inflate a gzip body on its own and without limit.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(settings.transferTimeout);
    received.clear();
    abortError.clear();
    reply = manager->get(request);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ClientPass::checkHead);
    connect(reply, &QNetworkReply::readyRead, this, &ClientPass::readAnswer);
    connect(reply, &QNetworkReply::finished, this, &ClientPass::replyFinished);
    requestTimer->start(settings.requestDeadline);
}

void ClientPass::checkHead()
{
    if (!reply)
        return;
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        abortAnswer(tr("Refused Content-Encoding %1").arg(QString::fromLatin1(encoding)));
        return;
    }
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && length > settings.maxAnswerBytes)
        abortAnswer(tooLarge());
}

void ClientPass::readAnswer()
{
    if (!reply)
        return;
    received += reply->readAll();
    if (received.size() > settings.maxAnswerBytes)
        abortAnswer(tooLarge());
}

void ClientPass::requestTooSlow()
{
    abortAnswer(tr("No complete answer within %1 s").arg(settings.requestDeadline / 1000));
}

void ClientPass::abortAnswer(const QString &error)
{
    if (!reply || ended)
        return;
    warn(error);
    abortError = error;
    received = QByteArray();
    reply->abort();
}

QString ClientPass::tooLarge() const
{
    return tr("Answer larger than the limit of %1 bytes").arg(settings.maxAnswerBytes);
}

// Names the table, the server and the address, so the operator sees which peer misbehaves.
void ClientPass::warn(const QString &error) const
{
    // One arg() call: a '%' in a name or in the error is not taken as a place holder.
    qWarning().noquote() << QStringLiteral("Pulling %1 from server %2 (%3:%4): %5")
                                .arg(localTable, settings.serverId, settings.ip,
                                    QString::number(settings.port), error);
}

void ClientPass::replyFinished()
{
    QNetworkReply *done = qobject_cast<QNetworkReply *>(sender());
    if (!done || done != reply || ended)
        return;
    reply = nullptr;
    requestTimer->stop();
    done->deleteLater();
    QJsonArray page;
    if (!takePage(done, page))
        return;
    if (page.size() >= PageSize) {
        QUrlQuery query(done->request().url());
        nextOffset = query.queryItemValue(QI_OFFSET).toInt() + PageSize;
        nextAfter = continuation(page);
        // A peer that answers the same continuation with the same page again would be asked
        // for it for ever: that request goes by offset alone.
        if (QJsonDocument(nextAfter).toJson(QJsonDocument::Compact)
            == query.queryItemValue(QI_AFTER, QUrl::FullyDecoded).toUtf8())
            nextAfter = QJsonObject();
        nextPending = true;
    } else {
        phaseAnswered = true;
    }
    // The next request leaves before this page's keys are worked out.
    if (!page.isEmpty())
        waiting.append({page, {}});
    requestNextIfRoom();
    if (!page.isEmpty())
        waiting.last().keys = pageKeys(page);
    dispatch();
    requestNextIfRoom();
    advance();
}

// The page of a finished reply; false when the pass failed on it.
bool ClientPass::takePage(QNetworkReply *done, QJsonArray &page)
{
    if (!abortError.isEmpty()) {
        fail(abortError);
        return false;
    }
    if (done->error() != QNetworkReply::NoError) {
        fail(done->errorString());
        return false;
    }
    received += done->readAll();
    if (received.size() > settings.maxAnswerBytes) {
        abortError = tooLarge();
        warn(abortError);
        fail(abortError);
        return false;
    }
    QByteArray body;
    body.swap(received);
    if (QUrlQuery(done->request().url()).queryItemValue(QI_COMPRESS) == QLatin1String("true")
        && !inflateBody(body))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    body.clear();
    if (doc.isNull()) {
        fail(tr("Invalid JSON received"));
        return false;
    }
    if (!doc.isArray()) {
        fail(tr("Invalid JSON Array received"));
        return false;
    }
    page = doc.array();
    return true;
}

// Inflates at most the answer limit, whatever size the body declares.
bool ClientPass::inflateBody(QByteArray &body)
{
    QByteArray inflated;
    const Inflated result = inflateBounded(body, settings.maxAnswerBytes, inflated);
    body.clear();
    if (result == Inflated::TooLarge) {
        const QString error
            = tr("Inflated answer larger than the limit of %1 bytes").arg(settings.maxAnswerBytes);
        warn(error);
        fail(error);
        return false;
    }
    if (result == Inflated::Corrupt)
        warn(QStringLiteral("corrupt compressed answer"));
    body.swap(inflated);
    return true;
}

// The sort key of the page's last row, as the server continues after it; empty when a member is
// missing, so that the next request pages by offset alone.
QJsonObject ClientPass::continuation(const QJsonArray &page) const
{
    QStringList names;
    if (phase == Phase::Rows) {
        if (keyColumns.isEmpty())
            return QJsonObject();
        names << QStringLiteral("modified") << keyColumns;
    } else {
        names << QStringLiteral("deleted") << QStringLiteral("id");
    }
    const QJsonObject last = page.last().toObject();
    QJsonObject after;
    for (const QString &name : qAsConst(names)) {
        const QJsonValue value = last.value(name);
        if (value.isUndefined() || value.isNull())
            return QJsonObject();
        after.insert(name, value);
    }
    return after;
}

// At most one page more than there are apply connections is held: one in each worker, one
// waiting, and the one being received.
void ClientPass::requestNextIfRoom()
{
    if (ended || !nextPending || reply)
        return;
    if (waiting.size() + applying.size() > pool->connections())
        return;
    nextPending = false;
    request(nextOffset, nextAfter);
}

void ClientPass::dispatch()
{
    if (ended)
        return;
    while (!waiting.isEmpty()) {
        const Page &page = waiting.first();
        const quint64 ticket = pool->submit(page.rows, localTable, page.keys);
        if (ticket == 0)
            return;
        applying.insert(ticket);
        progress->pageSubmitted(ticket, page.rows);
        waiting.removeFirst();
    }
}

// The keys a page of changed rows writes. Deleted keys only delete, which two connections may
// do at once; they are applied after every page of rows anyway.
QSet<QString> ClientPass::pageKeys(const QJsonArray &page) const
{
    QSet<QString> keys;
    if (phase == Phase::Deleted)
        return keys;
    if (keyColumns.isEmpty())
        return {ClientApplyPool::AllKeys};
    keys.reserve(page.size());
    for (const QJsonValue &element : page) {
        const QJsonObject row = element.toObject();
        QString key;
        for (const QString &column : keyColumns)
            appendKeyText(row.value(column), key);
        keys.insert(key);
    }
    return keys;
}

// The text of one key value: equal values give equal texts. Texts that coincide for different
// keys only make two pages wait for each other.
void ClientPass::appendKeyText(const QJsonValue &value, QString &key)
{
    const double exactInteger = 9007199254740992.0; // 2^53
    key += QChar(0x1f);
    switch (value.type()) {
    case QJsonValue::String:
        key += QLatin1Char('s') + value.toString();
        break;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (qAbs(number) < exactInteger && number == double(qint64(number)))
            key += QLatin1Char('i') + QString::number(qint64(number));
        else
            key += QLatin1Char('d') + QString::number(number, 'g', 17);
        break;
    }
    case QJsonValue::Bool:
        key += value.toBool() ? QLatin1String("t") : QLatin1String("f");
        break;
    default: // null, missing, or what no key holds
        key += QLatin1Char('n')
            + QString::fromUtf8(QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact));
    }
}

void ClientPass::pageApplied(quint64 ticket, bool ok)
{
    if (ended)
        return;
    if (applying.remove(ticket) && !ok) {
        fail(tr("DB Error"));
        return;
    }
    progress->pageApplied(ticket, phase == Phase::Deleted);
    // Any worker that became idle may take a page of this pass.
    dispatch();
    requestNextIfRoom();
    advance();
}

// Moves on once the phase's pages have all arrived and been applied.
void ClientPass::advance()
{
    if (ended || !phaseAnswered || reply || nextPending || !waiting.isEmpty()
        || !applying.isEmpty())
        return;
    if (phase == Phase::Rows) {
        phase = Phase::Deleted;
        phaseAnswered = false;
        baseUrl.setPath(PATH_DELETED);
        request(0, QJsonObject());
        return;
    }
    ended = true;
    passTimer->stop();
    progress->finished();
    emit finished(localTable, syncStart);
}

void ClientPass::passTooSlow()
{
    const QString error = tr("Pass not finished within %1 s").arg(settings.passDeadline / 1000);
    warn(error);
    fail(error);
}

// Pages still waiting are dropped and outcomes of pages being applied are ignored; pages already
// applied stay, which is harmless as applying is idempotent.
void ClientPass::fail(const QString &error)
{
    if (ended)
        return;
    ended = true;
    waiting.clear();
    applying.clear();
    received = QByteArray();
    requestTimer->stop();
    passTimer->stop();
    if (reply) {
        QNetworkReply *inFlight = reply;
        reply = nullptr;
        inFlight->abort();
    }
    emit failed(localTable, error);
}
