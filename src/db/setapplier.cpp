#include "db/setapplier.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

#include "db/dbsupport.h"

using namespace DbSupport;

namespace {

const QString MODIFIED = QStringLiteral("\"modified\"");

// Row by row, triggers of the table's own (the sync triggers act on an applied row as on any: the
// capture logs each row written, and records a key change only when a key changes, which the
// applier never does), rules, deferred or
// self-referencing constraints would see each row on its own; a set statement could not give them
// the same. A domain over json would keep a string as a JSON string (the recordset reads json types
// as text only when they are not domains). The columns listed draw their defaults from a sequence,
// which an insert that ends as an update, or a failed attempt, would advance as well.
const QString SUITABILITY_STATEMENT = QStringLiteral(
    "SELECT EXISTS (SELECT 1 FROM pg_trigger g WHERE g.tgrelid = c.oid AND NOT g.tgisinternal"
    " AND g.tgenabled <> 'D' AND g.tgfoid NOT IN (SELECT p.oid FROM pg_proc p"
    " JOIN pg_namespace s ON s.oid = p.pronamespace WHERE s.nspname = 'sync'"
    " AND (p.proname IN ('update_trig_func', 'delete_sync_func', 'key_change_func')"
    " OR p.proname LIKE 'capture\\_%')))"
    " OR EXISTS (SELECT 1 FROM pg_rewrite w WHERE w.ev_class = c.oid)"
    " OR EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conrelid = c.oid"
    " AND (k.condeferrable OR (k.contype = 'f' AND k.confrelid = c.oid)))"
    " OR EXISTS (SELECT 1 FROM pg_attribute a JOIN pg_type y ON y.oid = a.atttypid"
    " WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND y.typtype = 'd'"
    " AND y.typbasetype IN ('json'::regtype, 'jsonb'::regtype)),"
    " (SELECT string_agg(a.attname, ',') FROM pg_attribute a LEFT JOIN pg_attrdef d"
    " ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = c.oid"
    " AND a.attnum > 0 AND NOT a.attisdropped"
    " AND (a.attidentity <> '' OR pg_get_expr(d.adbin, d.adrelid) LIKE '%nextval(%'))"
    " FROM (SELECT to_regclass(?) AS oid) c");

// Which JSON values a column takes the same way from the set statement as from a bound value
// of a single-row statement: text and null always, numbers and booleans where their text is
// read the same, never objects or arrays.
bool valueSuits(const QJsonValue &value, quint32 type)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: // a member the row lacks: null, as for a bound value
    case QJsonValue::String:
        return true;
    case QJsonValue::Bool:
        return type == TYPE_BOOL || type == TYPE_TEXT || type == TYPE_VARCHAR;
    case QJsonValue::Double:
        return type == TYPE_INT2 || type == TYPE_INT4 || type == TYPE_INT8 || type == TYPE_FLOAT4
            || type == TYPE_FLOAT8 || type == TYPE_NUMERIC;
    default:
        return false;
    }
}

bool isJson(const DbManager::TableColumn &column)
{
    return column.typeOid == TYPE_JSON || column.typeOid == TYPE_JSONB;
}

QStringList quoted(const QStringList &names, const QString &prefix = QString())
{
    QStringList result;
    for (const QString &name : names)
        result << prefix + quotedIdentifier(name);
    return result;
}

} // namespace

SetApplier::SetApplier(
    DbManager &db, const QString &table, const QList<DbManager::TableColumn> &columns, Rule rule)
    : db(db)
    , table(table)
    , rule(rule)
{
    QMap<int, QString> keyOrder;
    for (const DbManager::TableColumn &column : columns) {
        byName.insert(column.name, column);
        if (column.keyPosition > 0)
            keyOrder.insert(column.keyPosition, column.name);
    }
    keys = keyOrder.values();
}

