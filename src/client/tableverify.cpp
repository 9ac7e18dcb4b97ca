/*
 * Compares a local table with a server's by digests, narrowing down to the rows that differ, and
 * optionally repairs them. The whole key range is asked for first; parts that differ go onto a
 * stack of tasks, to be cut again or compared by row hashes, and differing leaves may add a repair
 * task. Each step follows the same path: next, request, answered, a take method, local work, then
 * next again. One request is under way at a time, so current names the task an answer belongs to.
 * Every path ends in fail or end, which set ended and emit finished.
 */
#include "client/tableverify.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

#include "client/rangefetch.h"
#include "client/verifylocal.h"
#include "db/applyelement.h"
#include "db/dbmanager.h"
#include "db/filterparser.h"
#include "db/pagecontinuation.h"
#include "db/setapplier.h"
#include "db/sqlnames.h"
#include "db/tablecatalog.h"
#include "protocol/names.h"

using namespace Protocol_NS;

namespace {

// Exactly 32 lowercase hex digits. Digests are compared as text, so an uppercase form of the same
// value would count as a difference.
bool isDigest(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Anything but an array gives an empty list, and an item that is not a string gives an empty
// string, so malformed input shows up as a mismatch in checkShape.
QStringList stringsOf(const QJsonValue &value)
{
    QStringList strings;
    for (const QJsonValue &item : value.toArray())
        strings << item.toString();
    return strings;
}

} // namespace

ClientTableVerify::ClientTableVerify(
    QObject *parent, const DbManager *source, const Settings &settings)
    : QObject(parent)
    , settings(settings)
    , fetch(new ClientRangeFetch(
          this, settings.transport, settings.requestDeadline, settings.maxAnswerBytes))
    , local(new ClientVerifyLocal(this, source))
    , deadlineTimer(new QTimer(this))
{
    // The parameter hides the member, so this-> is needed to change the stored copy. Local work
    // uses the folded name, while the server's table name is sent as configured.
    this->settings.localTable = SqlNames::foldedName(settings.localTable);
    connect(fetch, &ClientRangeFetch::answered, this, &ClientTableVerify::answered);
    deadlineTimer->setSingleShot(true);
    // This deadline covers the whole compare, local work included; the fetch applies its own
    // deadline to each request.
    connect(deadlineTimer, &QTimer::timeout, this,
        [this] { fail(tr("Not done within %1 s").arg(this->settings.deadline / 1000)); });
}

ClientTableVerify::Settings ClientTableVerify::settingsFor(const RemoteServerSettings &server,
    const PulledTableSettings &table, const PullSettings &limits, bool repair)
{
    // Zero or a negative number means not configured and gives the fallback; larger values are cut
    // to the maximum. A request deadline of 0 becomes 300 s, and one of 100000 becomes 86400 s.
    const auto limit = [](int configured, int fallback, int maximum) {
        return configured > 0 ? qMin(configured, maximum) : fallback;
    };
    Settings settings;
    settings.serverId = server.id;
    settings.ip = server.ip;
    // Text that is not a number from 0 to 65535 gives port 0.
    settings.port = quint16(server.port.toUShort());
    settings.transport = ClientTransport(server.peer, server.secret, server.tls, server.ca);
    settings.serverTable = table.serverTable;
    settings.localTable = table.clientTable.isEmpty() ? table.serverTable : table.clientTable;
    settings.filter = table.filter;
    settings.repair = repair;
    settings.requestDeadline = 1000 * limit(limits.requestDeadlineS, 300, 86400);
    // The cap keeps the product within an int: 604800 s times 1000 is 604800000 ms.
    settings.deadline = 1000 * limit(limits.passDeadlineS, 3600, 7 * 86400);
    settings.maxAnswerBytes = limit(limits.maxAnswerBytes, 256 * 1024 * 1024, 1024 * 1024 * 1024);
    return settings;
}

void ClientTableVerify::start()
{
    deadlineTimer->start(settings.deadline);
    if (!SqlNames::isTableName(settings.localTable)
        || !SqlNames::isTableName(settings.serverTable)) {
        fail(tr("not a table name: %1").arg(settings.localTable));
        return;
    }
    // The server works out its digests while the local side does.
    openLocal();
    startRoot();
}

// The local table's columns and key, and the digest of all its rows, while the server works
// out its own.
void ClientTableVerify::openLocal()
{
    // Carries the results from the first lambda, which does the database work, to the second,
    // which handles them. The work captures copies and this shared pointer but not the compare
    // object, so it touches none of its members; the other local runs follow the same pattern.
    struct Found
    {
        QString error;
        QStringList columns;
        QStringList keys;
        RangeDigest::Part total;
    };
    auto found = std::make_shared<Found>();
    const QString table = settings.localTable;
    const QString filter = settings.filter;
    local->run(
        [found, table, filter](DbManager &db) {
            RangeDigest digest(db, table, filter);
            QVector<RangeDigest::Part> parts;
            // Without bounds or cut points the digest covers the whole table as one part, which is
            // read below as the total.
            if (!digest.open() || !digest.digests({}, {}, parts)) {
                found->error = digest.error();
                return;
            }
            found->columns = digest.columns();
            found->keys = digest.keyColumns();
            found->total = parts.value(0);
        },
        [this, found](bool opened) {
            // The deadline or a failed request may have ended the compare while the local work
            // ran.
            if (ended)
                return;
            if (localFailed(opened, found->error))
                return;
            columns = found->columns;
            keys = found->keys;
            localTotal = found->total;
            localTotalKnown = true;
            result.rowsHere = localTotal.rows;
            // The server was quicker: its answer was put aside and is handled now that the
            // columns, key and total are known. The flag is cleared before the call.
            if (held) {
                held = false;
                answered(heldStatus, heldText, QString());
            }
        });
}

void ClientTableVerify::startRoot()
{
    // Empty bounds on both sides mean the whole table.
    current = {Step::Parts, {}, {}};
    request(current);
}

void ClientTableVerify::next()
{
    if (ended)
        return;
    if (tasks.isEmpty()) {
        end();
        return;
    }
    // Taken from the end, the tasks form a stack: a range just cut is followed to its leaves
    // before its neighbours, which keeps the list short.
    current = tasks.takeLast();
    request(current);
}

void ClientTableVerify::request(const Task &task)
{
    // Bounds the work a server can cause with answers that keep differing; exactly MaxRequests are
    // sent before the next one fails.
    if (fetch->requests() >= MaxRequests) {
        fail(tr("more than %1 requests").arg(MaxRequests));
        return;
    }
    fetch->get(urlOf(task));
}

QUrl ClientTableVerify::urlOf(const Task &task) const
{
    QUrlQuery query;
    query.addQueryItem(QI_TABLE, settings.serverTable);
    // As a pass sends it: the server decodes the '%' it escapes back.
    if (!settings.filter.isEmpty())
        query.addQueryItem(
            QI_FILTER, QString(settings.filter).replace(QLatin1Char('%'), QLatin1String("%25")));
    // An open end is left out of the query. Values are paired with the key columns by position:
    // for the key id, lang the bound (7, en) becomes an object with id "7" and lang "en".
    const auto bound = [&](const QString &name, const QStringList &values) {
        if (values.isEmpty())
            return;
        QJsonObject object;
        for (int i = 0; i < keys.size() && i < values.size(); ++i)
            object.insert(keys.at(i), values.at(i));
        query.addQueryItem(name, PageContinuation::queryValue(object));
    };
    bound(QI_FROM, task.range.from);
    bound(QI_TO, task.range.to);
    // The step shapes the request: Parts asks for a number of parts, Hashes for row hashes on the
    // same path, and Rows uses a path of its own with neither item.
    if (task.step == Step::Parts)
        query.addQueryItem(QI_PARTS, QString::number(DefaultRangeParts));
    if (task.step == Step::Hashes)
        query.addQueryItem(QI_HASHES, QStringLiteral("true"));
    // ClientRangeFetch reads this item back from the URL to decide whether to inflate the body.
    query.addQueryItem(QI_COMPRESS, QStringLiteral("true"));
    QUrl url;
    url.setScheme(settings.transport.scheme());
    url.setHost(settings.ip);
    url.setPort(settings.port);
    url.setPath(task.step == Step::Rows ? PATH_RANGE_ROWS : PATH_RANGE_DIGEST);
    url.setQuery(query);
    return url;
}

void ClientTableVerify::answered(int status, const QByteArray &text, const QString &error)
{
    if (ended)
        return;
    if (!error.isEmpty()) {
        fail(error);
        return;
    }
    // Without the local columns and key the answer cannot be checked. One slot is enough, because
    // no further request goes out until this answer has been handled.
    if (!localTotalKnown) {
        held = true;
        heldStatus = status;
        heldText = text;
        return;
    }
    if (status == 404) {
        // Set before fail, which emits finished: a listener must already see it.
        result.unsupported = true;
        fail(tr("peer does not support verify"));
        return;
    }
    if (status != 200) {
        fail(tr("the server answered with status %1").arg(status));
        return;
    }
    // A refused request gets an empty body; the server's log says why.
    if (text.isEmpty()) {
        fail(tr("the server refused the request (its log tells why)"));
        return;
    }
    // Rows come as a bare array without columns, key or filter. Those were checked on the digest
    // answers that led to this task.
    if (current.step == Step::Rows) {
        takeRows(current, text);
        return;
    }
    QJsonObject answer;
    if (!readObject(text, answer) || !checkShape(answer))
        return;
    if (current.step == Step::Parts)
        takeParts(current, answer);
    else
        takeHashes(current, answer);
}

bool ClientTableVerify::readObject(const QByteArray &text, QJsonObject &object)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    // Reports the failure itself, as the other readers here do, so a caller just returns on false.
    if (!doc.isObject()) {
        fail(tr("Invalid JSON received"));
        return false;
    }
    object = doc.object();
    return true;
}

