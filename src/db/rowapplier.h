#ifndef ROWAPPLIER_H
#define ROWAPPLIER_H

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlQuery>
#include <QString>

class DbManager;

// The client side's writer of one received page into a local table: deleted-key records
// delete, changed rows are inserted or replace strictly older local rows. Works on the
// connection of db, on db's thread.
class RowApplier
{
public:
    explicit RowApplier(DbManager &db);

    // True when every element was processed; false at the first statement that fails or row
    // that is refused.
    bool apply(const QJsonArray &array, const QString &table);

    static void bindJsonToQuery(const QJsonObject &json, QSqlQuery &query);

    // What the applier makes of one element of a received page. A changed row whose member
    // names are not all of identifier form is InvalidRow and ends the page.
    enum class ElementKind { NotObject, DeletedKeys, ChangedRow, InvalidRow };
    static ElementKind classifyElement(const QJsonValue &element);

private:
    Q_DISABLE_COPY(RowApplier)

    DbManager &db;
};

#endif // ROWAPPLIER_H
