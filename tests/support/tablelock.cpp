/*
 * Opens a second connection from the source's settings, begins a transaction there and locks the
 * table in it.
 */
#include "tablelock.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "db/dbmanager.h"

// The name is fixed, so only one TableLock can exist at a time.
static const QString connectionName = QStringLiteral("table_locker");

TableLock::TableLock(const DbManager &source, const QString &table)
    : db(new DbManager(source, connectionName))
{
    QSqlQuery begin(QStringLiteral("BEGIN"), *db);
    QSqlQuery lock(*db);
    // PostgreSQL keeps a table lock until its transaction ends, hence the BEGIN before it and the
    // COMMIT in release().
    held = begin.lastError().type() == QSqlError::NoError
        && lock.exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(table));
}

TableLock::~TableLock()
{
    delete db;
    QSqlDatabase::removeDatabase(connectionName);
}

void TableLock::release()
{
    QSqlQuery(QStringLiteral("COMMIT"), *db);
}
