#ifndef SERVER_BURSTLOG_H
#define SERVER_BURSTLOG_H

#include <QtGlobal>

#include <atomic>

// Keeps a flood of like events down to one log line: the first event of a burst is logged, the
// others are not, until none has come for quietMs. Any thread.
class SyncServerBurstLog
{
public:
    explicit SyncServerBurstLog(int quietMs = 10000)
        : quietMs(quietMs)
    { }

    // True when this event starts a burst and should be logged.
    bool opens();

private:
    Q_DISABLE_COPY(SyncServerBurstLog)

    const int quietMs;
    std::atomic<qint64> lastEvent {0};
    std::atomic<bool> seen {false};
};

#endif // SERVER_BURSTLOG_H
