#include "client/pass.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrlQuery>

#include "client/applypool.h"
#include "client/bulkpull.h"
#include "client/passmanager.h"
#include "client/passprogress.h"
#include "db/bulkapplier.h"
#include "db/dbmanager.h"
#include "db/feedcursor.h"
#include "db/pagecontinuation.h"
#include "db/sqlnames.h"
#include "db/syncbookkeeping.h"
#include "db/tablecatalog.h"
#include "protocol/names.h"
#include "protocol/printabletext.h"

using namespace Protocol_NS;

ClientPass::ClientPass(QObject *parent, DbManager *db, ClientApplyPool *pool, Metrics &metrics,
    const Settings &settings, const SyncTable &table)
    : QObject(parent)
    , db(db)
    , pool(pool)
    , settings(settings)
    , localTable(table.effectiveClientTableName())
    , received(settings.maxAnswerBytes)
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
    firstPull = !lastSync.isValid() && !table.isSyncFromModified();
    // Ask again for the last hour before the recorded time.
    if (lastSync.isValid())
        query.addQueryItem(
            QI_TIMESTAMP, QString::number(lastSync.addSecs(-3600).toMSecsSinceEpoch()));
    // The feed's items go with those of a plain request: a server that does not know them
    // answers that as before.
    if (settings.feed) {
        const QString cursor = SyncBookkeeping(*db).feedCursor(settings.serverId, localTable);
        firstPull = firstPull && cursor.isEmpty();
        query.addQueryItem(QI_CURSOR, cursor.isNull() ? QStringLiteral("") : cursor);
        if (!settings.siteName.isEmpty())
            query.addQueryItem(QI_SKIP_ORIGIN, settings.siteName);
    }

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
    handshakeTimer = new QTimer(this);
    handshakeTimer->setSingleShot(true);
    connect(handshakeTimer, &QTimer::timeout, this, &ClientPass::handshakeTooSlow);
    syncStart = QDateTime::currentDateTime();
    // The offer goes with every request of the pass, as the feed's items do; a server answers it
    // on the first alone.
    bulkOffered = takesBulk();
    if (bulkOffered)
        setQueryItem(QI_BULK, QString::fromLatin1(BULK_RANGES));
    request(0, QJsonObject());
}

// A first pull of a table with a key that takes set statements, from a server that feeds.
bool ClientPass::takesBulk() const
{
    return settings.bulk && settings.feed && firstPull && !keyColumns.isEmpty()
        && BulkApplier::takesBulk(*db, localTable);
}

void ClientPass::startBulk()
{
    QList<DbManager::TableColumn> columns;
    QSet<QString> names;
    if (TableCatalog(*db).tableColumns(SqlNames::foldedName(localTable), columns)) {
        for (const DbManager::TableColumn &column : qAsConst(columns))
            names.insert(column.name);
    }
    const ClientBulkRange::Limits limits {settings.maxAnswerBytes, settings.requestDeadline,
        settings.transferTimeout, settings.transport.isTls() ? settings.handshakeDeadline : 0};
    bulk = new ClientBulkPull(this, manager, pool, baseUrl, localTable, keyColumns, names, limits);
    connect(bulk, &ClientBulkPull::declined, this, [this](const QString &why) {
        qInfo().noquote() << QStringLiteral("Pulling %1 from server %2: %3; pulling by pages")
                                 .arg(localTable, settings.serverId, why);
        bulk->deleteLater();
        bulk = nullptr;
        bulkOffered = false;
        request(0, QJsonObject());
    });
    connect(bulk, &ClientBulkPull::failed, this, [this](const QString &error, bool told) {
        if (told)
            warn(error);
        fail(error);
    });
    connect(bulk, &ClientBulkPull::rangeApplied, progress, &ClientPassProgress::rangeApplied);
    connect(bulk, &ClientBulkPull::finished, this, &ClientPass::bulkFinished);
    bulk->start();
}

