#ifndef DB_CHANGELOGWATCH_H
#define DB_CHANGELOGWATCH_H

#include <QList>
#include <QString>
#include <QStringList>

class DbManager;

// The question a watcher of the change feed asks the database over and over: which tables'
// logs hold entries that committed after a snapshot of each. A few index lookups a table, at any
// size of the log and of a transaction still open: the newest entry the statement's own snapshot
// sees, against the snapshot's xmax, and an entry of each transaction the snapshot saw in
// progress that has committed since. Each part stays an index lookup under a generic plan.
class ChangeLogWatch
{
public:
    // tables: as the log names them (the trigger tables); since: a snapshot for each, in the
    // same order. now: the statement's own snapshot, which sees every change it reports;
    // changed: the indexes of the tables with such entries. False with the error when the
    // statement failed: the watcher, asking every moment, tells of it as it sees fit.
    static bool changed(DbManager &db, const QStringList &tables, const QStringList &since,
        QString &now, QList<int> &changed, QString &error);

private:
    static QString arrayLiteral(const QStringList &texts);
};

#endif // DB_CHANGELOGWATCH_H