// Both sides must hash the same columns and bound by the same key; the server's own filter is
// applied here as well.
bool ClientTableVerify::checkShape(const QJsonObject &answer)
{
    const QStringList there = stringsOf(answer.value(QStringLiteral("columns")));
    const QStringList thereKeys = stringsOf(answer.value(QStringLiteral("key")));
    // The lists are compared in order, so the same columns in another order count as different
    // too.
    if (there != columns || thereKeys != keys) {
        fail(tr("the tables differ in their columns or key: here %1 (key %2), there %3 (key %4)")
                 .arg(columns.join(QLatin1Char(',')), keys.join(QLatin1Char(',')),
                     there.join(QLatin1Char(',')), thereKeys.join(QLatin1Char(','))));
        return false;
    }
    const QString filter = answer.value(QStringLiteral("filter")).toString();
    // The first answer sets the site name and filter; once a site name is known, later answers
    // must carry the same filter, or their digests would cover other rows than the earlier ones.
    if (site.isEmpty()) {
        site = answer.value(QStringLiteral("site")).toString().left(MaxSiteNameLength);
        servedFilter = filter;
        // The filter text goes into local queries through localFilter, so the parser has to accept
        // it first.
        const FilterParser::Result parsed = FilterParser::parse(filter);
        if (!filter.isEmpty() && !parsed.ok) {
            fail(tr("the server's filter is refused: %1").arg(parsed.error));
            return false;
        }
    } else if (filter != servedFilter) {
        fail(tr("the server's filter changed during the compare"));
        return false;
    }
    return true;
}