bool SetApplier::apply(const QVector<ApplyElement> &elements)
{
    const QVector<Run> parts = runs(elements);
    if (keys.isEmpty() || !valuesSuit(parts) || !tableSuits())
        return false;
    for (const Run &run : parts) {
        if (statement(run).isEmpty())
            return false;
    }
    if (!db.transaction())
        return false;
    // The statements live until the transaction ends: one released inside a failed transaction
    // could not be freed and the driver would warn.
    QList<QSqlQuery> queries;
    if (!writeAll(parts, queries)) {
        db.rollback();
        queries.clear();
        db.forgetPrepared(failed);
        return false;
    }
    // A commit that fails has ended the transaction already.
    return db.commit();
}

// Consecutive elements of one shape. Written one after the other, the runs keep the page's
// order wherever two elements of different shapes share a key.
QVector<SetApplier::Run> SetApplier::runs(const QVector<ApplyElement> &elements)
{
    QVector<Run> result;
    for (const ApplyElement &element : elements) {
        const QStringList members = element.deletedKeys ? QStringList() : element.values.keys();
        if (result.isEmpty() || result.last().deletedKeys != element.deletedKeys
            || result.last().members != members) {
            Run run;
            run.deletedKeys = element.deletedKeys;
            run.members = members;
            result.append(run);
        }
        result.last().rows.append(element.values);
    }
    return result;
}

bool SetApplier::valuesSuit(const QVector<Run> &runs) const
{
    for (const Run &run : runs) {
        const QStringList &names = run.deletedKeys ? keys : run.members;
        for (const QJsonValue &row : run.rows) {
            const QJsonObject object = row.toObject();
            for (const QString &name : names) {
                if (!valueSuits(object.value(name), byName.value(name).typeOid))
                    return false;
            }
        }
    }
    return true;
}

bool SetApplier::tableSuits()
{
    return tableTakesSets(db, table, sequenced);
}

bool SetApplier::tableTakesSets(DbManager &db, const QString &table, QStringList &sequenced)
{
    const QString findingKey = QStringLiteral("set statements");
    QString finding;
    if (!db.rememberedFinding(table, findingKey, finding)) {
        QSqlQuery query(db);
        if (!query.prepare(SUITABILITY_STATEMENT))
            return false;
        query.addBindValue(table);
        if (!query.exec() || !query.next())
            return false;
        // "-" for a table that takes no set statements, else its sequenced columns.
        finding = query.value(0).toBool() ? QStringLiteral("-") : query.value(1).toString();
        db.rememberFinding(table, findingKey, finding);
    }
    if (finding == QLatin1String("-"))
        return false;
    sequenced = finding.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return true;
}

// Empty for a run that a set statement cannot write as the rows one by one would be.
QString SetApplier::statement(const Run &run) const
{
    return run.deletedKeys ? deletion() : upsert(run.members);
}

QString SetApplier::upsert(const QStringList &members) const
{
    QStringList values;
    for (const QString &name : members)
        values << value(QStringLiteral("r"), name) + QStringLiteral(" AS ")
                + quotedIdentifier(name);
    const QString source = recordset(members, QStringLiteral("r"), true);
    // A sequence is not rolled back: an attempt that failed would leave the rows applied one by
    // one afterwards other numbers than they get without it.
    for (const QString &name : sequenced) {
        if (!members.contains(name))
            return QString();
    }
    bool allKeys = true;
    for (const QString &key : keys)
        allKeys = allKeys && members.contains(key);
    if (!allKeys) {
        // Each row is a new one, as the single-row insert makes it.
        return QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4 ORDER BY r.\"#n\"")
            .arg(table, quoted(members).join(','), values.join(','), source);
    }
    QStringList others;
    for (const QString &name : members) {
        if (!keys.contains(name))
            others << name;
    }
    if (others.isEmpty() && rule == Rule::Newer)
        return QString();
    QStringList keyValues;
    for (const QString &key : keys)
        keyValues << value(QStringLiteral("r"), key);
    const QString keyList = keyValues.join(',');
    // Of the rows of one key the first with the latest modified: what applying them in order
    // over strictly older rows leaves. Inserted in the order in which the keys first appear.
    const QString winners = QStringLiteral(
        "SELECT DISTINCT ON (%1) %2, min(r.\"#n\") OVER (PARTITION BY %1) AS \"#first\" FROM %3"
        " ORDER BY %1, r.%4 DESC, r.\"#n\"")
                                .arg(keyList, values.join(','), source, MODIFIED);
    const QString conflict = others.isEmpty()
        ? QStringLiteral("DO NOTHING")
        : QStringLiteral("DO UPDATE SET (%1) = ROW(%2) WHERE %3")
              .arg(quoted(others).join(','), quoted(others, QStringLiteral("EXCLUDED.")).join(','),
                  replaceCondition(others));
    return QStringLiteral("INSERT INTO %1 AS t (%2) SELECT %2 FROM (%3) w ORDER BY w.\"#first\""
                          " ON CONFLICT (%4) %5")
        .arg(table, quoted(members).join(','), winners, quoted(keys).join(','), conflict);
}

