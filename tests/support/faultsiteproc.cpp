/*
 * Finds a site's process by scanning /proc command lines, reads numbers from its status file and
 * can kill it. Pids are looked up afresh on each call, so a restarted site needs a new pidOf.
 */
#include "faultsiteproc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <csignal>
#include <sys/types.h>

#include "testdatabase.h"

qint64 FaultSiteProc::pidOf(const QString &configPath)
{
    const QString program = QFileInfo(TestDatabase::programPath()).fileName();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A process may end between the listing and this open, so failure just moves on to the
        // next.
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        // Arguments are separated by NUL bytes, so the value of -c is the element after it. The
        // path must be spelled exactly as it was on the command line.
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (args.isEmpty() || QFileInfo(QString::fromLocal8Bit(args.first())).fileName() != program)
            continue;
        const int conf = args.indexOf("-c");
        if (conf >= 0 && conf + 1 < args.size() && args.at(conf + 1) == configPath.toLocal8Bit())
            return pid;
    }
    return 0;
}

qint64 FaultSiteProc::status(qint64 pid, const QByteArray &field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // The colon stops a shorter name from matching a longer one. A line "VmHWM:  5120 kB"
        // gives 5120.
        if (line.startsWith(field + ':')) {
            const QList<QByteArray> parts = line.mid(field.size() + 1).simplified().split(' ');
            bool ok = false;
            const qint64 value = parts.value(0).toLongLong(&ok);
            return ok ? value : -1;
        }
    }
    return -1;
}

bool FaultSiteProc::kill(qint64 pid)
{
    // The check matters because kill treats 0 and negative pids as process groups or as every
    // process it may signal.
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
}
