#include "db/feedexport.h"

#include <QDebug>
#include <QSqlQuery>
#include <QStringList>

#include "db/dbsupport.h"
#include "db/feedcursor.h"
#include "db/schemasetup.h"
#include "db/tablecatalog.h"
#include "db/tableexport.h"

using namespace DbSupport;

FeedExport::FeedExport(DbManager &db, const QString &table, const QString &triggerTable)
    : db(db)
    , table(table)
    , triggerTable(triggerTable)
{ }

FeedExport::Outcome FeedExport::prepare(Cursors &cursors, bool *changes)
{
    if (!captured())
        return Outcome::NotFed;
    if (!TableCatalog(db).primaryKeyColumns(table, keys) || keys.isEmpty())
        return Outcome::NotFed;
    if (!cursors.since.isEmpty() && !FeedCursor::isSnapshot(cursors.since))
        return refuse(QStringLiteral("cursor is not a snapshot"));
    if (!cursors.upto.isEmpty() && !FeedCursor::isSnapshot(cursors.upto))
        return refuse(QStringLiteral("cursor_upto is not a snapshot"));
    QString txid, id;
    if (!cursors.after.isEmpty() && !FeedCursor::isPosition(cursors.after, txid, id))
        return refuse(QStringLiteral("cursor_after is not a log position"));
    return checkCursors(cursors, cursors.since.isEmpty() ? nullptr : changes);
}

// A table is fed once it carries the capture; where the service may, it installs it (a first
// request installs it before its snapshot, so that every later change is logged).
bool FeedExport::captured()
{
    SchemaSetup setup(db);
    if (db.mayCreateTriggers() && !setup.checkCreateChangeTriggers(triggerTable))
        return false;
    return setup.hasCapture(triggerTable);
}

// The cursor must not lie beyond the pass's snapshot, nor that beyond now (a cursor of another
// database, or of this one before a restore, is expired), and the log must still hold every
// entry that the cursor did not see.
FeedExport::Outcome FeedExport::checkCursors(Cursors &cursors, bool *changes)
{
    // The pass's own snapshot, when it has none yet, is taken in the same statement.
    const bool takeNow = cursors.upto.isEmpty();
    const QString upto = takeNow ? QStringLiteral("s") : QStringLiteral("CAST(? AS pg_snapshot)");
    QString statement = QStringLiteral("SELECT s::text, pg_snapshot_xmax(%1)"
                                       " <= pg_snapshot_xmax(pg_current_snapshot())")
                            .arg(upto);
    QVariantList values;
    if (!takeNow)
        values << cursors.upto;
    if (!cursors.since.isEmpty()) {
        statement += QStringLiteral(
            ", pg_snapshot_xmax(CAST(? AS pg_snapshot)) <= pg_snapshot_xmax(%1)"
            " AND pg_snapshot_xmin(CAST(? AS pg_snapshot)) >= coalesce((SELECT max(horizon)"
            " FROM sync.change_log_marks WHERE trimmed), '0'::xid8)")
                         .arg(upto);
        values << cursors.since;
        if (!takeNow)
            values << cursors.upto;
        values << cursors.since;
    }
    if (changes) {
        QVariantList batchValues;
        statement += QStringLiteral(", (%1)").arg(
            changesExpression(cursors, batchValues, takeNow ? QStringLiteral("s") : QString()));
        values += batchValues;
    }
    statement += takeNow ? QStringLiteral(" FROM pg_current_snapshot() s")
                         : QStringLiteral(" FROM CAST(? AS pg_snapshot) s");
    if (!takeNow)
        values << cursors.upto;
    QSqlQuery query(db);
    if (!run(query, statement, values) || !query.next())
        return refuse(QStringLiteral("not a snapshot: ") + failure(query).databaseText());
    if (!query.value(1).toBool())
        return refuse(QStringLiteral("cursor_upto lies ahead of the database"));
    if (!cursors.since.isEmpty() && !query.value(2).toBool()) {
        qWarning().noquote() << QStringLiteral("Cursor of %1 expired: the change log no longer "
                                               "holds every change since it")
                                    .arg(table);
        return Outcome::Expired;
    }
    cursors.upto = query.value(0).toString();
    if (changes)
        *changes = query.value(3).toBool();
    return Outcome::Ready;
}

