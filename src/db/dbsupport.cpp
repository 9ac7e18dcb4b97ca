/*
 * Supplies a connection error where a failed query has none of its own, logs failed statements,
 * and quotes names and texts for SQL put together as strings.
 */
#include "db/dbsupport.h"

#include <QDebug>

namespace DbSupport {

QSqlError failure(const QSqlQuery &query)
{
    if (query.lastError().type() != QSqlError::NoError)
        return query.lastError();
    return QSqlError(QStringLiteral("database not open"), QString(), QSqlError::ConnectionError);
}

void logQueryError(const char *what, const QString &statement, const QSqlError &error)
{
    qCritical() << what << statement;
    qCritical() << "Error: " << error;
}

QString quotedIdentifier(const QString &name)
{
    QString quoted = name;
    // An inner quote is doubled so that it can't end the identifier early: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString quotedLiteral(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace DbSupport
