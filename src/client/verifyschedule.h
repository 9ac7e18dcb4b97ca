#ifndef CLIENT_VERIFYSCHEDULE_H
#define CLIENT_VERIFYSCHEDULE_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "config/settings.h"

class DbManager;
class Metrics;

// Compares a pulled table with its server's after every pull/verify_every successful passes
// (never when 0), mending it when pull/verify_repair is on, one compare of a table at a time.
// Each compare ends with one log line: info when equal, a warning when they differ or the
// compare failed; rz_sync_verify_rows_differing tells the rows found differing.
class ClientVerifySchedule : public QObject
{
    Q_OBJECT
public:
    ClientVerifySchedule(
        QObject *parent, const DbManager *db, Metrics &metrics, const Settings &settings);

    // A pass of localTable from server serverId succeeded.
    void passDone(const QString &serverId, const QString &localTable);

private:
    const PulledTableSettings *tableOf(
        const RemoteServerSettings &server, const QString &localTable, const QString &key);
    void start(const RemoteServerSettings &server, const PulledTableSettings &table,
        const QString &key, const QString &localTable);

    const DbManager *db;
    Metrics &metrics;
    const QList<RemoteServerSettings> servers;
    const PullSettings limits;
    QHash<QString, int> passes; // since the last compare, by server and local table
    QSet<QString> running;
    QSet<QString> told; // tables that cannot be compared, told once
};

#endif // CLIENT_VERIFYSCHEDULE_H
