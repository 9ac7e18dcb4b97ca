#ifndef DB_FEEDCURSOR_H
#define DB_FEEDCURSOR_H

#include <QString>

// The texts of the change feed as a peer sends them, checked for form only: a snapshot as
// PostgreSQL writes a pg_snapshot ("xmin:xmax:xip,..."), and a log position ("txid.id").
class FeedCursor
{
public:
    static bool isSnapshot(const QString &text);
    // position: "txid.id"; txid and id are set from it.
    static bool isPosition(const QString &text, QString &txid, QString &id);

private:
    static bool isNumber(const QString &text);
};

#endif // DB_FEEDCURSOR_H
