#ifndef DB_TABLECATALOG_H
#define DB_TABLECATALOG_H

#include <QList>
#include <QString>
#include <QStringList>

#include "db/dbmanager.h"

// What PostgreSQL's catalog says about the columns and primary key of a table, looked up on the
// connection of db and kept in db's schema cache while that is on.
class TableCatalog
{
public:
    explicit TableCatalog(DbManager &db);

    // See DbManager::tableColumns, primaryKeyColumns and primaryKeys.
    bool tableColumns(const QString &table, QList<DbManager::TableColumn> &columns);
    bool primaryKeyColumns(const QString &table, QList<DbManager::KeyColumn> &columns);
    QStringList primaryKeys(const QString &table);

private:
    Q_DISABLE_COPY(TableCatalog)

    DbManager &db;
};

#endif // DB_TABLECATALOG_H