// Null is an open end and leaves the bound empty. Otherwise the object must hold exactly the key
// columns as strings; the values are collected in key order, whatever the order of the members, so
// bounds can be compared as lists.
bool ClientTableVerify::readBound(const QJsonValue &value, QStringList &bound) const
{
    bound.clear();
    if (value.isNull())
        return true;
    const QJsonObject object = value.toObject();
    if (object.size() != keys.size())
        return false;
    for (const QString &key : keys) {
        const QJsonValue member = object.value(key);
        if (!member.isString())
            return false;
        bound << member.toString();
    }
    return true;
}

void ClientTableVerify::takeParts(const Task &task, const QJsonObject &answer)
{
    QVector<RangeDigest::Part> there;
    if (!readParts(task, answer, there))
        return;
    // This can come more than once: when the whole table was taken for a leaf and has grown since,
    // takeHashes asks for its parts again.
    const bool root = task.range.from.isEmpty() && task.range.to.isEmpty();
    if (root) {
        qint64 rows = 0;
        for (const RangeDigest::Part &part : qAsConst(there))
            rows += part.rows;
        result.rowsThere = rows;
        // Equal tables end here, with one request and one pass over each side's rows.
        if (servedFilter.isEmpty() && rows == localTotal.rows
            && xorOf(there) == localTotal.digest) {
            // The local total was taken under this side's own filter alone, so it is comparable
            // only while the server reports no filter. The server's parts, combined by XOR, give
            // the digest of the whole.
            result.rangesCompared += 1;
            next();
            return;
        }
    }
    // The local rows are cut where the server cut its own, so parts with the same index cover the
    // same keys. The last bound is left out because the range ends there: parts up to 100, 200 and
    // the end give the cut points 100 and 200, and so three parts.
    QList<QStringList> uptos;
    for (int i = 0; i + 1 < there.size(); ++i)
        uptos << there.at(i).upto;
    auto here = std::make_shared<QVector<RangeDigest::Part>>();
    auto error = std::make_shared<QString>();
    const QString table = settings.localTable;
    const QString filter = localFilter();
    const RangeDigest::Range range = task.range;
    local->run(
        [here, error, table, filter, range, uptos](DbManager &db) {
            RangeDigest digest(db, table, filter);
            if (!digest.open() || !digest.digests(range, uptos, *here))
                *error = digest.error();
        },
        [this, task, there, here, error](bool opened) {
            if (ended)
                return;
            if (localFailed(opened, *error))
                return;
            // Under the server's filter the rows here are those of the root's parts.
            if (task.range.from.isEmpty() && task.range.to.isEmpty()) {
                // The earlier figure came from the total without the server's filter, so it is
                // replaced and not added to.
                result.rowsHere = 0;
                for (const RangeDigest::Part &part : qAsConst(*here))
                    result.rowsHere += part.rows;
            }
            compareParts(task, there, *here);
        });
}