// The batch's next log entries, in log order: those of the transactions in progress in the
// cursor (found by their ids) and those from its xmax up to the pass's xmax (a range of the
// index on relid and txid), each part read only as far as one page needs. Then those that the
// pass's snapshot sees and that did not come from the site that asks.
QString FeedExport::batch(
    int entries, const Cursors &cursors, QVariantList &values, const QString &upto) const
{
    QString txid = QStringLiteral("0");
    QString id = QStringLiteral("0");
    if (!cursors.after.isEmpty())
        FeedCursor::isPosition(cursors.after, txid, id);
    // One lower bound for the range, where the page starts: the scan begins there, not at the
    // start of the table's log.
    QString rangeTxid = txid;
    QString rangeId = id;
    const QString since = cursors.since.section(QLatin1Char(':'), 1, 1);
    if (since.toULongLong() > txid.toULongLong()) {
        rangeTxid = since;
        rangeId = QStringLiteral("-1");
    }
    // The running ones one by one (an index condition each): as a filter on the range scan, they
    // would cost a look at every entry of the table's log.
    const QString running = QStringLiteral(
        "(SELECT r.txid, r.id, r.key, r.origin FROM pg_snapshot_xip(CAST(? AS pg_snapshot))"
        " x(txid) CROSS JOIN LATERAL (SELECT txid, id, key, origin FROM sync.change_log"
        " WHERE relid = to_regclass(?) AND txid = x.txid AND id > CASE WHEN x.txid ="
        " CAST(? AS xid8) THEN CAST(? AS bigint) ELSE -1 END ORDER BY id LIMIT %1) r"
        " WHERE x.txid >= CAST(? AS xid8) ORDER BY r.txid, r.id LIMIT %1)")
                                .arg(entries);
    const QString range
        = QStringLiteral(
            "(SELECT txid, id, key, origin FROM sync.change_log WHERE relid = to_regclass(?)"
            " AND (txid, id) > (CAST(? AS xid8), CAST(? AS bigint))"
            " AND txid < pg_snapshot_xmax(%2) ORDER BY txid, id LIMIT %1)")
              .arg(entries)
              .arg(upto.isEmpty() ? QStringLiteral("CAST(? AS pg_snapshot)") : upto);
    values << cursors.since << triggerTable << txid << id << txid << triggerTable << rangeTxid
           << rangeId;
    if (upto.isEmpty())
        values << cursors.upto;
    return QStringLiteral("(%1 UNION ALL %2 ORDER BY txid, id LIMIT %3)")
        .arg(running, range)
        .arg(entries);
}

// The position after a page that read a whole page of entries: the last of them.
bool FeedExport::position(int entries, const Cursors &cursors, QString &next)
{
    QVariantList values;
    const QString statement = QStringLiteral("SELECT count(*) OVER (), e.txid::text, e.id FROM %1 e"
                                             " ORDER BY e.txid DESC, e.id DESC LIMIT 1")
                                  .arg(batch(entries, cursors, values));
    QSqlQuery query(db);
    if (!run(query, statement, values)) {
        logQueryError("Error executing query: ", statement, failure(query));
        return false;
    }
    next.clear();
    if (query.next() && query.value(0).toInt() >= entries)
        next = query.value(1).toString() + QLatin1Char('.') + query.value(2).toString();
    return true;
}

QString FeedExport::keyMatch(const QString &alias) const
{
    QStringList match;
    for (int i = 0; i < keys.size(); ++i)
        match << QStringLiteral("%1.%2 = CAST(b.key[%3] AS %4)")
                     .arg(alias, quotedIdentifier(keys.at(i).name))
                     .arg(i + 1)
                     .arg(keys.at(i).type);
    return match.join(QLatin1String(" AND "));
}

