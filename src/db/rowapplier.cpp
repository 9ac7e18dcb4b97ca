#include "rowapplier.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>

#include "dbmanager.h"
#include "dbsupport.h"

using namespace DbSupport;

RowApplier::RowApplier(DbManager &db)
    : db(db)
{ }

bool RowApplier::apply(const QJsonArray &array, const QString &localTable)
{
    const QString table = DbManager::foldedName(localTable);
    const QStringList keys = db.primaryKeys(table);
    if (keys.isEmpty()) {
        // Without a key condition an update or delete would reach every row.
        qCritical() << "No primary key found, rows not applied to table" << table;
        return false;
    }
    QString keyCondition;
    for (const QString &key : keys)
        keyCondition
            += (keyCondition.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND "))
            + QStringLiteral("%1=:%2").arg(key, key);
    const DbManager::AsynchronousCommits asynchronous(db);
    const QString modified = QStringLiteral("modified");

    // Prepared once per call and reused: a page holds rows of the same shape, and binding
    // resets every placeholder that a row might lack.
    QSqlQuery existence(db);
    bool existencePrepared = false;
    struct Write
    {
        QSqlQuery query;
        QString executed; // the text a freshly prepared query reports, for the log
    };
    QHash<QString, Write> writes;
    auto resetKeys = [&](QSqlQuery &query) {
        for (const QString &key : keys)
            query.bindValue(QLatin1Char(':') + key, QVariant());
    };

    for (int i = 0; i < array.size(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const QJsonValue element = array.at(i);
        const ElementKind kind = classifyElement(element);
        if (kind == ElementKind::NotObject)
            continue;
        if (kind == ElementKind::InvalidRow)
            return false;
        const bool deletedKeys = kind == ElementKind::DeletedKeys;
        const QJsonObject object = element.toObject();
        const QJsonObject source
            = deletedKeys ? object.value(QLatin1String("keys")).toObject() : object;

        if (!existencePrepared) {
            if (!existence.prepare(QStringLiteral("SELECT * FROM ") + table + keyCondition)) {
                logQueryError("Error executing query: ", existence.lastQuery(), failure(existence));
                return false;
            }
            existencePrepared = true;
        }
        resetKeys(existence);
        bindJsonToQuery(source, existence);
        if (!existence.exec()) {
            logQueryError("Error executing query: ", existence.lastQuery(), failure(existence));
            return false;
        }
        const int count = existence.size();
        existence.finish();

        QString statement;
        if (count < 1) {
            if (deletedKeys)
                continue;
            const QStringList names = object.keys();
            statement = QStringLiteral("INSERT INTO %1 (%2) VALUES (:%3)")
                            .arg(table, names.join(','), names.join(QLatin1String(",:")));
        } else if (deletedKeys) {
            statement = QStringLiteral("DELETE FROM ") + table + keyCondition;
        } else {
            QStringList names;
            for (const QString &name : object.keys()) {
                if (!keys.contains(name))
                    names << name;
            }
            if (names.size() == 1)
                statement = QStringLiteral("UPDATE %1 SET %2=:%2").arg(table, names.first());
            else
                statement = QStringLiteral("UPDATE %1 SET (%2) = (:%3)")
                                .arg(table, names.join(','), names.join(QLatin1String(",:")));
            statement += keyCondition + QStringLiteral(" AND modified<:modified");
        }

        auto it = writes.find(statement);
        if (it == writes.end()) {
            QSqlQuery query(db);
            const bool prepared = query.prepare(statement);
            const QString executed = query.executedQuery();
            if (!prepared) {
                logQueryError("Error executing query: ", executed.isEmpty() ? statement : executed,
                    failure(query));
                return false;
            }
            it = writes.insert(statement, {query, executed});
        }
        QSqlQuery &write = it->query;
        resetKeys(write);
        write.bindValue(QLatin1Char(':') + modified, QVariant());
        bindJsonToQuery(deletedKeys ? source : object, write);
        if (!write.exec()) {
            logQueryError("Error executing query: ", it->executed, failure(write));
            return false;
        }
    }
    return true;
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
        if (!DbManager::isIdentifier(it.key()))
            return ElementKind::InvalidRow;
    }
    return ElementKind::ChangedRow;
}
