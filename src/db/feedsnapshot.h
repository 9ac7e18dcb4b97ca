#ifndef DB_FEEDSNAPSHOT_H
#define DB_FEEDSNAPSHOT_H

#include <QString>
#include <QVector>

// A PostgreSQL snapshot (pg_snapshot) taken apart: the transactions below xmin have ended, those
// from xmax on had not started, and those listed in between were in progress. What matters here
// is the set of transactions a snapshot sees, and the snapshot that sees what two others both see.
class FeedSnapshot
{
public:
    // False when text is not a snapshot (FeedCursor::isSnapshot) or lists a transaction outside
    // its xmin and xmax.
    static bool parse(const QString &text, FeedSnapshot &snapshot);

    // The snapshot that sees exactly the transactions both a and b see: a change that either of
    // them did not see, this one did not see either.
    static FeedSnapshot meet(const FeedSnapshot &a, const FeedSnapshot &b);

    // In PostgreSQL's text form.
    QString text() const;
    bool sees(quint64 xid) const;

private:
    quint64 xmin = 0;
    quint64 xmax = 0;
    QVector<quint64> running; // ascending
};

#endif // DB_FEEDSNAPSHOT_H
