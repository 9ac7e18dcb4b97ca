/*
 * Takes a snapshot's text apart, combines two snapshots and writes one back as text. The methods
 * share one form of the list of running transactions: ascending and without duplicates. parse and
 * meet establish it, and the binary search in sees depends on it.
 */
#include "db/feedsnapshot.h"

#include <QStringList>

#include <algorithm>

#include "db/feedcursor.h"

bool FeedSnapshot::parse(const QString &text, FeedSnapshot &snapshot)
{
    // The form check comes first because the code below reads three parts by index without
    // counting them.
    if (!FeedCursor::isSnapshot(text))
        return false;
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok = true;
    snapshot.xmin = parts.at(0).toULongLong(&ok);
    if (ok)
        snapshot.xmax = parts.at(1).toULongLong(&ok);
    // toULongLong also reports a number too large for 64 bits. On any failure snapshot may be
    // partly overwritten, so it is usable only after true.
    if (!ok || snapshot.xmin > snapshot.xmax)
        return false;
    snapshot.running.clear();
    if (parts.at(2).isEmpty())
        return true;
    for (const QString &xid : parts.at(2).split(QLatin1Char(','))) {
        const quint64 value = xid.toULongLong(&ok);
        if (!ok || value < snapshot.xmin || value >= snapshot.xmax)
            return false;
        snapshot.running.append(value);
    }
    std::sort(snapshot.running.begin(), snapshot.running.end());
    snapshot.running.erase(
        std::unique(snapshot.running.begin(), snapshot.running.end()), snapshot.running.end());
    return true;
}

// A transaction below the lower xmax that either lists as running is running in the meet; one
// from the lower xmax on has not started for one of them. Its xmin is the lowest it lists.
FeedSnapshot FeedSnapshot::meet(const FeedSnapshot &a, const FeedSnapshot &b)
{
    FeedSnapshot both;
    both.xmax = qMin(a.xmax, b.xmax);
    std::set_union(a.running.begin(), a.running.end(), b.running.begin(), b.running.end(),
        std::back_inserter(both.running));
    // Entries from the new xmax on are unseen anyway, and parse would refuse them in the list.
    // 10:20:10,19 and 12:15:12 meet as 10:15:10,12, with 19 dropped.
    both.running.erase(
        std::lower_bound(both.running.begin(), both.running.end(), both.xmax), both.running.end());
    both.xmin = qMin(qMin(a.xmin, b.xmin), both.xmax);
    if (!both.running.isEmpty())
        both.xmin = qMin(both.xmin, both.running.first());
    return both;
}

QString FeedSnapshot::text() const
{
    QStringList xids;
    xids.reserve(running.size());
    for (const quint64 xid : running)
        xids << QString::number(xid);
    // With nothing running the text ends in the second colon, and parse takes the empty third part
    // as an empty list.
    return QStringLiteral("%1:%2:%3").arg(xmin).arg(xmax).arg(xids.join(QLatin1Char(',')));
}

bool FeedSnapshot::sees(quint64 xid) const
{
    if (xid >= xmax)
        return false;
    // For 10:20:10,14 this sees 9 and 11 but not 14; 20 was already turned away by the xmax test,
    // since the list never names it.
    return xid < xmin || !std::binary_search(running.begin(), running.end(), xid);
}
