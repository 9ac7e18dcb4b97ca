/*
 * Asks one prepared statement for a single row, the snapshot as text and the changed positions
 * joined by commas, after sending both lists as array literals that it unnests in step, so they
 * must match in order and length.
 */
#include "db/changelogwatch.h"

#include <QSqlQuery>
#include <QVariant>

#include "db/dbmanager.h"
#include "db/dbsupport.h"

bool ChangeLogWatch::changed(DbManager &db, const QStringList &tables, const QStringList &since,
    QString &now, QList<int> &changed, QString &error)
{
    // With a since of 100:105:100,103 the first test matches a newest txid of 105 or more; the
    // second catches 103, still running then and committed now, which the first would miss.
    static const QString statement = QStringLiteral(
        "SELECT pg_current_snapshot()::text, array_to_string(ARRAY(SELECT w.i - 1"
        " FROM unnest(CAST(? AS text[]), CAST(? AS text[])) WITH ORDINALITY AS w(t, s, i)"
        " WHERE (SELECT max(l.txid) FROM sync.change_log l WHERE l.relid = to_regclass(w.t))"
        " >= pg_snapshot_xmax(CAST(w.s AS pg_snapshot))"
        " OR EXISTS (SELECT 1 FROM pg_snapshot_xip(CAST(w.s AS pg_snapshot)) x(txid)"
        " WHERE pg_xact_status(x.txid) = 'committed' AND EXISTS (SELECT 1 FROM sync.change_log l"
        " WHERE l.relid = to_regclass(w.t) AND l.txid = x.txid))), ',')");
    // Asked every moment: planned once a connection (each part is an index lookup under any plan).
    bool prepared = false, reused = false;
    QSqlQuery query = db.preparedStatement(statement, QSql::LowPrecisionDouble, prepared, reused);
    query.bindValue(0, arrayLiteral(tables));
    query.bindValue(1, arrayLiteral(since));
    // A failed prepare ends here too; forgetting the statement makes the next call prepare it
    // afresh.
    if (!prepared || !query.exec() || !query.next()) {
        error = DbSupport::failure(query).text();
        db.forgetPrepared(statement);
        return false;
    }
    now = query.value(0).toString();
    changed.clear();
    const QString indexes = query.value(1).toString();
    // Splitting an empty text gives one empty element, which toInt would turn into index 0.
    if (indexes.isEmpty())
        return true;
    for (const QString &index : indexes.split(QLatin1Char(',')))
        changed << index.toInt();
    return true;
}

// Each element quoted, with its quotes and backslashes escaped.
QString ChangeLogWatch::arrayLiteral(const QStringList &texts)
{
    QStringList elements;
    elements.reserve(texts.size());
    for (QString text : texts) {
        // Backslashes go first, or those added before quotes would be doubled.
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        text.replace(QLatin1Char('"'), QLatin1String("\\\""));
        elements << QLatin1Char('"') + text + QLatin1Char('"');
    }
    return QLatin1Char('{') + elements.join(QLatin1Char(',')) + QLatin1Char('}');
}
