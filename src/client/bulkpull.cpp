/*
 * Copies a table's first rows in key ranges that run side by side through the apply pool. start()
 * requests the range bounds, rangesAnswered() turns them into the pending queue, and schedule()
 * moves ranges from pending to running as the pool hands out tickets. Each range reports back by
 * signal into the shared rows, fallBack and running members, and maybeFinish() closes the pull
 * once nothing is pending or running. The ended flag marks a settled outcome and stops further
 * scheduling. pagesFilter() stands apart from this state and writes leftover ranges as a filter
 * condition.
 */
#include "client/bulkpull.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include "client/applypool.h"
#include "db/bulkapplier.h"
#include "db/feedcursor.h"
#include "db/filterparser.h"
#include "db/pagecontinuation.h"
#include "db/sqlnames.h"
#include "protocol/names.h"
#include "protocol/printabletext.h"

using namespace Protocol_NS;

namespace {

// Ranges asked for per apply connection: a few each, so that a slow range does not leave the
// others idle at the end.
const int RangesPerConnection = 2;

// "'text'" in the filter language.
QString filterLiteral(const QString &text)
{
    // Doubling the quotes keeps a value inside its literal: O'Brien becomes 'O''Brien'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString boundText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // A bare number is serialized by wrapping it in an array and cutting the brackets off: 12
    // gives "[12]", then "12".
    return QString::fromUtf8(QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// The rows after bound (above: true) or up to it, compared as the key in column order.
QString keyCondition(const QStringList &keys, const QJsonObject &bound, bool above)
{
    // Built from the last key column outwards. For keys a, b and bound a=1, b=2, above gives (a >
    // '1' OR (a = '1' AND b > '2')), and up to gives (a < '1' OR (a = '1' AND b <= '2')). Only the
    // last column takes <=, so the bound row itself belongs to the lower range and adjacent ranges
    // neither overlap nor leave a gap.
    QString condition;
    for (int i = keys.size() - 1; i >= 0; --i) {
        const QString column = keys.at(i);
        const QString value = filterLiteral(boundText(bound.value(column)));
        const bool last = i == keys.size() - 1;
        const QString strict = QStringLiteral("%1 %2 %3").arg(column, above ? ">" : "<", value);
        if (last) {
            condition = QStringLiteral("%1 %2 %3").arg(column, above ? ">" : "<=", value);
            continue;
        }
        // The four texts go into one arg() call, which substitutes them in a single pass; chained
        // calls would also replace a "%1" that occurs inside a key value.
        condition
            = QStringLiteral("(%1 OR (%2 = %3 AND %4))").arg(strict, column, value, condition);
    }
    return condition;
}

} // namespace

ClientBulkPull::ClientBulkPull(QObject *parent, QNetworkAccessManager *manager,
    ClientApplyPool *pool, const QUrl &firstUrl, const QString &localTable,
    const QStringList &keyColumns, const QSet<QString> &localColumns,
    const ClientBulkRange::Limits &limits)
    : QObject(parent)
    , manager(manager)
    , pool(pool)
    , firstUrl(firstUrl)
    , localTable(localTable)
    , keyColumns(keyColumns)
    , localColumns(localColumns)
    , limits(limits)
{
    // A ticket refused in schedule() is asked for again here, when the pool reports applied work.
    connect(pool, &ClientApplyPool::applied, this, &ClientBulkPull::schedule);
}

void ClientBulkPull::start()
{
    QUrl url = firstUrl;
    url.setPath(PATH_RANGES);
    QUrlQuery query(url);
    query.removeAllQueryItems(QI_CURSOR_UPTO);
    query.removeAllQueryItems(QI_BULK);
    // A pool of 4 connections asks for 8 ranges.
    query.addQueryItem(QI_RANGES, QString::number(pool->connections() * RangesPerConnection));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "ZeZarUvirive 1.0");
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(limits.transferTimeout);
    reply = manager->get(request);
    // One byte over the limit fits in the buffer, so rangesRead() can tell an oversized answer
    // from one of exactly the limit.
    reply->setReadBufferSize(MaxRangesAnswer + 1);
    connect(reply, &QNetworkReply::readyRead, this, &ClientBulkPull::rangesRead);
    connect(reply, &QNetworkReply::finished, this, &ClientBulkPull::rangesAnswered);
    deadline = new QTimer(this);
    deadline->setSingleShot(true);
    // timedOut is set before the abort because abort() emits finished at once, and
    // rangesAnswered() reads it there. The timer may also fire after the pull's own abort() has
    // dropped the reply, hence the null check.
    connect(deadline, &QTimer::timeout, this, [this] {
        timedOut = tr("No complete answer within %1 s").arg(limits.requestDeadline / 1000);
        if (reply)
            reply->abort();
    });
    deadline->start(limits.requestDeadline);
    // A plain server never answers a TLS client's first bytes.
    if (limits.handshakeDeadline > 0) {
        handshake = new QTimer(this);
        handshake->setSingleShot(true);
        connect(handshake, &QTimer::timeout, this, [this] {
            timedOut = tr("TLS handshake failed: no TLS answer within %1 s")
                           .arg(limits.handshakeDeadline / 1000);
            if (reply)
                reply->abort();
        });
        // The end of the handshake stops only this timer; the overall deadline keeps running until
        // the answer is complete.
        connect(reply, &QNetworkReply::encrypted, handshake, &QTimer::stop);
        handshake->start(limits.handshakeDeadline);
    }
}

void ClientBulkPull::rangesRead()
{
    if (!reply)
        return;
    answer += reply->readAll();
    // This abort leaves timedOut empty and comes after the status line, so rangesAnswered()
    // declines the bulk form rather than failing the pass.
    if (answer.size() > MaxRangesAnswer)
        reply->abort();
}

void ClientBulkPull::rangesAnswered()
{
    QNetworkReply *done = reply;
    if (!done || ended)
        return;
    // schedule() and maybeFinish() do nothing while reply is set, so clearing it opens both.
    reply = nullptr;
    deadline->stop();
    if (handshake)
        handshake->stop();
    done->deleteLater();
    // A server that does not answer fails the pass as its first page would.
    const int status = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only a timeout or an error without any HTTP status fails the pull. An answered error, such
    // as status 500, goes on to takeRanges() and is declined. The second argument of failed is
    // true for a timeout alone.
    if (!timedOut.isEmpty() || (done->error() != QNetworkReply::NoError && status == 0)) {
        ended = true;
        emit failed(timedOut.isEmpty() ? done->errorString() : timedOut, !timedOut.isEmpty());
        return;
    }
    QString why;
    if (!takeRanges(done, why)) {
        answer.clear();
        ended = true;
        emit declined(why);
        return;
    }
    answer.clear();
    schedule();
    maybeFinish();
}

bool ClientBulkPull::takeRanges(QNetworkReply *done, QString &why)
{
    const int status = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404) {
        why = QStringLiteral("the server has no bulk form");
        return false;
    }
    if (done->error() != QNetworkReply::NoError || status != 200) {
        why = QStringLiteral("its ranges were not answered (%1)")
                  .arg(done->error() != QNetworkReply::NoError ? done->errorString()
                                                               : QString::number(status));
        return false;
    }
    // Bytes that arrived after the last readyRead are still in the reply and complete the JSON.
    answer += done->readAll();
    cursor = QString::fromLatin1(done->rawHeader(HEADER_CURSOR).trimmed());
    if (!FeedCursor::isSnapshot(cursor)) {
        why = QStringLiteral("its ranges came without the feed's snapshot");
        return false;
    }
    site = QString::fromLatin1(
        PrintableText::ascii(done->rawHeader(HEADER_SITE).trimmed(), MaxSiteNameLength));
    // An oversized answer becomes a null document, which has no bounds array and is declined by
    // the next check.
    const QJsonDocument doc
        = answer.size() <= MaxRangesAnswer ? QJsonDocument::fromJson(answer) : QJsonDocument();
    const QJsonValue bounds = doc.object().value(QLatin1String("bounds"));
    if (!bounds.isArray() || bounds.toArray().size() > MaxBounds) {
        why = QStringLiteral("its ranges are not a list of at most %1 bounds").arg(MaxBounds);
        return false;
    }
    // Each bound closes one range and opens the next: bounds k1, k2 give (open, k1], (k1, k2] and
    // (k2, open). An empty list gives a single range open on both sides. If a later bound is bad,
    // pending keeps the earlier ranges, and the caller must set ended so that they are not
    // scheduled.
    QJsonObject from;
    for (const QJsonValue &value : bounds.toArray()) {
        QJsonObject to;
        if (!takeBound(value, to)) {
            why = QStringLiteral("a bound of its ranges is not a key of the local table");
            return false;
        }
        pending.append({from, to});
        from = to;
    }
    pending.append({from, QJsonObject()});
    return true;
}

