#include "db/bulkapplier.h"

#include <QDebug>
#include <QSqlQuery>

#include "db/dbsupport.h"
#include "db/pagecontinuation.h"
#include "db/setapplier.h"
#include "db/sqlnames.h"
#include "db/tablecatalog.h"

using namespace DbSupport;

namespace {

const QString MODIFIED = QStringLiteral("modified");
// Dropped at the end of the range's transaction, committed or not.
const QString STAGE = QStringLiteral("rz_bulk_range");
// As RowApplier lists the rows it leaves out.
const int ListedRefusals = 10;

QStringList quotedAll(const QStringList &names, const QString &prefix = QString())
{
    QStringList result;
    for (const QString &name : names)
        result << prefix + quotedIdentifier(name);
    return result;
}

} // namespace

const QString BulkApplier::NoSetStatements = QStringLiteral("the table takes no set statements");

BulkApplier::BulkApplier(DbManager &db)
    : db(db)
    , copy(db)
{ }

BulkApplier::~BulkApplier()
{
    if (open)
        rollback();
}

bool BulkApplier::takesBulk(DbManager &db, const QString &localTable)
{
    const QString table = SqlNames::foldedName(localTable);
    QList<DbManager::TableColumn> all;
    if (!TableCatalog(db).tableColumns(table, all))
        return false;
    bool keyed = false;
    bool modified = false;
    for (const DbManager::TableColumn &column : qAsConst(all)) {
        keyed = keyed || column.keyPosition > 0;
        modified = modified || column.name == MODIFIED;
    }
    return keyed && modified;
}

bool BulkApplier::refuse(const QString &reason)
{
    why = reason;
    return false;
}

bool BulkApplier::checkColumns(const QString &localTable, const QStringList &received)
{
    table = SqlNames::foldedName(localTable);
    columns = received;
    QList<DbManager::TableColumn> all;
    if (!TableCatalog(db).tableColumns(table, all) || all.isEmpty())
        return refuse(QStringLiteral("table %1 cannot be looked up").arg(table));
    QStringList sequenced;
    if (!SetApplier::tableTakesSets(db, table, sequenced))
        return refuse(NoSetStatements);
    types.clear();
    keys.clear();
    QMap<int, QString> keyOrder;
    for (const DbManager::TableColumn &column : qAsConst(all)) {
        types.insert(column.name, column.type);
        if (column.keyPosition > 0)
            keyOrder.insert(column.keyPosition, column.name);
    }
    keys = keyOrder.values();
    QStringList seen;
    for (const QString &name : received) {
        if (!types.contains(name) || seen.contains(name))
            return refuse(
                QStringLiteral("column \"%1\" of the range is no column of table %2, or repeated")
                    .arg(name.left(64), table));
        seen << name;
    }
    for (const QString &needed : keys + sequenced + QStringList {MODIFIED}) {
        if (!received.contains(needed))
            return refuse(QStringLiteral("the range lacks column %1").arg(needed));
    }
    modifiedType = types.value(MODIFIED);
    return !keys.isEmpty() || refuse(QStringLiteral("table %1 has no primary key").arg(table));
}

bool BulkApplier::begin(
    const QString &localTable, const QStringList &received, const QString &from, const QString &to)
{
    why.clear();
    if (!checkColumns(localTable, received))
        return false;
    if (!copy.isAvailable())
        return refuse(QStringLiteral("the connection offers no COPY"));
    if (!db.transaction())
        return refuse(db.lastError().text());
    open = true;
    lines = 0;
    if (!rangeEmpty(from, to, direct)) {
        rollback();
        return false;
    }
    if (direct)
        return startDirect();
    QStringList declared;
    for (const QString &name : qAsConst(columns))
        declared << quotedIdentifier(name) + QLatin1Char(' ') + types.value(name);
    // The range commits without waiting for its WAL flush, as pages do
    // (DbManager::AsynchronousCommits): the pass's record comes later, flushed.
    const QString stage = QStringLiteral("CREATE TEMPORARY TABLE %1 (%2) ON COMMIT DROP")
                              .arg(STAGE, declared.join(','));
    // The driver's query is gone before the copy starts: it reads the connection's results when
    // it ends.
    {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SET LOCAL synchronous_commit TO off"))
            || !query.exec(stage)) {
            why = failure(query).text();
            rollback();
            return false;
        }
    }
    if (!copy.beginCopyIn(
            QStringLiteral("COPY %1 (%2) FROM STDIN").arg(STAGE, quotedAll(columns).join(',')))) {
        why = copy.error();
        rollback();
        return false;
    }
    copying = true;
    return true;
}

// Into a table without rows the lines are copied as they are, which is what the upsert would
// leave: every row is new. A row that appears meanwhile under a key of the range fails the copy
// (the range then goes by pages), and so does a row whose modified is not timely, left out by the
// copy's condition and found by the count: the pages tell of it as the upsert would.
bool BulkApplier::startDirect()
{
    QSqlQuery(QStringLiteral("SET LOCAL synchronous_commit TO off"), db);
    if (!copy.beginCopyIn(QStringLiteral("COPY %1 (%2) FROM STDIN WHERE %3")
                              .arg(table, quotedAll(columns).join(','), timely(QString())))) {
        why = copy.error();
        rollback();
        return false;
    }
    copying = true;
    return true;
}

