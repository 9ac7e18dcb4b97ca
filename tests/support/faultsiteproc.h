#ifndef FAULTSITEPROC_H
#define FAULTSITEPROC_H

#include <QByteArray>
#include <QString>

// What /proc tells about a running site, found by the configuration file it was started with
// (each test writes its own), and a hard kill of it.
class FaultSiteProc
{
public:
    // The process of the built program started with -c configPath; 0 when there is none.
    static qint64 pidOf(const QString &configPath);
    // A numeric field of /proc/PID/status ("Threads", "VmHWM" in KiB); -1 when unreadable.
    static qint64 status(qint64 pid, const QByteArray &field);
    static int threads(qint64 pid) { return int(status(pid, "Threads")); }
    // SIGKILL: no clean-up of any kind in the process.
    static bool kill(qint64 pid);
};

#endif // FAULTSITEPROC_H
