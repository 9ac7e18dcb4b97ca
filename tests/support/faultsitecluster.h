#ifndef FAULTSITECLUSTER_H
#define FAULTSITECLUSTER_H

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

// A PostgreSQL cluster of one test's own, run by scripts/pg-cluster in a temporary directory,
// for faults that must not reach the shared test cluster: halting and resuming the server.
// Stopped and removed when destroyed.
class FaultSiteCluster
{
    Q_DISABLE_COPY(FaultSiteCluster)
public:
    FaultSiteCluster() = default;
    ~FaultSiteCluster();

    bool start(QString *error);
    // Stops the server (fast shutdown: sessions are ended), keeping its data and port.
    bool halt(QString *error = nullptr);
    // Starts it again on the same port.
    bool resume(QString *error = nullptr);

    static QString host() { return QStringLiteral("127.0.0.1"); }
    int port() const { return m_port; }

    // An empty database with the sync schema installed.
    bool createDatabase(const QString &name, QString *error);
    // A direct connection to database name, registered under connectionName.
    QSqlDatabase open(const QString &connectionName, const QString &name) const;
    // A site's configuration file for database name in dir (extraXml inside "config").
    QString writeConfig(
        const QString &dir, const QString &name, const QString &extraXml = {}) const;

private:
    bool run(const QString &command, QString *error);

    QTemporaryDir dir;
    int m_port = 0;
    bool started = false;
};

#endif // FAULTSITECLUSTER_H
