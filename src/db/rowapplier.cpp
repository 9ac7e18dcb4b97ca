#include "db/rowapplier.h"

#include <QCoreApplication>
#include <QDate>
#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QSet>

#include "db/dbsupport.h"
#include "db/setapplier.h"
#include "db/sitecheck.h"
#include "db/sqlnames.h"
#include "db/tablecatalog.h"

using namespace DbSupport;

namespace {

const QString MODIFIED = QStringLiteral("modified");

// Reads each text as the modified column does and keeps the finite times up to the allowed
// lead over the database's clock, the clock whose local time the update trigger stamps.
const QString UNTIMELY_STATEMENT = QStringLiteral(
    "SELECT m.n FROM json_array_elements_text(CAST(? AS json)) WITH ORDINALITY AS m(v, n)"
    " WHERE NOT (isfinite(CAST(m.v AS %1)) AND CAST(m.v AS %1)"
    " <= CAST(now() + CAST(? AS bigint) * interval '1 second' AS %1))");

// The latest time of the modified column's type within the allowed lead, as PostgreSQL writes it.
const QString BOUND_STATEMENT = QStringLiteral(
    "SELECT CAST(CAST(now() + CAST(? AS bigint) * interval '1 second' AS %1) AS text)");

// "YYYY-MM-DD HH:MM:SS" with at most six decimals, of a real date and time of a four-digit year:
// the form timestamps travel in. Two texts of this form order as their times do, but for equal
// times of which the one with more decimals sorts later.
bool isPlainTimestamp(const QString &text)
{
    const int size = text.size();
    if (size < 19 || size > 26 || size == 20 || (size > 20 && text.at(19) != QLatin1Char('.')))
        return false;
    const char shape[] = "0000-00-00 00:00:00";
    for (int i = 0; i < size; ++i) {
        if (i == 19)
            continue; // the decimal point
        const QChar c = text.at(i);
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if ((i > 19 || shape[i] == '0') ? !digit : c != QLatin1Char(shape[i]))
            return false;
    }
    const auto number = [&text](int from, int length) { return text.midRef(from, length).toInt(); };
    return number(0, 4) >= 1000 && QDate::isValid(number(0, 4), number(5, 2), number(8, 2))
        && number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

// " WHERE k1=:k1 AND k2=:k2", in key order.
QString keyConditionOf(const QStringList &keys)
{
    QString condition;
    for (const QString &key : keys)
        condition += (condition.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND "))
            + QStringLiteral("%1=:%2").arg(key, key);
    return condition;
}

void unbindKeys(QSqlQuery &query, const QStringList &keys)
{
    for (const QString &key : keys)
        query.bindValue(QLatin1Char(':') + key, QVariant());
}

// A peer's page may hold any number of refused rows with keys or names of any length: the log
// names the first few, each cut short.
const int LISTED_REFUSALS = 10;
const int LOGGED_TEXT = 200;

QByteArray logText(const QString &text)
{
    if (text.size() <= LOGGED_TEXT)
        return text.toUtf8();
    return text.left(LOGGED_TEXT).toUtf8() + "...";
}

QByteArray keyText(const QJsonObject &row, const QStringList &keys)
{
    QJsonObject key;
    for (const QString &name : keys) {
        if (row.contains(name))
            key.insert(name, row.value(name));
    }
    return logText(QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact)));
}

} // namespace

RowApplier::RowApplier(DbManager &db)
    : db(db)
{ }

// The catalog shows no key of a table that does not exist, that the role may not see, or on a
// connection that was lost: each is told as what it is, not as a missing key.
void RowApplier::findWhyNoKey(const QString &table)
{
    if (!db.checkConnection()) {
        tableProblem = QStringLiteral("connection to the database lost");
        return;
    }
    const SiteCheck::Finding finding = SiteCheck(db).pulledTable(table, QString());
    if (finding.ok || finding.text.endsWith(QLatin1String(" has no primary key")))
        qCritical() << "No primary key found, rows not applied to table" << table;
    else
        tableProblem = finding.text;
}

