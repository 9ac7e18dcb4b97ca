#include "client/client.h"

#include "client/applypool.h"

int Client::requestTimeout = Client::DefaultTransferTimeout;

namespace {

// A wait ends this long before the request's deadlines at the least.
const int WaitMarginMs = 5000;
// A table answered without the feed is asked for it again after this long.
const qint64 WithoutFeedMs = 3600 * 1000;

} // namespace

void Client::setTransferTimeout(int msecs)
{
    requestTimeout = msecs;
}

int Client::transferTimeout()
{
    return requestTimeout;
}

Client::Client(QObject *parent, DbManager *db, Metrics &metrics, const QString &ip,
    unsigned short port, const QString &serverId, ClientApplyPool *pool)
    : QObject(parent)
    , db(db)
    , metrics(metrics)
    , pool(pool ? pool : new ClientApplyPool(this, db, ClientApplyPool::DefaultConnections))
{
    settings.ip = ip;
    settings.port = port;
    settings.serverId = serverId;
}

void Client::start(const SyncTable &table)
{
    settings.transferTimeout = requestTimeout;
    // A table that the server answered without the feed is asked as before for a while: the
    // server may not feed it (its triggers were made by hand), or could not install the capture
    // just then (a lock held on the table); its other tables keep the feed.
    const QString served = table.serverTableName();
    const auto withoutFeed = tablesWithoutFeed.constFind(served);
    settings.feed = withoutFeed == tablesWithoutFeed.constEnd() || withoutFeed->hasExpired();
    // The answer to a wait must come well before the request would be given up.
    const int deadline = qMin(settings.requestDeadline, requestTimeout);
    settings.waitSeconds = qMax(0, qMin(longPollSeconds, (deadline - WaitMarginMs) / 1000));
    auto *pass = new ClientPass(this, db, pool, metrics, settings, table);
    connect(pass, &ClientPass::finished, this,
        [this, pass, served](const QString &localTable, const QDateTime &syncStart) {
            pass->deleteLater();
            if (pass->feedRefused())
                tablesWithoutFeed.insert(served, QDeadlineTimer(WithoutFeedMs));
            else if (pass->reachedCursor().size() > 0)
                tablesWithoutFeed.remove(served);
            emit replayFinished(this, localTable, syncStart, pass->reachedCursor(),
                pass->movedNothing(), pass->isLive());
        });
    connect(pass, &ClientPass::failed, this,
        [this, pass](const QString &localTable, const QString &error) {
            pass->deleteLater();
            emit replayFinishedErr(this, localTable, error);
        });
    pass->start();
}
