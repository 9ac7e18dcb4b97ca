/*
 * Defines the table used by the fault tests: its SQL, its generated rows and ways to compare two
 * copies. Rows follow from their number apart from modified, which depends on the time of filling,
 * so a copy is checked against its source by fingerprint and not against fixed values.
 */
#include "faultsitetable.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "siteconfig.h"

QString FaultSiteTable::createStatement()
{
    return QStringLiteral("CREATE TABLE %1 (id bigint PRIMARY KEY, "
                          "modified timestamp(3) NOT NULL DEFAULT localtimestamp, "
                          "label text NOT NULL, amount numeric(14,4), active boolean NOT NULL, "
                          "quantity integer NOT NULL, note text, happened timestamp(3));"
                          "CREATE INDEX %1_modified_id ON %1 (modified, id)")
        .arg(name());
}

QString FaultSiteTable::fillStatement(int first, int last)
{
    // Row 4 gets label 4, amount 4.2500, active true, quantity 4, a null note and happened
    // 00:00:04.125. Modified grows by 1 ms per row, so it sorts like id. The space in "g % 3" is
    // needed, as arg would take %3 for a placeholder.
    return QStringLiteral(
        "INSERT INTO %1 SELECT g, localtimestamp(3) - interval '2 days' + g * interval '1 ms', "
        "'label ' || g, round(g * 1.0625, 4), g % 3 <> 0, g % 1000, "
        "CASE WHEN g % 4 = 0 THEN NULL ELSE 'note ' || g END, "
        "timestamp '2024-01-01 00:00:00.125' + g * interval '1 second' "
        "FROM generate_series(%2, %3) g")
        .arg(name())
        .arg(first)
        .arg(last);
}

QString FaultSiteTable::fingerprint(QSqlDatabase db)
{
    // Each row is hashed whole and the hashes are joined in id order, so physical row order has no
    // effect. An empty table gives "0 -".
    return value(db,
        QStringLiteral("SELECT count(*) || ' ' || coalesce(md5(string_agg(md5(t::text), '' "
                       "ORDER BY id)), '-') FROM %1 t")
            .arg(name()));
}

int FaultSiteTable::count(QSqlDatabase db)
{
    bool ok = false;
    const int rows = value(db, QStringLiteral("SELECT count(*) FROM %1").arg(name())).toInt(&ok);
    // The "failed: " text from value is not a number, so a failed query becomes -1 and stays
    // distinct from an empty table.
    return ok ? rows : -1;
}

QString FaultSiteTable::value(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql) || !query.next())
        return QStringLiteral("failed: ") + query.lastError().text();
    return query.value(0).toString();
}

QString FaultSiteTable::serversXml(const QString &id, quint16 port)
{
    return SiteConfig::servers(
        {SiteConfig::server(id, id, QStringLiteral("127.0.0.1"), QString::number(port),
            SiteConfig::table(name(), {{QStringLiteral("sync_time"), QStringLiteral("0")}}))});
}
