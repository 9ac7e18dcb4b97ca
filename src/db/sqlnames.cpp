#include "db/sqlnames.h"

bool SqlNames::isIdentifier(const QString &name)
{
    if (name.isEmpty())
        return false;
    const QChar first = name.at(0);
    if (!(first.isLetter() || first == QLatin1Char('_')))
        return false;
    for (const QChar c : name) {
        if (!(c.isLetter() || c.isDigit() || c == QLatin1Char('_')))
            return false;
    }
    return true;
}

bool SqlNames::isTableName(const QString &name)
{
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return isIdentifier(name);
    return isIdentifier(name.left(dot)) && isIdentifier(name.mid(dot + 1));
}

// PostgreSQL folds unquoted names to lower case. The trigger names, the primary-key lookup and
// the deleted keys' table column are compared as text, so a name such as Items must be folded the
// same way before it reaches them.
QString SqlNames::foldedName(const QString &name)
{
    QString folded = name;
    for (QChar &c : folded) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
}