bool RowApplier::apply(const QJsonArray &array, const QString &localTable)
{
    asSet = false;
    const QString table = SqlNames::foldedName(localTable);
    const QStringList keys = TableCatalog(db).primaryKeys(table);
    if (keys.isEmpty()) {
        // Without a key condition an update or delete would reach every row.
        findWhyNoKey(table);
        return false;
    }
    QList<DbManager::TableColumn> columns;
    if (!TableCatalog(db).tableColumns(table, columns))
        return false;
    Page page = readPage(array, table, columns);
    const DbManager::AsynchronousCommits asynchronous(db);
    if (!dropUntimelyRows(page.elements, table, columns, keys))
        return false;
    if (mode == Mode::Automatic && !page.elements.isEmpty()) {
        asSet = SetApplier(db, table, columns).apply(page.elements);
        if (asSet)
            return page.complete;
    }
    return applyElementByElement(page.elements, table, keys) && page.complete;
}

// The elements to apply, up to the first refused row. Member names of changed rows are matched
// against the columns as PostgreSQL folds an unquoted name; a member naming no column, a key
// column under another spelling, or a column a second time refuses the row.
RowApplier::Page RowApplier::readPage(
    const QJsonArray &array, const QString &table, const QList<DbManager::TableColumn> &columns)
{
    QHash<QString, const DbManager::TableColumn *> byName;
    for (const DbManager::TableColumn &column : columns)
        byName.insert(column.name, &column);
    Page page;
    for (const QJsonValue &value : array) {
        const ElementKind kind = classifyElement(value);
        if (kind == ElementKind::NotObject)
            continue;
        Element element;
        element.values = value.toObject();
        if (kind == ElementKind::DeletedKeys) {
            element.deletedKeys = true;
            element.values = element.values.value(QLatin1String("keys")).toObject();
        } else {
            QString refused;
            if (refusedMember(element.values, byName, refused)) {
                qWarning() << "Row refused, the page is not applied from it on: member"
                           << logText(refused).constData() << "is no name of one column of table"
                           << table
                           << "(names fold to lower case; key columns as spelled in the table)";
                page.complete = false;
                break;
            }
        }
        page.elements.append(element);
    }
    return page;
}

// The first member name of row that is not of identifier form, names no column as PostgreSQL
// folds an unquoted name, names a key column under another spelling, or names a column a
// second time. Without one the row's members are renamed to the columns' names.
bool RowApplier::refusedMember(QJsonObject &row,
    const QHash<QString, const DbManager::TableColumn *> &byName, QString &refused)
{
    bool renamed = false;
    QSet<QString> seen;
    for (auto it = row.constBegin(); it != row.constEnd(); ++it) {
        const QString name = SqlNames::foldedName(it.key());
        const DbManager::TableColumn *column = byName.value(name);
        if (!SqlNames::isIdentifier(it.key()) || !column
            || (column->keyPosition > 0 && name != it.key()) || seen.contains(name)) {
            refused = it.key();
            return true;
        }
        seen.insert(name);
        renamed = renamed || name != it.key();
    }
    if (renamed) {
        QJsonObject canonical;
        for (auto it = row.constBegin(); it != row.constEnd(); ++it)
            canonical.insert(SqlNames::foldedName(it.key()), it.value());
        row = canonical;
    }
    return false;
}