// A bound names the key columns exactly, each a string or a number.
bool ClientBulkPull::takeBound(const QJsonValue &value, QJsonObject &bound) const
{
    bound = value.toObject();
    // A value that is no object arrives here as an empty one and fails on size. Equal size plus
    // the presence of every key column rules out extra members; null, boolean and missing members
    // fail the type test.
    if (bound.size() != keyColumns.size())
        return false;
    for (const QString &key : keyColumns) {
        const QJsonValue member = bound.value(key);
        if (!member.isString() && !member.isDouble())
            return false;
    }
    return QJsonDocument(bound).toJson(QJsonDocument::Compact).size()
        <= PageContinuation::MaxLength;
}

QUrl ClientBulkPull::rangeUrl(const Range &range) const
{
    QUrl url = firstUrl;
    url.setPath(PATH_COPY);
    QUrlQuery query(url);
    // The other items of the first request, such as the table and filter, stay in the URL and so
    // apply to each range.
    for (const QString &item : {QI_CURSOR, QI_CURSOR_UPTO, QI_SKIP_ORIGIN, QI_BULK})
        query.removeAllQueryItems(item);
    // The first range has no lower bound and the last no upper one; an empty side is left out of
    // the query.
    if (!range.from.isEmpty())
        query.addQueryItem(QI_FROM, PageContinuation::queryValue(range.from));
    if (!range.to.isEmpty())
        query.addQueryItem(QI_TO, PageContinuation::queryValue(range.to));
    url.setQuery(query);
    return url;
}

