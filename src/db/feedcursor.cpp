/*
 * Checks cursor texts by splitting them at their separators and passing the parts to isNumber();
 * no number is compared with another.
 */
#include "db/feedcursor.h"

#include <QStringList>

#include "protocol/names.h"

bool FeedCursor::isSnapshot(const QString &text)
{
    if (text.size() > Protocol_NS::MaxCursorLength)
        return false;
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3 || !isNumber(parts.at(0)) || !isNumber(parts.at(1)))
        return false;
    if (parts.at(2).isEmpty())
        return true;
    // An empty entry fails isNumber(), so "10:20:10,14" passes while "10:20:10," is refused.
    const QStringList running = parts.at(2).split(QLatin1Char(','));
    for (const QString &xid : running) {
        if (!isNumber(xid))
            return false;
    }
    return true;
}

bool FeedCursor::isPosition(const QString &text, QString &txid, QString &id)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 2 || !isNumber(parts.at(0)) || !isNumber(parts.at(1)))
        return false;
    // Both outputs are set only once both parts have passed, so a refused text leaves the caller's
    // values as they were.
    txid = parts.at(0);
    id = parts.at(1);
    return true;
}

// Digits only, at most those of an unsigned 64-bit number.
bool FeedCursor::isNumber(const QString &text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}
