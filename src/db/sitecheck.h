#ifndef DB_SITECHECK_H
#define DB_SITECHECK_H

#include <QList>
#include <QString>
#include <QStringList>

class DbManager;

// What a site needs of its database, looked at on an open connection as the service's own
// role: the sync schema, and for each served or pulled table that it exists, has a primary key
// and a modified column, and that the role holds the privileges the service uses on it.
class SiteCheck
{
public:
    struct Finding
    {
        bool ok = false;
        QString subject; // what was looked at: "sync schema", "served table \"items\""
        QString text; // what was found; on a problem, what is wrong
    };

    explicit SiteCheck(DbManager &db);

    Finding syncSchema();
    // mayCreateTriggers: the service may create the sync triggers that are missing.
    Finding servedTable(const QString &table, bool mayCreateTriggers);
    Finding pulledTable(const QString &table, const QString &serverId);

private:
    Q_DISABLE_COPY(SiteCheck)

    struct TableState
    {
        bool exists = false;
        bool primaryKey = false;
        bool modified = false;
        bool syncTriggers = false;
        QStringList missingPrivileges;
    };
    bool tableState(
        const QString &table, const QStringList &privileges, TableState &state, QString &error);
    static QString tableProblem(const QString &table, const TableState &state);

    DbManager &db;
};

#endif // DB_SITECHECK_H
