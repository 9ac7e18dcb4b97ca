#ifndef FAULTSITETABLE_H
#define FAULTSITETABLE_H

#include <QSqlDatabase>
#include <QString>

// The table that the fault tests synchronise, and how they compare two sites' copies of it.
class FaultSiteTable
{
public:
    static QString name() { return QStringLiteral("fault_rows"); }
    // The table with a primary key, a modified column and values of several types.
    static QString createStatement();
    // Rows first..last, last changed two days ago in the order of their keys.
    static QString fillStatement(int first, int last);
    // Row count and a digest of every column of every row; equal text means equal tables.
    static QString fingerprint(QSqlDatabase db);
    static int count(QSqlDatabase db);
    // The first column of the first row, or a text starting with "failed: ".
    static QString value(QSqlDatabase db, const QString &sql);
    // A site's "servers" list: the one server id at 127.0.0.1:port with this table, pulled
    // again as soon as a pass ends (sync_time 0).
    static QString serversXml(const QString &id, quint16 port);
};

#endif // FAULTSITETABLE_H