// Skips, with a warning each, the changed rows whose modified is missing, null, not a finite
// time or further ahead of the local clock than the allowed skew: such a row would stay newer
// than every honest change to come. False when the check itself fails.
bool RowApplier::dropUntimelyRows(QVector<Element> &elements, const QString &table,
    const QList<DbManager::TableColumn> &columns, const QStringList &keys)
{
    QString type;
    for (const DbManager::TableColumn &column : columns) {
        if (column.name == MODIFIED)
            type = column.type;
    }
    // Times plainly below the bound are timely; the database reads the others. checked: -1 for
    // timely, -2 for no text, else the index into times.
    QString bound;
    const bool quick = timelinessBound(table, type, bound);
    QStringList times;
    QVector<int> checked(elements.size(), -2);
    for (int i = 0; i < elements.size(); ++i) {
        const QJsonValue modified = elements.at(i).values.value(MODIFIED);
        if (elements.at(i).deletedKeys) {
            checked[i] = -1;
        } else if (modified.isString()) {
            const QString text = modified.toString();
            const bool timely = quick && isPlainTimestamp(text) && text <= bound;
            checked[i] = timely ? -1 : times.size();
            if (!timely)
                times << text;
        }
    }
    QVector<bool> untimely(times.size(), false);
    if (!times.isEmpty() && !findUntimely(times, type, untimely))
        return false;
    QVector<Element> kept;
    kept.reserve(elements.size());
    int refusals = 0;
    for (int i = 0; i < elements.size(); ++i) {
        const bool refused
            = checked.at(i) == -2 || (checked.at(i) >= 0 && untimely.at(checked.at(i)));
        if (!refused) {
            kept.append(elements.at(i));
        } else if (++refusals <= LISTED_REFUSALS) {
            qWarning() << "Row not applied: its modified is missing, not a finite time or more "
                          "than"
                       << db.modifiedSkew() << "s ahead of the local clock; table" << table << "key"
                       << keyText(elements.at(i).values, keys).constData();
        }
    }
    if (refusals > LISTED_REFUSALS)
        qWarning() << "Rows not applied for the same reason, not listed:"
                   << refusals - LISTED_REFUSALS << "more in this page of table" << table;
    elements = kept;
    return true;
}

// The latest timely modified of a timestamp column, in the plain form, remembered for a while:
// one from a while ago is lower, and only sends more texts to the database. False for other
// types, or when the database does not tell.
bool RowApplier::timelinessBound(const QString &table, const QString &type, QString &bound)
{
    if (!type.startsWith(QLatin1String("timestamp"))
        || !type.endsWith(QLatin1String("without time zone")))
        return false;
    const QString findingKey = QStringLiteral("timeliness bound %1").arg(db.modifiedSkew());
    if (!db.rememberedFinding(table, findingKey, bound)) {
        QSqlQuery query(db);
        if (!query.prepare(BOUND_STATEMENT.arg(type)))
            return false;
        query.addBindValue(db.modifiedSkew());
        if (!query.exec() || !query.next())
            return false;
        bound = query.value(0).toString();
        if (!isPlainTimestamp(bound))
            bound.clear();
        db.rememberFinding(table, findingKey, bound);
    }
    return !bound.isEmpty();
}

// Marks each text that is not a finite time within the skew. One statement for the page; when
// a text is no time at all, that statement fails and each text is read on its own.
bool RowApplier::findUntimely(
    const QStringList &times, const QString &type, QVector<bool> &untimely)
{
    const QString statement = UNTIMELY_STATEMENT.arg(type);
    const QString texts = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(times)).toJson(QJsonDocument::Compact));
    bool ok = false;
    bool reused = false;
    // Kept prepared on the connection: every page of rows asks it.
    QSqlQuery query = db.preparedStatement(statement, QSql::LowPrecisionDouble, ok, reused);
    if (ok) {
        query.bindValue(0, texts);
        query.bindValue(1, db.modifiedSkew());
        ok = query.exec();
    }
    if (ok) {
        while (query.next())
            untimely[query.value(0).toInt() - 1] = true;
        query.finish();
        return true;
    }
    db.forgetPrepared(statement);
    // A data exception (SQLSTATE class 22) means a text the column cannot read.
    auto check = [&](const QString &text, QSqlQuery &single) {
        if (!single.prepare(statement))
            return false;
        single.addBindValue(
            QString::fromUtf8(QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact)));
        single.addBindValue(db.modifiedSkew());
        return single.exec();
    };
    for (int i = 0; i < times.size(); ++i) {
        QSqlQuery single(db);
        if (check(times.at(i), single)) {
            untimely[i] = single.next();
        } else if (failure(single).nativeErrorCode().startsWith(QLatin1String("22"))) {
            untimely[i] = true;
        } else {
            logQueryError("Error executing query: ", statement, failure(single));
            return false;
        }
    }
    return true;
}