void ClientBulkPull::schedule()
{
    const int most = qMin(pool->connections(), MostParallel);
    while (!ended && !reply && !pending.isEmpty() && running.size() < most) {
        // The ticket is reserved before a range leaves the queue, so a refusal (0) loses nothing
        // and the range waits for the pool's next applied signal.
        const quint64 ticket = pool->reserveRange(localTable);
        if (ticket == 0)
            return;
        const Range range = pending.takeFirst();
        auto *pull = new ClientBulkRange(
            this, manager, pool, ticket, rangeUrl(range), localColumns, site, limits);
        running.append(pull);
        // The range is still emitting when this runs, which is why rangeEnded() uses deleteLater()
        // instead of deleting it.
        connect(pull, &ClientBulkRange::applied, this, [this, pull](qint64 applied) {
            rows += applied;
            emit rangeApplied(applied);
            rangeEnded(pull);
        });
        connect(
            pull, &ClientBulkRange::fallBack, this, [this, pull, range](const QString &problem) {
                // This problem concerns the whole table, not one range, so the other ranges are
                // dropped as well instead of failing one by one.
                if (problem == BulkApplier::NoSetStatements) {
                    wholeTableByPages(problem);
                    return;
                }
                qInfo().noquote()
                    << QStringLiteral("Range of %1 after %2 up to %3 taken by pages: %4")
                           .arg(localTable,
                               QString::fromUtf8(
                                   QJsonDocument(range.from).toJson(QJsonDocument::Compact)),
                               QString::fromUtf8(
                                   QJsonDocument(range.to).toJson(QJsonDocument::Compact)),
                               problem);
                fallBack.append(range);
                rangeEnded(pull);
            });
        connect(pull, &ClientBulkRange::failed, this, [this, pull](const QString &error) {
            // Taken out of running first, so that abort() deals only with the other ranges. They
            // are rolled back before the failure is told.
            running.removeOne(pull);
            pull->deleteLater();
            abort();
            emit failed(error, true);
        });
        pull->start();
    }
}

// Every range would fail as this one did: the rows applied stay, and the table goes by pages.
void ClientBulkPull::wholeTableByPages(const QString &problem)
{
    const QString cursorTaken = cursor;
    const QString siteTaken = site;
    const qint64 rowsTaken = rows;
    abort();
    qInfo().noquote() << QStringLiteral("Pulling %1 by pages: %2").arg(localTable, problem);
    // A default Range is open on both sides; pagesFilter() answers it with an empty filter, which
    // means the whole table.
    emit finished(cursorTaken, siteTaken, {Range()}, rowsTaken);
}

void ClientBulkPull::rangeEnded(ClientBulkRange *range)
{
    running.removeOne(range);
    range->deleteLater();
    schedule();
    maybeFinish();
}

void ClientBulkPull::maybeFinish()
{
    // A range still waiting for a ticket keeps the pull open even when nothing is running.
    if (ended || reply || !pending.isEmpty() || !running.isEmpty())
        return;
    ended = true;
    emit finished(cursor, site, fallBack, rows);
}

void ClientBulkPull::abort()
{
    // Set first, so that a schedule() call triggered while the ranges are being stopped starts
    // nothing new.
    ended = true;
    ClientBulkRange::dropReply(reply, this);
    for (ClientBulkRange *range : qAsConst(running)) {
        range->abort();
        range->deleteLater();
    }
    running.clear();
    pending.clear();
}

QString ClientBulkPull::pagesFilter(
    const QList<Range> &ranges, const QStringList &keyColumns, const QString &filter)
{
    for (const QString &key : keyColumns) {
        // keyCondition() writes column names unquoted, so a name that is no plain identifier, or
        // that folding would change, cannot be expressed.
        if (!SqlNames::isIdentifier(key) || SqlNames::foldedName(key) != key)
            return QString();
    }
    QStringList parts;
    for (const Range &range : ranges) {
        QStringList sides;
        if (!range.from.isEmpty())
            sides << keyCondition(keyColumns, range.from, true);
        if (!range.to.isEmpty())
            sides << keyCondition(keyColumns, range.to, false);
        // One range without bounds covers the whole table, so no condition could narrow the pages.
        if (sides.isEmpty())
            return QString();
        parts << QStringLiteral("(%1)").arg(sides.join(QLatin1String(" AND ")));
    }
    QString combined = parts.join(QLatin1String(" OR "));
    // The parentheses keep an OR inside either part from escaping it. Filter c = 'x' with the
    // range after a=1 up to a=5 gives (c = 'x') AND ((a > '1' AND a <= '5')).
    if (!filter.trimmed().isEmpty())
        combined = QStringLiteral("(%1) AND (%2)").arg(filter, combined);
    if (!FilterParser::parse(combined).ok)
        return QString();
    return combined;
}