// The parts must cover the range asked for, in order, and each part beyond a leaf's size must be
// one of several: a server that does not cut a range would be asked for it for ever.
bool ClientTableVerify::readParts(
    const Task &task, const QJsonObject &answer, QVector<RangeDigest::Part> &parts)
{
    const QJsonArray list = answer.value(QStringLiteral("parts")).toArray();
    if (list.size() > MaxRangeParts) {
        fail(tr("the server's answer holds more than %1 parts").arg(MaxRangeParts));
        return false;
    }
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        RangeDigest::Part part;
        // A missing or non-numeric count becomes -1 and is refused below. A fraction is refused as
        // well: 3.5 converts to 3, which is no longer equal.
        const double rows = object.value(QStringLiteral("rows")).toDouble(-1);
        part.rows = qint64(rows);
        part.digest = object.value(QStringLiteral("digest")).toString();
        // An empty upper bound means open, which only the last part may be; anywhere else the
        // parts after it would have no place.
        if (!readBound(object.value(QStringLiteral("to")), part.upto) || rows < 0
            || double(part.rows) != rows || !isDigest(part.digest)
            || (part.upto.isEmpty() && parts.size() + 1 < list.size())) {
            fail(tr("malformed part in the server's answer"));
            return false;
        }
        if (part.rows > RangeLeafRows && list.size() < 2) {
            fail(tr("the server did not cut a range of %1 rows").arg(part.rows));
            return false;
        }
        parts.append(part);
    }
    // The last part reaches to the end of the range, as here.
    if (parts.isEmpty()) {
        // An answer without parts stands for an empty range. Its digest is 32 zeros, the XOR over
        // nothing, so local rows in the range still show up as a difference.
        RangeDigest::Part none;
        none.upto = task.range.to;
        none.digest = QString(32, QLatin1Char('0'));
        parts.append(none);
    } else if (parts.last().upto != task.range.to) {
        // If the last part stopped short, the keys after it would never be compared.
        fail(tr("the server's parts do not end where the range ends"));
        return false;
    }
    return true;
}

void ClientTableVerify::compareParts(const Task &task, const QVector<RangeDigest::Part> &there,
    const QVector<RangeDigest::Part> &here)
{
    QList<Task> found;
    for (int i = 0; i < there.size() && i < here.size(); ++i) {
        ++result.rangesCompared;
        // Both count and digest must agree for a part to be skipped.
        if (there.at(i).rows == here.at(i).rows && there.at(i).digest == here.at(i).digest)
            continue;
        Task sub;
        // A part starts after the upper bound of the one before it, and the first where the range
        // itself starts; the lower bound is exclusive and the upper inclusive.
        sub.range.from = i == 0 ? task.range.from : there.at(i - 1).upto;
        sub.range.to = there.at(i).upto;
        // Decided by the server's row count, since its answer is what must stay small. A leaf with
        // many more local rows is cut later, in takeHashes.
        sub.step = there.at(i).rows <= RangeLeafRows ? Step::Hashes : Step::Parts;
        // Prepending reverses the order: if parts 1 and 3 differ, the list is 3, 1, and next takes
        // 1 first.
        found.prepend(sub);
    }
    // Taken last first: the parts in key order.
    tasks += found;
    if (tasks.size() > MaxPendingRanges) {
        fail(tr("more than %1 ranges to compare").arg(MaxPendingRanges));
        return;
    }
    next();
}