bool RowApplier::applyElementByElement(
    const QVector<Element> &elements, const QString &table, const QStringList &keys)
{
    if (elements.isEmpty())
        return true;
    const QString keyCondition = keyConditionOf(keys);
    // Prepared once per call and reused: a page holds rows of the same shape, and binding
    // resets every placeholder that a row might lack.
    QSqlQuery existence(db);
    if (!existence.prepare(QStringLiteral("SELECT * FROM ") + table + keyCondition)) {
        logQueryError("Error executing query: ", existence.lastQuery(), failure(existence));
        return false;
    }
    QHash<QString, PreparedWrite> writes;
    for (const Element &element : elements) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        int count = 0;
        if (!countExisting(existence, element.values, keys, count))
            return false;
        if (count < 1 && element.deletedKeys)
            continue;
        const QString statement = writeStatement(element, count > 0, table, keys, keyCondition);
        PreparedWrite *write = preparedWrite(writes, statement);
        if (!write || !execWrite(*write, element.values, keys))
            return false;
    }
    return true;
}

// The rows of the table that have the key of source.
bool RowApplier::countExisting(
    QSqlQuery &existence, const QJsonObject &source, const QStringList &keys, int &count)
{
    unbindKeys(existence, keys);
    bindJsonToQuery(source, existence);
    if (!existence.exec()) {
        logQueryError("Error executing query: ", existence.lastQuery(), failure(existence));
        return false;
    }
    count = existence.size();
    existence.finish();
    return true;
}

// The write of statement, prepared the first time it is asked for; null when that fails (logged).
RowApplier::PreparedWrite *RowApplier::preparedWrite(
    QHash<QString, PreparedWrite> &writes, const QString &statement)
{
    auto it = writes.find(statement);
    if (it == writes.end()) {
        QSqlQuery query(db);
        const bool prepared = query.prepare(statement);
        const QString executed = query.executedQuery();
        if (!prepared) {
            logQueryError("Error executing query: ", executed.isEmpty() ? statement : executed,
                failure(query));
            return nullptr;
        }
        it = writes.insert(statement, {query, executed});
    }
    return &it.value();
}

bool RowApplier::execWrite(PreparedWrite &write, const QJsonObject &source, const QStringList &keys)
{
    unbindKeys(write.query, keys);
    write.query.bindValue(QLatin1Char(':') + MODIFIED, QVariant());
    bindJsonToQuery(source, write.query);
    if (!write.query.exec()) {
        logQueryError("Error executing query: ", write.executed, failure(write.query));
        return false;
    }
    return true;
}

// The insert, the update over strictly older rows, or the delete of one element.
QString RowApplier::writeStatement(const Element &element, bool exists, const QString &table,
    const QStringList &keys, const QString &keyCondition)
{
    if (element.deletedKeys)
        return QStringLiteral("DELETE FROM ") + table + keyCondition;
    if (!exists) {
        const QStringList names = element.values.keys();
        return QStringLiteral("INSERT INTO %1 (%2) VALUES (:%3)")
            .arg(table, names.join(','), names.join(QLatin1String(",:")));
    }
    QStringList names;
    for (const QString &name : element.values.keys()) {
        if (!keys.contains(name))
            names << name;
    }
    QString statement;
    if (names.size() == 1)
        statement = QStringLiteral("UPDATE %1 SET %2=:%2").arg(table, names.first());
    else
        statement = QStringLiteral("UPDATE %1 SET (%2) = (:%3)")
                        .arg(table, names.join(','), names.join(QLatin1String(",:")));
    return statement + keyCondition + QStringLiteral(" AND modified<:modified");
}

void RowApplier::bindJsonToQuery(const QJsonObject &json, QSqlQuery &query)
{
    for (auto it = json.constBegin(); it != json.constEnd(); ++it)
        query.bindValue(QLatin1Char(':') + it.key(), it.value().toVariant(), QSql::In);
}

RowApplier::ElementKind RowApplier::classifyElement(const QJsonValue &element)
{
    if (!element.isObject())
        return ElementKind::NotObject;
    const QJsonObject object = element.toObject();
    if (object.contains(QLatin1String("deleted")) && object.contains(QLatin1String("table")))
        return ElementKind::DeletedKeys;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!SqlNames::isIdentifier(it.key()))
            return ElementKind::InvalidRow;
    }
    return ElementKind::ChangedRow;
}
