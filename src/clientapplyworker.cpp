/*
 * Applies pages of rows to a table over a database connection of its own, created on the first
 * page, and reports each outcome through applied() under the caller's ticket.
 */
#include "clientapplyworker.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "db/dbmanager.h"

ClientApplyWorker::ClientApplyWorker(const DbManager *source, const QString &connection)
    : source(source)
    , connection(connection)
{ }

ClientApplyWorker::~ClientApplyWorker()
{
    if (!db)
        return;
    // The DbManager goes first, since removeDatabase() expects no QSqlDatabase object of that
    // connection to be alive.
    delete db;
    QSqlDatabase::removeDatabase(connection);
}

void ClientApplyWorker::apply(quint64 ticket, const QJsonArray &page, const QString &table)
{
    if (!db)
        db = new DbManager(*source, connection);
    // A reopened connection has another backend process, so the stored id is dropped and queried
    // again below.
    if (!db->isOpen())
        pid.storeRelease(0);
    bool ok = db->openDB();
    if (ok && pid.loadAcquire() == 0) {
        QSqlQuery query(QStringLiteral("SELECT pg_backend_pid()"), *db);
        if (query.next())
            pid.storeRelease(query.value(0).toInt());
    }
    ok = ok && db->updateTable(page, table);
    // A connection lost under the page is closed here, so that the next page opens it again.
    if (!ok)
        db->checkConnection();
    emit applied(ticket, ok);
}