// The pass goes on as a full pass of the feed under the snapshot the ranges were taken with:
// pages for the ranges left to them, then the deleted keys.
void ClientPass::bulkFinished(const QString &cursor, const QString &site,
    const QList<ClientBulkPull::Range> &fallBack, qint64 rows)
{
    bulk->deleteLater();
    bulk = nullptr;
    if (ended)
        return;
    feed = Feed::Full;
    upto = cursor;
    origin = site;
    live = settings.waitSeconds > 0;
    setQueryItem(QI_CURSOR_UPTO, upto);
    Q_UNUSED(rows)
    if (fallBack.isEmpty()) {
        phaseAnswered = true;
        advance();
        return;
    }
    QUrlQuery query(baseUrl);
    const QString filter = query.queryItemValue(QI_FILTER, QUrl::FullyDecoded);
    const QString pages = ClientBulkPull::pagesFilter(fallBack, keyColumns, filter);
    if (!pages.isEmpty()) {
        // Escaped as the configured filter is (firstUrl).
        QString encoded = pages;
        setQueryItem(QI_FILTER, encoded.replace(QLatin1Char('%'), QLatin1String("%25")));
    }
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
    if (feed == Feed::Changes && !nextPosition.isEmpty())
        query.addQueryItem(QI_CURSOR_AFTER, nextPosition);
    // The first request of a pass only: it is the one a server holds while nothing has changed.
    if (settings.feed && feed == Feed::Unknown && settings.waitSeconds > 0)
        query.addQueryItem(QI_WAIT, QString::number(settings.waitSeconds));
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
    reply->setReadBufferSize(ReadBufferBytes);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ClientPass::checkHead);
    connect(reply, &QNetworkReply::readyRead, this, &ClientPass::readAnswer);
    connect(reply, &QNetworkReply::finished, this, &ClientPass::replyFinished);
    requestTimer->start(settings.requestDeadline);
    watchHandshake();
}

// A plain server never answers a TLS client's first bytes, or answers them in plain text: the
// first handshake of a pass has a deadline of its own, far shorter than the request's.
void ClientPass::watchHandshake()
{
    handshakeErrors.clear();
    if (!settings.transport.isTls())
        return;
    QNetworkReply *sent = reply;
    connect(reply, &QNetworkReply::encrypted, this, [this, sent] { handshakeDone(sent); });
    connect(reply, &QNetworkReply::sslErrors, this, [this, sent](const QList<QSslError> &errors) {
        if (sent != reply)
            return;
        for (const QSslError &error : errors)
            handshakeErrors << error.errorString();
    });
    if (!handshook)
        handshakeTimer->start(settings.handshakeDeadline);
}

void ClientPass::handshakeDone(QNetworkReply *from)
{
    if (from != reply)
        return;
    handshook = true;
    handshakeTimer->stop();
}

void ClientPass::handshakeTooSlow()
{
    abortAnswer(tr("TLS handshake failed: no TLS answer within %1 s")
                    .arg(settings.handshakeDeadline / 1000));
}

void ClientPass::checkHead()
{
    if (!reply)
        return;
    const QString refused = received.takeHead(*reply);
    if (!refused.isEmpty())
        abortAnswer(refused);
}