void ClientTableVerify::takeHashes(const Task &task, const QJsonObject &answer)
{
    // Nothing has been counted for this range yet, so taking it up again does not count rows
    // twice.
    if (answer.value(QStringLiteral("more")).toBool()) {
        // The range has grown beyond a leaf since its digest: cut it instead.
        tasks.append({Step::Parts, task.range, {}});
        next();
        return;
    }
    QMap<QStringList, QString> there;
    if (!readHashes(answer, there))
        return;
    struct Found
    {
        QString error;
        QVector<RangeDigest::RowHash> rows;
        QVector<RangeDigest::Part> parts; // when the range holds too many local rows
    };
    auto found = std::make_shared<Found>();
    const QString table = settings.localTable;
    const QString filter = localFilter();
    local->run(
        [found, table, filter, task](DbManager &db) {
            RangeDigest digest(db, table, filter);
            // One row more than the limit is asked for, which is enough to tell that the range is
            // too large without reading all of it.
            if (!digest.open() || !digest.rowHashes(task.range, LocalLeafRows + 1, found->rows)) {
                found->error = digest.error();
                return;
            }
            if (found->rows.size() > LocalLeafRows
                && !digest.split(task.range, DefaultRangeParts, found->parts))
                found->error = digest.error();
        },
        [this, found, task, there](bool opened) {
            if (ended)
                return;
            if (localFailed(opened, found->error))
                return;
            if (!found->parts.isEmpty()) {
                // Cut by the local rows: each part holds at most as many server rows.
                for (int i = found->parts.size() - 1; i >= 0; --i)
                    tasks.append({Step::Hashes,
                        {i == 0 ? task.range.from : found->parts.at(i - 1).upto,
                            found->parts.at(i).upto.isEmpty() ? task.range.to
                                                              : found->parts.at(i).upto},
                        {}});
                next();
                return;
            }
            compareRows(task, there, found->rows);
        });
}

// An entry is the key values followed by the hash: with two key columns it has three items. Too
// few items or a value that is not a string leaves the key short, and the entry is refused. So is
// a repeated key, which would otherwise overwrite the earlier hash and lower the row count.
bool ClientTableVerify::readHashes(const QJsonObject &answer, QMap<QStringList, QString> &hashes)
{
    const QJsonArray list = answer.value(QStringLiteral("hashes")).toArray();
    if (list.size() > RangeLeafRows) {
        fail(tr("the server's answer holds more than %1 rows").arg(RangeLeafRows));
        return false;
    }
    for (const QJsonValue &value : list) {
        const QJsonArray entry = value.toArray();
        QStringList key;
        for (int i = 0; i < keys.size() && entry.at(i).isString(); ++i)
            key << entry.at(i).toString();
        const QString hash = entry.at(keys.size()).toString();
        if (entry.size() != keys.size() + 1 || key.size() != keys.size() || !isDigest(hash)
            || hashes.contains(key)) {
            fail(tr("malformed row hash in the server's answer"));
            return false;
        }
        hashes.insert(key, hash);
    }
    return true;
}

void ClientTableVerify::compareRows(const Task &task, const QMap<QStringList, QString> &there,
    const QVector<RangeDigest::RowHash> &here)
{
    // Starts with all server rows as missing and takes one off for each key found here. With keys
    // 1, 2, 3 there and 2, 3, 4 here, where 3 has another hash, this ends with 1 missing here, 1
    // different and key 4 as extra.
    qint64 missingHere = there.size();
    qint64 different = 0;
    QList<QStringList> extra;
    for (const RangeDigest::RowHash &row : here) {
        const auto found = there.constFind(row.key);
        if (found == there.constEnd()) {
            extra << row.key;
            continue;
        }
        --missingHere;
        // The comparison adds 1 when the hashes differ and 0 when they match.
        different += found.value() != row.hash;
    }
    result.missingHere += missingHere;
    result.missingThere += extra.size();
    result.different += different;
    if (missingHere + extra.size() + different > 0) {
        // A range whose digests differed can match by now if rows changed in between; it is then
        // not counted as differing.
        ++result.rangesDiffering;
        // The counts travel with the task because repaired reports them. On top of the stack, the
        // repair runs before the next range is compared.
        if (settings.repair)
            tasks.append({Step::Rows, task.range, extra, missingHere, different});
    }
    next();
}

