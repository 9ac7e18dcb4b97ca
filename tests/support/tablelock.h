#ifndef TABLELOCK_H
#define TABLELOCK_H

#include <QString>

class DbManager;

// An exclusive lock on a table, held in a connection of its own until released or gone: the
// puller's apply connections wait at their first statement on that table.
class TableLock
{
public:
    explicit TableLock(const DbManager &source, const QString &table = QStringLiteral("items"));
    ~TableLock();

    bool isHeld() const { return held; }
    void release();

private:
    Q_DISABLE_COPY(TableLock)

    DbManager *db;
    bool held = false;
};

#endif // TABLELOCK_H
