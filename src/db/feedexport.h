#ifndef DB_FEEDEXPORT_H
#define DB_FEEDEXPORT_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantList>

#include "db/dbmanager.h"

// The change feed of one table on the server side: the keys that sync.change_log holds for
// transactions that a puller's cursor (a snapshot) did not see and the pass's own snapshot did,
// read a page of log entries at a time in log order, as transaction-id queues read theirs. A
// page of rows holds the current rows of those keys; a page of deleted keys those keys that no
// row holds any more. Works on the connection of db, on db's thread.
class FeedExport
{
public:
    enum class Outcome {
        NotFed, // the table has no capture: answer as without the feed
        Ready, // the cursors hold; upto is the pass's snapshot
        Expired, // the log no longer covers the cursor
        Refused, // a cursor of the wrong form, logged
        Failed, // logged
    };
    struct Cursors
    {
        QString since; // empty: a full pass
        QString upto; // empty: taken now
        QString after; // log position, empty: from the start
        QString skipOrigin;
    };

    FeedExport(DbManager &db, const QString &table, const QString &triggerTable);

    // Checks the cursors (and installs the capture where it may); sets cursors.upto. changes:
    // when given, for an incremental pass, whether its batch holds anything, rows or deleted keys,
    // found in the same statement: an entry that the pass's snapshot sees and that did not come
    // from the site that asks, or more entries than one page reads.
    Outcome prepare(Cursors &cursors, bool *changes = nullptr);
    // next: the position after the page, empty when the page was the batch's last.
    bool changedRows(
        QByteArray &json, const Cursors &cursors, const QString &filter, QString &next);
    bool deletedKeys(QByteArray &json, const Cursors &cursors, QString &next);

    // Log entries a page reads: rows, and deleted keys (of which most pages hold few).
    static const int RowEntries = 500;
    static const int DeletedEntries = 5000;

private:
    Q_DISABLE_COPY(FeedExport)

    bool captured();
    Outcome checkCursors(Cursors &cursors, bool *changes);
    // upto: an expression of the pass's snapshot in the statement, instead of a placeholder for
    // cursors.upto.
    QString batch(int entries, const Cursors &cursors, QVariantList &values,
        const QString &upto = QString()) const;
    QString changesExpression(
        const Cursors &cursors, QVariantList &values, const QString &upto) const;
    bool position(int entries, const Cursors &cursors, QString &next);
    QString keyMatch(const QString &alias) const;
    bool run(QSqlQuery &query, const QString &statement, const QVariantList &values);
    static QString originCondition(const Cursors &cursors);
    static Outcome refuse(const QString &why);

    DbManager &db;
    const QString table;
    const QString triggerTable;
    QList<DbManager::KeyColumn> keys;
};

#endif // DB_FEEDEXPORT_H
