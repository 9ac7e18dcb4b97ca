#ifndef DBSUPPORT_H
#define DBSUPPORT_H

#include <QSqlError>
#include <QSqlQuery>
#include <QString>

// Small helpers shared by the database classes: error reporting and SQL quoting.
namespace DbSupport {

// Rows per page of an export, and the page size a puller expects.
const int PAGE_SIZE = 500;

// The error of a query that failed. A query on a connection that the driver found lost fails
// without an error of its own.
QSqlError failure(const QSqlQuery &query);

// The two critical lines of a failed statement: what with the statement, then the error.
void logQueryError(const char *what, const QString &statement, const QSqlError &error);

QString quotedIdentifier(const QString &name);
QString quotedLiteral(const QString &text);

} // namespace DbSupport

#endif // DBSUPPORT_H
