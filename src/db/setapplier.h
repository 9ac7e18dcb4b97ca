#ifndef DB_SETAPPLIER_H
#define DB_SETAPPLIER_H

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVector>

#include "db/applyelement.h"
#include "db/dbmanager.h"

// Writes the elements of one page with one statement per run of elements of the same shape,
// all in one transaction: the rows travel as one JSON parameter read with the local columns'
// types. It ends with the rows that applying the elements one by one in page order gives, and
// declines (returns false, nothing changed, nothing logged) wherever it could not promise that.
class SetApplier
{
public:
    // Which stored row an element's row replaces: one with an older "modified", as a pull does;
    // or any whose values differ (their text), as a repair does, which leaves equal rows as they
    // are.
    enum class Rule { Newer, Differs };
    SetApplier(DbManager &db, const QString &table, const QList<DbManager::TableColumn> &columns,
        Rule rule = Rule::Newer);

    // True when every element was written and committed.
    bool apply(const QVector<ApplyElement> &elements);

    // Whether table takes set statements with the rows' effect (no triggers of its own, rules,
    // deferred or self-referencing constraints, domains over json); sequenced: its non-key
    // columns whose default draws from a sequence, which every row must then carry. False also
    // when the lookup fails.
    static bool tableTakesSets(DbManager &db, const QString &table, QStringList &sequenced);

private:
    Q_DISABLE_COPY(SetApplier)

    struct Run
    {
        bool deletedKeys = false;
        QStringList members;
        QJsonArray rows;
    };
    static QVector<Run> runs(const QVector<ApplyElement> &elements);
    bool valuesSuit(const QVector<Run> &runs) const;
    bool tableSuits();
    QString statement(const Run &run) const;
    QString upsert(const QStringList &members) const;
    QString deletion() const;
    QString recordset(const QStringList &names, const QString &alias, bool ordinal) const;
    QString value(const QString &alias, const QString &name) const;
    bool writeAll(const QVector<Run> &runs, QList<QSqlQuery> &queries);

    QString replaceCondition(const QStringList &others) const;

    DbManager &db;
    const QString table;
    const Rule rule;
    QHash<QString, DbManager::TableColumn> byName;
    QStringList keys;
    QStringList sequenced; // non-key columns whose default draws from a sequence
    QString failed; // the statement that failed in writeAll
};

#endif // DB_SETAPPLIER_H