bool FeedExport::changedRows(
    QByteArray &json, const Cursors &cursors, const QString &filter, QString &next)
{
    if (!position(RowEntries, cursors, next))
        return false;
    QVariantList values;
    const QString entries = batch(RowEntries, cursors, values);
    QStringList casts;
    for (int i = 0; i < keys.size(); ++i)
        casts
            << QStringLiteral("CAST(b.key[%1] AS %2) AS \"#k%1\"").arg(i + 1).arg(keys.at(i).type);
    const QString keySource
        = QStringLiteral("SELECT DISTINCT %1 FROM %2 b WHERE "
                         "pg_visible_in_snapshot(b.txid, CAST(? AS "
                         "pg_snapshot))%3")
              .arg(casts.join(QLatin1String(", ")), entries, originCondition(cursors));
    values << cursors.upto;
    if (!cursors.skipOrigin.isEmpty())
        values << cursors.skipOrigin;
    return TableExport(db).keyedRows(json, table, filter, keySource, values);
}

// The records have the members of the deleted-key records that pullers apply (keys, table,
// deleted); the key values are PostgreSQL's text of them, which the applying side reads back.
// LIMIT 1 keeps the test for a live row a lookup per key: an anti-join could read the table.
bool FeedExport::deletedKeys(QByteArray &json, const Cursors &cursors, QString &next)
{
    if (!position(DeletedEntries, cursors, next))
        return false;
    QVariantList values;
    const QString entries = batch(DeletedEntries, cursors, values);
    QStringList members;
    for (int i = 0; i < keys.size(); ++i)
        members << QStringLiteral("%1, d.key[%2]").arg(quotedLiteral(keys.at(i).name)).arg(i + 1);
    const QString statement
        = QStringLiteral(
            "SELECT coalesce(json_agg(json_build_object('table', %5, 'keys', json_build_object(%1),"
            " 'deleted', NULL)), '[]')::text"
            " FROM (SELECT DISTINCT b.key FROM %2 b WHERE pg_visible_in_snapshot(b.txid, CAST(? AS"
            " pg_snapshot))%6"
            " AND NOT EXISTS (SELECT 1 FROM %3 live WHERE %4 LIMIT 1)) d")
              .arg(members.join(QLatin1String(", ")), entries, table,
                  keyMatch(QStringLiteral("live")),
                  quotedLiteral(table.section(QLatin1Char('.'), -1)), originCondition(cursors));
    values << cursors.upto;
    if (!cursors.skipOrigin.isEmpty())
        values << cursors.skipOrigin;
    QSqlQuery query(db);
    if (!run(query, statement, values) || !query.next()) {
        logQueryError("Error executing query: ", statement, failure(query));
        return false;
    }
    json = query.value(0).toString().toUtf8();
    return true;
}

// Whether the batch holds anything for the puller, rows or deleted keys: an entry that the pass's
// snapshot sees and that did not come from the site that asks, or more entries than one page
// reads. upto: as for batch().
QString FeedExport::changesExpression(
    const Cursors &cursors, QVariantList &values, const QString &upto) const
{
    if (upto.isEmpty())
        values << cursors.upto;
    if (!cursors.skipOrigin.isEmpty())
        values << cursors.skipOrigin;
    return QStringLiteral("SELECT count(*) >= %1 OR coalesce(bool_or(pg_visible_in_snapshot(b.txid,"
                          " %2)%3), false) FROM %4 b")
        .arg(RowEntries)
        .arg(upto.isEmpty() ? QStringLiteral("CAST(? AS pg_snapshot)") : upto,
            originCondition(cursors), batch(RowEntries, cursors, values, upto));
}

bool FeedExport::run(QSqlQuery &query, const QString &statement, const QVariantList &values)
{
    if (!query.prepare(statement))
        return false;
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.exec();
}

// Without an origin to leave out, every entry counts, those of an applying session without a
// name too.
QString FeedExport::originCondition(const Cursors &cursors)
{
    return cursors.skipOrigin.isEmpty() ? QString()
                                        : QStringLiteral(" AND b.origin IS DISTINCT FROM ?");
}

FeedExport::Outcome FeedExport::refuse(const QString &why)
{
    qWarning().noquote() << QStringLiteral("Cursor rejected: %1").arg(why);
    return Outcome::Refused;
}
