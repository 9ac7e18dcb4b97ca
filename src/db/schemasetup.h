#ifndef DB_SCHEMASETUP_H
#define DB_SCHEMASETUP_H

#include <QString>

#include <functional>

class DbManager;
class QSqlQuery;

// Creates the sync tables and the triggers that record a table's changes where they are
// missing, and tells whether a table carries the triggers. What was found to exist is kept in
// db's schema cache while that is on. Works on the connection of db, on db's thread.
class SchemaSetup
{
public:
    explicit SchemaSetup(DbManager &db);

    bool checkCreateSyncTable();
    bool checkCreateDeletedTable();
    bool checkCreateDeletedTrigger(const QString &table);
    bool checkCreateUpdateTrigger(const QString &table);
    // The update trigger (or capture), the deleted-keys table and the delete trigger of table.
    bool checkCreateChangeTriggers(const QString &table);
    // True when table carries the delete trigger and either the capture or the stamping trigger
    // of earlier versions.
    bool carriesSyncTriggers(const QString &table);
    // Installs the change capture of table where missing (sync.install_capture); false when it
    // is not there and cannot be installed.
    bool checkCreateCapture(const QString &table);
    // True when table carries the change capture, and so feeds sync.change_log.
    bool hasCapture(const QString &table);

private:
    Q_DISABLE_COPY(SchemaSetup)

    bool checkCreateTable(const QString &existsQuery, const QString &createStatement);
    bool checkCreateTrigger(const QString &existsQuery, const QString &createStatement,
        const QString &table, const QString &condition = QString());
    bool checkCreateKeyTrigger(const QString &table);
    bool createSyncTable();
    // Runs statement, which creates triggers on table, once table is found fit for them.
    bool createOnServableTable(const QString &table, const QString &statement);
    // True when the database has sync.install_capture.
    bool captureInstallable();
    static QString captureQuery(const QString &table);
    bool existsRemembered(const QString &existsQuery);
    // True when the object that existsQuery looks for exists or create() made it; remembered
    // under cacheKey.
    bool ensureCreated(
        const QString &existsQuery, const QString &cacheKey, const std::function<bool()> &create);
    // 1 when the query finds the object, 0 when not, -1 when it fails (logged).
    int exists(const QString &existsQuery);
    bool execUnderLockTimeout(QSqlQuery &query, const QString &statement);
    QString triggerTableProblem(const QString &table);
    // Runs statement with table bound to :table and moves to its one row; false when that fails.
    static bool selectForTable(QSqlQuery &query, const QString &statement, const QString &table);

    DbManager &db;
};

#endif // DB_SCHEMASETUP_H
