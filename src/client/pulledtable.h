#ifndef CLIENT_PULLEDTABLE_H
#define CLIENT_PULLEDTABLE_H

#include <QList>
#include <QString>

// One table to pull from one remote server, as configured.
class SyncTable
{
public:
    SyncTable(const QString &serverTableName, const QString &clientTableName,
        const QString &triggerTableName, int syncTime, const QString &filter);

    QString serverTableName() const { return m_serverTableName; }
    void setServerTableName(const QString &name) { m_serverTableName = name; }
    // May be empty: the rows then go to the local table of the server table's name.
    QString clientTableName() const { return m_clientTableName; }
    void setClientTableName(const QString &name) { m_clientTableName = name; }
    QString triggerTableName() const { return m_triggerTableName; }
    void setTriggerTableName(const QString &name) { m_triggerTableName = name; }
    // Least number of minutes between two passes.
    int SyncTime() const { return m_syncTime; }
    void setSyncTime(int minutes) { m_syncTime = minutes; }
    QString filter() const { return m_filter; }
    void filter(const QString &filter) { m_filter = filter; }
    bool isSyncFromModified() const { return m_syncFromModified; }
    void setSyncFromModified(bool on) { m_syncFromModified = on; }
    QString syncModGoupBy() const { return m_groupBy; }
    void setSyncModGoupBy(const QString &groupBy) { m_groupBy = groupBy; }
    QList<QString> getColumns() const { return m_columns; }
    void setColumns(const QList<QString> &columns) { m_columns = columns; }

    // The local table that receives the rows.
    QString effectiveClientTableName() const;

private:
    QString m_serverTableName;
    QString m_clientTableName;
    QString m_triggerTableName;
    int m_syncTime;
    QString m_filter;
    QList<QString> m_columns;
    bool m_syncFromModified = false;
    QString m_groupBy;
};

#endif // CLIENT_PULLEDTABLE_H
