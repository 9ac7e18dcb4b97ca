#include "client/applyworker.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "db/dbmanager.h"
#include "db/rowapplier.h"
#include "db/sqlnames.h"

namespace {

const int SchemaCacheMs = 60000;

} // namespace

ClientApplyWorker::ClientApplyWorker(const DbManager *source, const QString &connection)
    : source(source)
    , connection(connection)
{ }

ClientApplyWorker::~ClientApplyWorker()
{
    if (!db)
        return;
    delete db;
    QSqlDatabase::removeDatabase(connection);
}

void ClientApplyWorker::apply(quint64 ticket, const QJsonArray &page, const QString &table)
{
    if (!db) {
        db = new DbManager(*source, connection);
        // Pages of a pass come in hundreds: the table's columns and keys, what set statements it
        // takes and the statements themselves are looked up and prepared once, and again after
        // a page fails or after a minute.
        db->setSchemaCacheTime(SchemaCacheMs);
    }
    if (!db->isOpen())
        pid.storeRelease(0);
    bool ok = db->openDB();
    if (ok && pid.loadAcquire() == 0) {
        QSqlQuery query(QStringLiteral("SELECT pg_backend_pid()"), *db);
        if (query.next())
            pid.storeRelease(query.value(0).toInt());
    }
    ok = ok && RowApplier(*db).apply(page, table);
    // A connection lost under the page is closed here, so that the next page opens it again.
    if (!ok) {
        db->checkConnection();
        db->forgetTable(SqlNames::foldedName(table));
    }
    emit applied(ticket, ok);
}