// Bytes are counted as they arrive, and the request is aborted before the first byte beyond the
// limit is taken.
void ClientPass::readAnswer()
{
    if (reply && !received.readFrom(reply))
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
    received.clear();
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
    handshakeTimer->stop();
    done->deleteLater();
    if (cursorExpired(done)) {
        restartFull();
        return;
    }
    QJsonArray page;
    const bool firstAnswer = feed == Feed::Unknown;
    if (!takePage(done, page) || !takeFeedHead(done))
        return;
    // The server has the bulk form: the table's rows come in ranges under a snapshot of their
    // own, and this first page is left unapplied.
    if (firstAnswer && bulkOffered && feed == Feed::Full
        && done->rawHeader(HEADER_BULK).trimmed() == BULK_RANGES) {
        startBulk();
        return;
    }
    if (feed == Feed::Changes) {
        // The feed's pages are as long as the server makes them; its header says where the
        // next one starts.
        nextPending = !nextPosition.isEmpty();
        phaseAnswered = !nextPending;
    } else if (page.size() >= PageSize) {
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

// The page of a finished reply; false when the pass failed on it. The body is parsed once and
// released as soon as it is: the page shares the parsed document.
bool ClientPass::takePage(QNetworkReply *done, QJsonArray &page)
{
    if (!abortError.isEmpty()) {
        fail(abortError);
        return false;
    }
    if (done->error() != QNetworkReply::NoError) {
        fail(replyError(done));
        return false;
    }
    QByteArray text;
    if (!takeText(done, text))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    text = QByteArray();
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

// The JSON text of a finished reply, inflated at most to the answer limit whatever size the
// body declares; false when the pass failed on it.
bool ClientPass::takeText(QNetworkReply *done, QByteArray &text)
{
    QString error = tooLarge();
    if (received.readFrom(done)) {
        const bool compressed
            = QUrlQuery(done->request().url()).queryItemValue(QI_COMPRESS) == QLatin1String("true");
        const ClientAnswerBody::Text result = received.takeText(compressed, text);
        if (result != ClientAnswerBody::Text::TooLarge) {
            // A corrupt body leaves no text, which fails as JSON.
            if (result == ClientAnswerBody::Text::Corrupt)
                warn(QStringLiteral("corrupt compressed answer"));
            return true;
        }
        error
            = tr("Inflated answer larger than the limit of %1 bytes").arg(settings.maxAnswerBytes);
    }
    received.clear();
    warn(error);
    fail(error);
    return false;
}

// The reply's error string; a failed TLS handshake says so, with what went wrong in it.
QString ClientPass::replyError(QNetworkReply *done)
{
    // A server that knows signing says why it refused; its text is shown printable only.
    const QByteArray refusal
        = PrintableText::ascii(done->rawHeader(QByteArrayLiteral("X-Sync-Refused")), 200);
    if (!refusal.isEmpty()) {
        const QString error
            = tr("refused by %1: %2").arg(settings.serverId, QString::fromLatin1(refusal));
        warn(error);
        return error;
    }
    const QNetworkReply::NetworkError code = done->error();
    const bool handshake = settings.transport.isTls()
        && (code == QNetworkReply::SslHandshakeFailedError
            || (!handshook && code == QNetworkReply::RemoteHostClosedError));
    if (!handshake)
        return done->errorString();
    const QString error
        = tr("TLS handshake failed: %1")
              .arg(handshakeErrors.isEmpty() ? done->errorString()
                                             : handshakeErrors.join(QLatin1String("; ")));
    warn(error);
    return error;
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
        const quint64 ticket = pool->submit(page.rows, localTable, page.keys, origin);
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
        appendBounded(QLatin1Char('s'), value.toString(), key);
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
        appendBounded(QLatin1Char('n'),
            QString::fromUtf8(QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact)),
            key);
    }
}

// The texts are held while their page is applied: a long one, which a peer's page may hold in
// every row, stands as its length and digest (kind in upper case), far smaller than the value.
void ClientPass::appendBounded(QLatin1Char kind, const QString &text, QString &key)
{
    if (text.size() <= LongKeyText) {
        key += kind + text;
        return;
    }
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char *>(text.utf16()), text.size() * 2),
        QCryptographicHash::Sha256);
    key += QChar(kind).toUpper() + QString::number(text.size()) + QLatin1Char(':')
        + QString::fromLatin1(digest.toBase64());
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
    if (phase == Phase::Rows && !withoutDeletedKeys) {
        phase = Phase::Deleted;
        nextPosition.clear();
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

bool ClientPass::movedNothing() const
{
    return progress->movedNothing();
}

QString ClientPass::reachedCursor() const
{
    return feed == Feed::Full || feed == Feed::Changes ? upto : QString();
}

// The feed's header lines of an answer; false when the pass failed on them. The first answer
// tells whether the server feeds: without its cursor, the pass goes on as a plain one, whose
// first request this was too.
bool ClientPass::takeFeedHead(QNetworkReply *done)
{
    if (!settings.feed || feed == Feed::Off)
        return true;
    if (feed == Feed::Unknown) {
        if (!done->hasRawHeader(HEADER_CURSOR)) {
            feed = Feed::Off;
            return true;
        }
        const QString cursor = QString::fromLatin1(done->rawHeader(HEADER_CURSOR).trimmed());
        if (!FeedCursor::isSnapshot(cursor)) {
            warn(QStringLiteral("the server's cursor is not a snapshot"));
            fail(tr("Invalid cursor received"));
            return false;
        }
        upto = cursor;
        origin = QString::fromLatin1(
            PrintableText::ascii(done->rawHeader(HEADER_SITE).trimmed(), MaxSiteNameLength));
        const QString since = QUrlQuery(baseUrl).queryItemValue(QI_CURSOR, QUrl::FullyDecoded);
        feed = since.isEmpty() ? Feed::Full : Feed::Changes;
        const int held = done->rawHeader(HEADER_WAIT).trimmed().toInt();
        live = settings.waitSeconds > 0 && held > 0 && held <= MaxWaitSeconds;
        withoutDeletedKeys
            = feed == Feed::Changes && done->rawHeader(HEADER_DELETED).trimmed() == DELETED_NONE;
        setQueryItem(QI_CURSOR_UPTO, upto);
    }
    nextPosition.clear();
    if (feed != Feed::Changes || !done->hasRawHeader(HEADER_CURSOR_NEXT))
        return true;
    QString txid, id;
    nextPosition = QString::fromLatin1(done->rawHeader(HEADER_CURSOR_NEXT).trimmed());
    if (!FeedCursor::isPosition(nextPosition, txid, id)) {
        warn(QStringLiteral("the server's next log position is not one"));
        fail(tr("Invalid cursor received"));
        return false;
    }
    return true;
}

bool ClientPass::cursorExpired(QNetworkReply *done)
{
    return settings.feed && abortError.isEmpty()
        && done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 410
        && done->rawHeader(HEADER_FEED).trimmed() == FEED_EXPIRED;
}

// The log no longer holds every change since the cursor: one full pass by key, which keeps the
// local rows and the newer-wins rule, takes a fresh cursor. Once a pass, from its rows again
// when the log was trimmed between its phases.
void ClientPass::restartFull()
{
    if (restarted) {
        fail(tr("Cursor expired"));
        return;
    }
    restarted = true;
    warn(QStringLiteral("cursor expired on the server; pulling the whole table once"));
    feed = Feed::Unknown;
    phase = Phase::Rows;
    baseUrl.setPath(PATH_UPDATED);
    setQueryItem(QI_CURSOR, QString());
    setQueryItem(QI_CURSOR_UPTO, QString());
    waiting.clear();
    nextPending = false;
    phaseAnswered = false;
    request(0, QJsonObject());
}

// Replaces (or with an empty value of the upto cursor, drops) one query item of the pass.
void ClientPass::setQueryItem(const QString &name, const QString &value)
{
    QUrlQuery query(baseUrl);
    query.removeAllQueryItems(name);
    if (!value.isEmpty() || name == QI_CURSOR)
        query.addQueryItem(name, value.isNull() ? QStringLiteral("") : value);
    baseUrl.setQuery(query);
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
    if (bulk) {
        bulk->abort();
        bulk->deleteLater();
        bulk = nullptr;
    }
    waiting.clear();
    applying.clear();
    received.clear();
    requestTimer->stop();
    handshakeTimer->stop();
    passTimer->stop();
    if (reply) {
        QNetworkReply *inFlight = reply;
        reply = nullptr;
        inFlight->abort();
    }
    emit failed(localTable, error);
}
