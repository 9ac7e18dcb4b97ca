#ifndef SERVER_COUNTERMETRICS_H
#define SERVER_COUNTERMETRICS_H

class Metrics;
struct SyncServerCounters;

// Shows the sync server's counts among the metrics.
class SyncServerCounterMetrics
{
public:
    // The counts as of now; any thread.
    static void publish(const SyncServerCounters &counters, Metrics &metrics);
};

#endif // SERVER_COUNTERMETRICS_H