// Whether the table holds no row in the range; a bound that does not read as the key counts as
// rows there.
bool BulkApplier::rangeEmpty(const QString &from, const QString &to, bool &empty)
{
    QStringList conditions;
    for (const QString &part :
        {boundCondition(from, QStringLiteral(">")), boundCondition(to, QStringLiteral("<="))}) {
        if (part == QLatin1String("-")) {
            empty = false;
            return true;
        }
        if (!part.isEmpty())
            conditions << part;
    }
    const QString where = conditions.isEmpty()
        ? QString()
        : QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "));
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT NOT EXISTS (SELECT 1 FROM %1%2)").arg(table, where))
        || !query.next())
        return refuse(failure(query).text());
    empty = query.value(0).toBool();
    return true;
}

// "(k1,k2) > (CAST('..' AS t1), ...)"; empty for an open side, "-" for a bound that is no key.
QString BulkApplier::boundCondition(const QString &bound, const QString &comparison) const
{
    const PageContinuation key(bound);
    if (key.isEmpty())
        return QString();
    QStringList values;
    QString why;
    if (!key.isValid() || !key.valuesFor(keys, values, why))
        return QStringLiteral("-");
    QStringList literals;
    for (int i = 0; i < keys.size(); ++i)
        literals << QStringLiteral("CAST(%1 AS %2)")
                        .arg(copy.literal(values.at(i)), types.value(keys.at(i)));
    return QStringLiteral("(%1) %2 (%3)")
        .arg(quotedAll(keys).join(','), comparison, literals.join(','));
}

bool BulkApplier::put(const QByteArray &text)
{
    if (!copying)
        return false;
    lines += text.count('\n');
    if (copy.put(text.constData(), text.size()))
        return true;
    why = copy.error();
    return false;
}

bool BulkApplier::finish(bool complete)
{
    if (!open)
        return false;
    if (copying) {
        copying = false;
        const bool copied
            = copy.end(complete ? QString() : QStringLiteral("the range did not arrive whole"));
        if (!copied && why.isEmpty())
            why = copy.error();
        if (!copied || !complete) {
            rollback();
            return false;
        }
        if (direct && copy.rowsCopied() != lines) {
            why = QStringLiteral("%1 of %2 rows have a modified that is missing, not finite or "
                                 "too far ahead")
                      .arg(lines - copy.rowsCopied())
                      .arg(lines);
            rollback();
            return false;
        }
    }
    if (direct) {
        open = false;
        if (db.commit())
            return true;
        why = db.lastError().text();
        return false;
    }
    if (!complete || !logUntimely() || !write()) {
        rollback();
        return false;
    }
    open = false;
    if (db.commit())
        return true;
    why = db.lastError().text();
    return false;
}

void BulkApplier::rollback()
{
    if (copying) {
        copying = false;
        copy.end(QStringLiteral("the range is rolled back"));
    }
    open = false;
    db.rollback();
}

// The rule of RowApplier: a finite modified at most the allowed skew ahead of the database's
// clock.
QString BulkApplier::timely(const QString &alias) const
{
    const QString modified = alias.isEmpty()
        ? quotedIdentifier(MODIFIED)
        : alias + QLatin1Char('.') + quotedIdentifier(MODIFIED);
    return QStringLiteral("(%1 IS NOT NULL AND isfinite(%1) AND %1 <= CAST(now() + CAST(%2 AS "
                          "bigint) * interval '1 second' AS %3))")
        .arg(modified)
        .arg(db.modifiedSkew())
        .arg(modifiedType);
}

// The rows left out, told as RowApplier tells them.
bool BulkApplier::logUntimely()
{
    QSqlQuery query(db);
    const QString listed
        = QStringLiteral("SELECT row_to_json(k)::text FROM (SELECT %1 FROM %2 r WHERE NOT %3) k")
              .arg(quotedAll(keys, QStringLiteral("r.")).join(','), STAGE,
                  timely(QStringLiteral("r")));
    if (!query.exec(listed)) {
        why = failure(query).text();
        return false;
    }
    int refusals = 0;
    while (query.next()) {
        if (++refusals <= ListedRefusals)
            qWarning() << "Row not applied: its modified is missing, not a finite time or more "
                          "than"
                       << db.modifiedSkew() << "s ahead of the local clock; table" << table << "key"
                       << query.value(0).toString().left(200).toUtf8().constData();
    }
    if (refusals > ListedRefusals)
        qWarning() << "Rows not applied for the same reason, not listed:"
                   << refusals - ListedRefusals << "more in this range of table" << table;
    return true;
}

bool BulkApplier::write()
{
    QStringList others;
    for (const QString &name : qAsConst(columns)) {
        if (!keys.contains(name))
            others << name;
    }
    // A key that holds modified leaves nothing to replace: an existing row stays.
    const QString onConflict = others.isEmpty()
        ? QStringLiteral("DO NOTHING")
        : QStringLiteral("DO UPDATE SET (%1) = ROW(%2) WHERE t.%3 < EXCLUDED.%3")
              .arg(quotedAll(others).join(','),
                  quotedAll(others, QStringLiteral("EXCLUDED.")).join(','),
                  quotedIdentifier(MODIFIED));
    const QString statement
        = QStringLiteral(
            "INSERT INTO %1 AS t (%2) SELECT %3 FROM %4 r WHERE %5 ON CONFLICT (%6) %7")
              .arg(table, quotedAll(columns).join(','),
                  quotedAll(columns, QStringLiteral("r.")).join(','), STAGE,
                  timely(QStringLiteral("r")), quotedAll(keys).join(','), onConflict);
    QSqlQuery query(db);
    if (query.exec(statement))
        return true;
    why = failure(query).text();
    return false;
}