// The server's rows of the range, applied where they differ, and the local rows it lacks
// deleted, in one transaction, as the set-based apply writes pages.
void ClientTableVerify::takeRows(const Task &task, const QByteArray &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isArray() || doc.array().size() > RangeLeafRows) {
        fail(tr("Invalid JSON Array received"));
        return;
    }
    QVector<ApplyElement> elements;
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject row = value.toObject();
        for (auto it = row.constBegin(); it != row.constEnd(); ++it) {
            // Only columns both sides agreed on, with plain values, get through; one bad member
            // fails the compare before anything is written.
            if (!columns.contains(it.key()) || it.value().isObject() || it.value().isArray()) {
                fail(tr("malformed row in the server's answer"));
                return;
            }
        }
        // All rows of the range are passed on, including those that are equal; the Differs rule
        // chosen below leaves these alone.
        elements.append({false, row});
    }
    // Deletions carry just the key columns, with the flag set to true.
    for (const QStringList &key : task.extraKeys) {
        QJsonObject values;
        for (int i = 0; i < keys.size(); ++i)
            values.insert(keys.at(i), key.value(i));
        elements.append({true, values});
    }
    auto error = std::make_shared<QString>();
    const QString table = settings.localTable;
    const QString origin = site;
    const QJsonArray rows = doc.array();
    const QString filter = localFilter();
    const RangeDigest::Range range = task.range;
    local->run(
        [error, table, origin, elements, rows, filter, range](DbManager &db) {
            // The server's rows are written only where they belong: inside the range compared.
            RangeDigest digest(db, table, filter);
            qint64 outside = 0;
            if (!digest.open() || !digest.countOutside(range, rows, outside)) {
                *error = digest.error();
                return;
            }
            // A single row outside the range refuses the whole answer, before any write.
            if (outside > 0) {
                *error = QStringLiteral("the server sent %1 rows outside the range").arg(outside);
                return;
            }
            QList<DbManager::TableColumn> tableColumns;
            QSqlQuery name(db);
            // The last argument, false, makes the setting last for the session and not just for
            // one transaction, so it is still in force when the apply runs on this connection.
            name.prepare(QStringLiteral("SELECT set_config('rz_sync.origin', ?, false)"));
            name.addBindValue(origin);
            // The order matters: the columns are read, then the origin is set, and the apply runs
            // only if both worked.
            if (!TableCatalog(db).tableColumns(table, tableColumns) || !name.exec()
                || !SetApplier(db, table, tableColumns, SetApplier::Rule::Differs)
                        .apply(elements)) {
                // The set-based apply declines without an error where it cannot write the rows
                // as a set (triggers of the table's own, rules, deferred constraints).
                *error = db.lastError().text().trimmed();
                if (error->isEmpty())
                    *error = QStringLiteral("the table takes no set statements");
            }
        },
        [this, task, error](bool opened) {
            if (ended)
                return;
            // Handled here and not by localFailed, so that the message names the range whose
            // repair failed.
            if (!opened || !error->isEmpty()) {
                fail(tr("repair of %1 failed: %2")
                         .arg(rangeText(task.range),
                             opened ? *error : tr("the local database cannot be reached")));
                return;
            }
            repaired(task);
        });
}

void ClientTableVerify::repaired(const Task &task)
{
    // These are the counts from comparing the row hashes, not numbers reported by the apply.
    result.inserted += task.missing;
    result.replaced += task.different;
    result.deleted += task.extraKeys.size();
    qInfo().noquote() << QStringLiteral(
        "Repaired %1 from server %2, %3: %4 inserted, %5 replaced, %6 deleted")
                             .arg(settings.localTable, settings.serverId, rangeText(task.range))
                             .arg(task.missing)
                             .arg(task.different)
                             .arg(task.extraKeys.size());
    next();
}

