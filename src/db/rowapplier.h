#ifndef DB_ROWAPPLIER_H
#define DB_ROWAPPLIER_H

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QVector>

#include "db/applyelement.h"
#include "db/dbmanager.h"

// The client side's writer of one received page into a local table: deleted-key records
// delete, changed rows are inserted or replace strictly older local rows. Works on the
// connection of db, on db's thread. Objects share no state, so connections on other threads
// may each run their own.
class RowApplier
{
public:
    explicit RowApplier(DbManager &db);

    // True when every element was processed; false at the first statement that fails or row
    // that is refused. A changed row whose modified the table must not take is skipped with a
    // warning.
    bool apply(const QJsonArray &array, const QString &table);

    // Automatic writes a page as a set in one transaction where it can, else (and after any
    // failure of that) element by element; ElementByElement only the latter. Both end with the
    // same rows.
    enum class Mode { Automatic, ElementByElement };
    void setMode(Mode value) { mode = value; }
    // True when the last apply() wrote its page as a set.
    bool appliedAsSet() const { return asSet; }
    // After a failed apply: what is wrong with the table or the connection when the page could
    // not even start ("table items does not exist at this site", "permission denied for ...",
    // "connection to the database lost"); empty otherwise, also for a table without a primary
    // key, which apply() tells of itself.
    QString problem() const { return tableProblem; }

    static void bindJsonToQuery(const QJsonObject &json, QSqlQuery &query);

    // What the applier makes of one element of a received page. A changed row whose member
    // names are not all of identifier form is InvalidRow and ends the page.
    enum class ElementKind { NotObject, DeletedKeys, ChangedRow, InvalidRow };
    static ElementKind classifyElement(const QJsonValue &element);

    using Element = ApplyElement;

private:
    Q_DISABLE_COPY(RowApplier)

    // Why table shows no primary key; the critical line only when it really has none.
    void findWhyNoKey(const QString &table);

    struct Page
    {
        QVector<Element> elements;
        bool complete = true; // false when a refused row ended the page early
    };
    static Page readPage(const QJsonArray &array, const QString &table,
        const QList<DbManager::TableColumn> &columns);
    static bool refusedMember(QJsonObject &row,
        const QHash<QString, const DbManager::TableColumn *> &byName, QString &refused);
    bool dropUntimelyRows(QVector<Element> &elements, const QString &table,
        const QList<DbManager::TableColumn> &columns, const QStringList &keys);
    bool findUntimely(const QStringList &times, const QString &type, QVector<bool> &untimely);
    bool timelinessBound(const QString &table, const QString &type, QString &bound);
    bool applyElementByElement(
        const QVector<Element> &elements, const QString &table, const QStringList &keys);
    // A write statement of the page, prepared once for the elements that need the same one.
    struct PreparedWrite
    {
        QSqlQuery query;
        QString executed; // the text a freshly prepared query reports, for the log
    };
    static bool countExisting(
        QSqlQuery &existence, const QJsonObject &source, const QStringList &keys, int &count);
    PreparedWrite *preparedWrite(QHash<QString, PreparedWrite> &writes, const QString &statement);
    static bool execWrite(PreparedWrite &write, const QJsonObject &source, const QStringList &keys);
    static QString writeStatement(const Element &element, bool exists, const QString &table,
        const QStringList &keys, const QString &keyCondition);

    DbManager &db;
    Mode mode = Mode::Automatic;
    bool asSet = false;
    QString tableProblem;
};

#endif // DB_ROWAPPLIER_H