// Compared as text, which every type has, where not every type has an equality operator (json).
QString SetApplier::replaceCondition(const QStringList &others) const
{
    if (rule == Rule::Newer)
        return QStringLiteral("t.%1 < EXCLUDED.%1").arg(MODIFIED);
    QStringList stored;
    QStringList incoming;
    for (const QString &name : others) {
        stored << QStringLiteral("CAST(t.%1 AS text)").arg(quotedIdentifier(name));
        incoming << QStringLiteral("CAST(EXCLUDED.%1 AS text)").arg(quotedIdentifier(name));
    }
    return QStringLiteral("ROW(%1) IS DISTINCT FROM ROW(%2)")
        .arg(stored.join(','), incoming.join(','));
}

QString SetApplier::deletion() const
{
    QStringList match;
    for (const QString &key : keys)
        match << QStringLiteral("t.%1 = %2")
                     .arg(quotedIdentifier(key), value(QStringLiteral("d"), key));
    return QStringLiteral("DELETE FROM %1 AS t USING %2 WHERE %3")
        .arg(
            table, recordset(keys, QStringLiteral("d"), false), match.join(QLatin1String(" AND ")));
}

// The JSON parameter as rows of the named columns. A json or jsonb column is read as text and
// cast (value()), as a bound text would be; read as json, a string would stay a JSON string.
QString SetApplier::recordset(const QStringList &names, const QString &alias, bool ordinal) const
{
    QStringList declared;
    for (const QString &name : names) {
        const DbManager::TableColumn column = byName.value(name);
        declared << quotedIdentifier(name) + QLatin1Char(' ')
                + (isJson(column) ? QStringLiteral("text") : column.type);
    }
    const QString rows = QStringLiteral("json_to_recordset(CAST(? AS json)) AS ");
    if (!ordinal)
        return rows + QStringLiteral("%1(%2)").arg(alias, declared.join(','));
    return QStringLiteral("ROWS FROM (%1(%2)) WITH ORDINALITY AS %3(%4,\"#n\")")
        .arg(rows, declared.join(','), alias, quoted(names).join(','));
}

QString SetApplier::value(const QString &alias, const QString &name) const
{
    const DbManager::TableColumn column = byName.value(name);
    const QString reference = alias + QLatin1Char('.') + quotedIdentifier(name);
    if (isJson(column))
        return QStringLiteral("CAST(%1 AS %2)").arg(reference, column.type);
    return reference;
}

// The statements stay prepared on the connection for the next pages; one that failed is dropped
// once the transaction has ended.
bool SetApplier::writeAll(const QVector<Run> &runs, QList<QSqlQuery> &queries)
{
    for (const Run &run : runs) {
        const QString text = statement(run);
        bool ok = false;
        bool reused = false;
        queries.append(db.preparedStatement(text, QSql::LowPrecisionDouble, ok, reused));
        if (!ok) {
            failed = text;
            return false;
        }
        QSqlQuery &query = queries.last();
        query.bindValue(
            0, QString::fromUtf8(QJsonDocument(run.rows).toJson(QJsonDocument::Compact)));
        if (!query.exec()) {
            failed = text;
            return false;
        }
        query.finish();
    }
    return true;
}