// The parentheses keep an OR inside one filter from reaching into the other: "a = 1 OR b = 2" and
// "c = 3" give "(a = 1 OR b = 2) AND (c = 3)". Until the first digest answer has been checked, the
// server's filter is empty and the local one stands alone.
QString ClientTableVerify::localFilter() const
{
    if (servedFilter.isEmpty())
        return settings.filter;
    if (settings.filter.isEmpty())
        return servedFilter;
    return QStringLiteral("(%1) AND (%2)").arg(servedFilter, settings.filter);
}

// For messages only: a range from (7, en) with an open end reads "keys after (7, en) up to the
// last".
QString ClientTableVerify::rangeText(const RangeDigest::Range &range) const
{
    const auto text = [](const QStringList &bound, const QString &open) {
        return bound.isEmpty() ? open : QStringLiteral("(%1)").arg(bound.join(QLatin1String(", ")));
    };
    return QStringLiteral("keys after %1 up to %2")
        .arg(text(range.from, QStringLiteral("the first")),
            text(range.to, QStringLiteral("the last")));
}

// Combines the parts byte by byte, so their order does not matter: 0f and f0 in the same place
// give ff. No parts give 32 zeros. The result is lowercase hex and can be compared directly with a
// digest's text.
QString ClientTableVerify::xorOf(const QVector<RangeDigest::Part> &parts)
{
    QByteArray total(16, '\0');
    for (const RangeDigest::Part &part : parts) {
        const QByteArray bytes = QByteArray::fromHex(part.digest.toLatin1());
        for (int i = 0; i < 16 && i < bytes.size(); ++i)
            total[i] = char(total.at(i) ^ bytes.at(i));
    }
    return QString::fromLatin1(total.toHex());
}

// True, the compare failed, when the local side's work could not run or failed.
bool ClientTableVerify::localFailed(bool opened, const QString &error)
{
    if (opened && error.isEmpty())
        return false;
    fail(opened ? tr("local table: %1").arg(error) : tr("the local database cannot be reached"));
    return true;
}

void ClientTableVerify::fail(const QString &error)
{
    // The first failure is the one reported; later ones, and results still on their way, find
    // ended set and change nothing.
    if (ended)
        return;
    result.error = error;
    result.outcome = Summary::Outcome::Failed;
    // Set before finished is emitted, so that a call coming back from a slot is ignored.
    ended = true;
    deadlineTimer->stop();
    result.requests = fetch->requests();
    result.bytesReceived = fetch->bytesReceived();
    result.bytesSent = fetch->bytesSent();
    emit finished();
}

void ClientTableVerify::end()
{
    ended = true;
    deadlineTimer->stop();
    // A repaired table still ends as Different, because repairs do not lower these counts: the
    // outcome tells what the compare found.
    result.outcome = result.missingHere + result.missingThere + result.different > 0
        ? Summary::Outcome::Different
        : Summary::Outcome::Equal;
    result.requests = fetch->requests();
    result.bytesReceived = fetch->bytesReceived();
    result.bytesSent = fetch->bytesSent();
    emit finished();
}

// Meant for use after finished: the outcome and the traffic figures are put into the result only
// by fail and end. After a failure the lines show the counts reached so far.
QStringList ClientTableVerify::summaryLines() const
{
    const QString outcome = result.outcome == Summary::Outcome::Equal ? QStringLiteral("equal")
        : result.outcome == Summary::Outcome::Different               ? QStringLiteral("different")
                                                                      : QStringLiteral("failed");
    QStringList lines;
    lines << QStringLiteral("Verify of %1 against server %2 (%3:%4): %5")
                 .arg(settings.serverTable, settings.serverId, settings.ip,
                     QString::number(settings.port), outcome);
    lines
        << QStringLiteral("  rows here: %1, there: %2").arg(result.rowsHere).arg(result.rowsThere);
    lines << QStringLiteral("  ranges: %1 compared, %2 differing")
                 .arg(result.rangesCompared)
                 .arg(result.rangesDiffering);
    lines << QStringLiteral("  rows missing here: %1, missing there: %2, different: %3")
                 .arg(result.missingHere)
                 .arg(result.missingThere)
                 .arg(result.different);
    if (settings.repair)
        lines << QStringLiteral("  repaired: %1 inserted, %2 replaced, %3 deleted")
                     .arg(result.inserted)
                     .arg(result.replaced)
                     .arg(result.deleted);
    lines << QStringLiteral("  requests: %1, bytes received: %2, bytes sent: %3")
                 .arg(result.requests)
                 .arg(result.bytesReceived)
                 .arg(result.bytesSent);
    return lines;
}
