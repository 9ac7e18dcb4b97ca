#ifndef DB_DBSUPPORT_H
#define DB_DBSUPPORT_H

#include <QSqlError>
#include <QSqlQuery>
#include <QString>

// What the database classes share: PostgreSQL type codes, the page size, error reporting and SQL
// quoting.
namespace DbSupport {

// PostgreSQL type codes (pg_type.oid), as pg_attribute holds them and the driver reports them
// (QSqlField::typeID).
const quint32 TYPE_BOOL = 16;
const quint32 TYPE_BYTEA = 17;
const quint32 TYPE_INT8 = 20;
const quint32 TYPE_INT2 = 21;
const quint32 TYPE_INT4 = 23;
const quint32 TYPE_TEXT = 25;
const quint32 TYPE_JSON = 114;
const quint32 TYPE_FLOAT4 = 700;
const quint32 TYPE_FLOAT8 = 701;
const quint32 TYPE_VARCHAR = 1043;
const quint32 TYPE_DATE = 1082;
const quint32 TYPE_TIME = 1083;
const quint32 TYPE_TIMESTAMP = 1114;
const quint32 TYPE_TIMESTAMPTZ = 1184;
const quint32 TYPE_TIMETZ = 1266;
const quint32 TYPE_NUMERIC = 1700;
const quint32 TYPE_JSONB = 3802;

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

#endif // DB_DBSUPPORT_H
