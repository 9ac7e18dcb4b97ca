/*
 * Opens the configured database, gathers findings on the sync schema and the served and pulled
 * tables into one list, then prints them and folds them into the exit status. A failed connection
 * is printed as a finding too and ends the run, since the other checks work through that
 * connection.
 */
#include "app/sitecheckcommand.h"

#include <QSqlError>

#include <cstdio>

#include "db/dbmanager.h"
#include "db/sitecheck.h"

int SiteCheckCommand::run(const Settings &settings, const DatabaseSettingsSource &database)
{
    bool allWell = true;
    {
        // Lives in a block of its own, so that the connection's users are destroyed before
        // removeDatabase() is called below.
        DbManager db(QStringLiteral("check"), false, database, false);
        const QString subject
            = QStringLiteral("database \"%1\" on %2 port %3 as user \"%4\"")
                  .arg(settings.database.name,
                      settings.database.host.isEmpty() ? QStringLiteral("the local socket")
                                                       : settings.database.host)
                  .arg(settings.database.port)
                  .arg(settings.database.user);
        if (!db.openDB(false)) {
            print(false, subject, db.lastError().text().trimmed());
            return 1;
        }
        print(true, subject, QStringLiteral("connected"));

        SiteCheck check(db);
        QList<SiteCheck::Finding> findings {check.syncSchema()};
        // A finding with ok set is a mere note and leaves the exit status alone.
        if (!settings.pullOnly && !settings.server.servedListed)
            findings << SiteCheck::Finding {true, QStringLiteral("served tables"),
                QStringLiteral("no served list: only tables that carry both sync triggers are "
                               "served")};
        for (const ServedTableSettings &served : settings.server.served)
            findings << check.servedTable(served.name, settings.database.createTriggers);
        for (const RemoteServerSettings &server : settings.servers) {
            // An empty client name means that the local table is called the same as the server's;
            // the check is given the local name.
            for (const PulledTableSettings &table : server.tables)
                findings << check.pulledTable(
                    table.clientTable.isEmpty() ? table.serverTable : table.clientTable, server.id);
        }
        for (const SiteCheck::Finding &finding : qAsConst(findings)) {
            print(finding.ok, finding.subject, finding.text);
            // One failure settles the result, but the remaining findings are still printed.
            allWell = allWell && finding.ok;
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_check"));
    return allWell ? 0 : 1;
}

void SiteCheckCommand::print(bool ok, const QString &subject, const QString &text)
{
    const QByteArray line = ((ok ? QStringLiteral("OK   ") : QStringLiteral("FAIL ")) + subject
        + QStringLiteral(": ") + text)
                                .toUtf8();
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}
