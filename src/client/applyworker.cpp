#include "client/applyworker.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "db/bulkapplier.h"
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
    delete range;
    if (!db)
        return;
    delete db;
    QSqlDatabase::removeDatabase(connection);
}

void ClientApplyWorker::apply(
    quint64 ticket, const QJsonArray &page, const QString &table, const QString &origin)
{
    bool ok = open();
    QString problem;
    const bool opened = ok;
    ok = ok && nameOrigin(origin) && applyOnce(page, table, problem);
    // A connection lost under the page (the database restarted) is opened again and the page
    // tried once more; an apply is idempotent. Otherwise the connection found lost is closed
    // here, so that the next page opens it again.
    if (!ok && opened && (!db->isOpen() || !db->checkConnection()) && db->openDB(false)) {
        pid.storeRelease(0);
        qWarning().noquote() << QStringLiteral(
            "connection to the database lost, reconnected; applying the page to %1 again")
                                    .arg(table);
        ok = nameOrigin(origin) && applyOnce(page, table, problem);
    }
    if (!ok) {
        db->checkConnection();
        db->forgetTable(SqlNames::foldedName(table));
    }
    emit applied(ticket, ok, problem);
}

bool ClientApplyWorker::open()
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
    const bool ok = db->openDB();
    if (ok && pid.loadAcquire() == 0) {
        QSqlQuery query(QStringLiteral("SELECT pg_backend_pid()"), *db);
        if (query.next())
            pid.storeRelease(query.value(0).toInt());
    }
    return ok;
}

// A range that fails takes the rest of its text without writing it, so that the puller's count
// of bytes in flight still comes down; its end then tells the failure.
void ClientApplyWorker::beginRange(quint64 ticket, const QString &table, const QStringList &columns,
    const QString &origin, const QString &from, const QString &to)
{
    Q_UNUSED(ticket)
    delete range;
    range = nullptr;
    rangeProblem.clear();
    rangeTable = table;
    if (!open() || !nameOrigin(origin)) {
        rangeProblem = db->lastError().text();
        return;
    }
    range = new BulkApplier(*db);
    if (!range->begin(table, columns, from, to)) {
        rangeProblem = range->problem();
        delete range;
        range = nullptr;
    }
}

void ClientApplyWorker::rangeText(quint64 ticket, const QByteArray &text)
{
    if (range && !range->put(text)) {
        rangeProblem = range->problem();
        range->finish(false);
        delete range;
        range = nullptr;
    }
    emit rangeTaken(ticket, text.size());
}

void ClientApplyWorker::endRange(quint64 ticket, bool complete)
{
    bool ok = false;
    if (range) {
        ok = range->finish(complete);
        if (!ok && complete)
            rangeProblem = range->problem();
        delete range;
        range = nullptr;
    } else if (rangeProblem.isEmpty()) {
        rangeProblem = QStringLiteral("the range was not begun");
    }
    if (!ok && db) {
        db->checkConnection();
        db->forgetTable(SqlNames::foldedName(rangeTable));
    }
    emit rangeApplied(ticket, ok, ok ? QString() : rangeProblem);
}

// The change log records the peer that the rows came from, so that this site's own server does
// not send them back to it. A session setting, as the capture reads it.
bool ClientApplyWorker::nameOrigin(const QString &origin)
{
    QSqlQuery query(*db);
    query.prepare(QStringLiteral("SELECT set_config('rz_sync.origin', ?, false)"));
    query.addBindValue(origin);
    return query.exec();
}

bool ClientApplyWorker::applyOnce(const QJsonArray &page, const QString &table, QString &problem)
{
    RowApplier applier(*db);
    const bool ok = applier.apply(page, table);
    problem = applier.problem();
    return ok;
}
