#ifndef DB_PAGECOLUMNS_H
#define DB_PAGECOLUMNS_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include "db/exportvalues.h"

class QSqlQuery;
class QSqlRecord;

// The columns of an exported page and how each becomes JSON, and the page's rows read from its
// query with them. The texts that TableExport selects beside some columns follow the table's own
// columns and are no members of their own.
class PageColumns
{
public:
    // changedRows: the columns of changed rows, the texts of textColumns selected after them in
    // that order; otherwise the columns of deleted-key records.
    PageColumns(const QSqlRecord &record, const QStringList &textColumns, bool changedRows);

    // The changed rows written by PageJsonWriter. False when a value of the page is one the
    // writer does not write.
    bool writeRows(QSqlQuery &query, QByteArray &json) const;
    // The page the writer could not write, through QJsonDocument as a whole.
    QByteArray documentRows(QSqlQuery &query) const;
    // The deleted-key records.
    QJsonArray records(QSqlQuery &query) const;
    // The last row's members as the page writes them, empty when one of them is missing or null;
    // the query is left before its first row.
    QJsonObject lastRow(QSqlQuery &query, const QStringList &members) const;

private:
    // A changed row's value of column, on the row the query is at.
    QVariant rowValue(const QSqlQuery &query, int column) const;
    int expectedPageBytes(const QSqlQuery &query) const;

    QVector<QString> names;
    QVector<ExportValues::ColumnKind> kinds;
    QVector<int> texts; // where the column's text was selected; -1 when it was not
};

#endif // DB_PAGECOLUMNS_H
