/*
 * Times each event on the monotonic clock against the one before, logged or not.
 */
#include "server/burstlog.h"

#include <QDeadlineTimer>

bool SyncServerBurstLog::opens()
{
    const qint64 now = QDeadlineTimer::current().deadline();
    const qint64 before = lastEvent.exchange(now);
    const bool first = !seen.exchange(true);
    return first || now - before >= quietMs;
}
