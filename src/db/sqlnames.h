#ifndef DB_SQLNAMES_H
#define DB_SQLNAMES_H

#include <QString>

// The names a peer may send that reach a statement's text unquoted, and how PostgreSQL reads
// them there.
class SqlNames
{
public:
    // Letters, digits and underscores, not starting with a digit.
    static bool isIdentifier(const QString &name);
    // An identifier, or schema and table as two identifiers joined by one dot.
    static bool isTableName(const QString &name);
    // name with A to Z in lower case, as PostgreSQL reads an unquoted name.
    static QString foldedName(const QString &name);
};

#endif // DB_SQLNAMES_H
