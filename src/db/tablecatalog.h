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

    // Every column of table in attribute order; empty for a table that does not exist. False
    // when the lookup fails.
    bool tableColumns(const QString &table, QList<DbManager::TableColumn> &columns);
    // The primary-key columns of table with their types, in index order; empty for a table
    // without a primary key or one that does not exist. False when the lookup fails.
    bool primaryKeyColumns(const QString &table, QList<DbManager::KeyColumn> &columns);
    // The names of the primary-key columns, in index order.
    QStringList primaryKeys(const QString &table);

private:
    Q_DISABLE_COPY(TableCatalog)

    DbManager &db;
};

#endif // DB_TABLECATALOG_H
