#ifndef DB_BULKAPPLIER_H
#define DB_BULKAPPLIER_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include "db/copystream.h"
#include "db/dbmanager.h"

// Applies one key range of a first pull that arrives in PostgreSQL's COPY text form: the lines
// are copied as they come into a temporary table of the range's columns, then written to the
// table with one statement under the rules of the set-based apply (SetApplier): a row whose key
// exists replaces the local row only when that is strictly older by modified, and rows whose
// modified is missing, not finite or too far ahead of the local clock are left out with a
// warning each. All of it in one transaction, which a failure anywhere rolls back whole. Works on
// the connection of db, on db's thread; the Qt driver must not use it between begin and finish.
class BulkApplier
{
public:
    explicit BulkApplier(DbManager &db);
    // Rolls back a range still open.
    ~BulkApplier();

    // Whether table may take its rows this way: it has a key and a modified column. Whether it
    // takes set statements is found when a range begins (the lookup may wait for a lock an
    // application holds on the table, which only an apply connection may do). False also when
    // the lookup fails.
    static bool takesBulk(DbManager &db, const QString &table);
    // The problem of a range whose table takes no set statements: none of its ranges will.
    static const QString NoSetStatements;

    // Opens the range's transaction and copy. columns: as the lines hold them, each a column of
    // table; the key, modified and every column drawn from a sequence among them.
    // from, to: the range's key bounds (PageContinuation texts, empty: open), which tell whether
    // the table holds rows in it.
    bool begin(const QString &table, const QStringList &columns, const QString &from = QString(),
        const QString &to = QString());
    // A piece of COPY text, not necessarily whole lines. False once the copy has failed.
    bool put(const QByteArray &text);
    // Ends the range: complete writes and commits it, otherwise it is rolled back.
    bool finish(bool complete);
    bool isOpen() const { return open; }
    // Why the range failed, for the log.
    const QString &problem() const { return why; }

private:
    Q_DISABLE_COPY(BulkApplier)

    bool refuse(const QString &reason);
    bool checkColumns(const QString &table, const QStringList &columns);
    bool rangeEmpty(const QString &from, const QString &to, bool &empty);
    QString boundCondition(const QString &bound, const QString &comparison) const;
    bool startDirect();
    bool logUntimely();
    bool write();
    void rollback();
    QString timely(const QString &alias) const;

    DbManager &db;
    CopyStream copy;
    QString table;
    QStringList columns;
    QStringList keys;
    QString modifiedType;
    QHash<QString, QString> types; // column name to its type, as format_type writes it
    bool open = false;
    bool copying = false;
    // The table held no row when the range began: its lines go straight into it.
    bool direct = false;
    qint64 lines = 0;
    QString why;
};

#endif // DB_BULKAPPLIER_H
