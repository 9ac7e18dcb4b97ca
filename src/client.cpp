#include "client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

#include "appconfiguris.h"
#include "clientpassmanager.h"
#include "db/dbmanager.h"
#include "db/pagecontinuation.h"

using namespace AppConfigUris_NS;

int Client::requestTimeout = Client::DefaultTransferTimeout;

void Client::setTransferTimeout(int msecs)
{
    requestTimeout = msecs;
}

int Client::transferTimeout()
{
    return requestTimeout;
}

Client::Client(
    QObject *parent, DbManager *db, const QString &ip, unsigned short port, const QString &serverId)
    : QObject(parent)
    , port(port)
    , ip(ip)
    , serverId(serverId)
    , db(db)
{ }

void Client::start(const SyncTable &table)
{
    QString localName = table.clientTableName();
    if (localName.isEmpty())
        localName = table.serverTableName();
    else
        tableNames.insert(table.serverTableName(), localName);

    auto *manager = new ClientPassManager(transport, this);
    connect(manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(replyFinished(QNetworkReply *)));

    QUrlQuery query;
    query.addQueryItem(QI_TABLE, table.serverTableName());
    // A null value would drop the "=" and send the item bare. QUrlQuery takes a value whose every
    // '%' is followed by two hex digits as already encoded ("year LIKE '%2023'" would arrive as
    // "year LIKE ' 23'"), so the filter's '%' go out escaped and the server decodes them back.
    QString filter = table.filter().isNull() ? QStringLiteral("") : table.filter();
    query.addQueryItem(QI_FILTER, filter.replace(QLatin1Char('%'), QLatin1String("%25")));
    query.addQueryItem(QI_COMPRESS, QStringLiteral("true"));
    if (!table.triggerTableName().isEmpty())
        query.addQueryItem(QI_TRIG_TABLE, table.triggerTableName());

    const QDateTime lastSync = table.isSyncFromModified()
        ? db->getSyncTimestampFromModified(localName, table.syncModGoupBy())
        : db->getSyncTimestamp(serverId, localName);
    // Ask again for the last hour before the recorded time.
    if (lastSync.isValid())
        query.addQueryItem(
            QI_TIMESTAMP, QString::number(lastSync.addSecs(-3600).toMSecsSinceEpoch()));

    QUrl url;
    url.setScheme(transport.scheme());
    url.setHost(ip);
    url.setPort(port);
    url.setPath(PATH_UPDATED);
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "ZeZarUvirive 1.0");
    request.setTransferTimeout(requestTimeout);
    syncStart = QDateTime::currentDateTime();
    manager->get(request);
}

void Client::replyFinished(QNetworkReply *reply)
{
    QNetworkAccessManager *manager = reply->manager();
    QUrl url = reply->request().url();
    QUrlQuery query(url);
    QString table = query.queryItemValue(QI_TABLE, QUrl::FullyDecoded);
    table = tableNames.value(table, table);

    if (reply->error() != QNetworkReply::NoError) {
        failPass(reply, table, reply->errorString());
        return;
    }

    QByteArray body = reply->readAll();
    if (query.queryItemValue(QI_COMPRESS) == QLatin1String("true"))
        body = qUncompress(body);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    body.clear();
    if (doc.isNull()) {
        failPass(reply, table, tr("Invalid JSON received"));
        return;
    }
    if (!doc.isArray()) {
        failPass(reply, table, tr("Invalid JSON Array received"));
        return;
    }
    const QJsonArray page = doc.array();
    if (!db->updateTable(page, table)) {
        failPass(reply, table, tr("DB Error"));
        return;
    }

    if (page.size() >= PageSize) {
        get(manager, nextPage(manager, url, table, page));
        reply->deleteLater();
        return;
    }

    if (url.path() == PATH_UPDATED) {
        url.setPath(PATH_DELETED);
        query.removeAllQueryItems(QI_AFTER);
        query.removeAllQueryItems(QI_OFFSET);
        url.setQuery(query);
        get(manager, url);
        reply->deleteLater();
        return;
    }

    reply->deleteLater();
    emit replayFinished(this, table, syncStart);
    manager->deleteLater();
}

// The request for the page after a full one of the same phase. It starts after this page's last
// row; the offset goes along for servers that do not know continuations. A continuation equal to
// the one sent would ask for the same page again: that request goes by offset alone.
QUrl Client::nextPage(
    QNetworkAccessManager *pass, QUrl url, const QString &table, const QJsonArray &page)
{
    QUrlQuery query(url);
    bool ok = false;
    int offset = query.queryItemValue(QI_OFFSET).toInt(&ok, 10);
    if (!ok)
        offset = 0;
    const QString sent = query.queryItemValue(QI_AFTER, QUrl::FullyDecoded);
    const QJsonObject sortKey = lastSortKey(pass, url.path() == PATH_UPDATED, table, page);
    query.removeAllQueryItems(QI_AFTER);
    query.removeAllQueryItems(QI_OFFSET);
    if (!sortKey.isEmpty()
        && QString::fromUtf8(QJsonDocument(sortKey).toJson(QJsonDocument::Compact)) != sent)
        query.addQueryItem(QI_AFTER, PageContinuation::queryValue(sortKey));
    query.addQueryItem(QI_OFFSET, QString::number(offset + PageSize));
    url.setQuery(query);
    return url;
}

// The sort key of the last row of a page: modified and the local table's primary-key columns for
// changed rows (looked up once per pass), deleted and id for deleted keys. Empty when the row
// lacks one of them or holds null.
QJsonObject Client::lastSortKey(
    QNetworkAccessManager *pass, bool changedRows, const QString &table, const QJsonArray &page)
{
    QStringList names {QStringLiteral("deleted"), QStringLiteral("id")};
    if (changedRows) {
        const char *const property = "sortKey";
        if (!pass->property(property).isValid()) {
            QList<DbManager::KeyColumn> keys;
            QStringList sortKey;
            if (db->primaryKeyColumns(DbManager::foldedName(table), keys) && !keys.isEmpty()) {
                sortKey << QStringLiteral("modified");
                for (const DbManager::KeyColumn &key : qAsConst(keys))
                    sortKey << key.name;
            }
            pass->setProperty(property, sortKey);
        }
        names = pass->property(property).toStringList();
    }
    const QJsonObject last = page.last().toObject();
    QJsonObject sortKey;
    for (const QString &name : qAsConst(names)) {
        const QJsonValue value = last.value(name);
        if (value.isUndefined() || value.isNull())
            return QJsonObject();
        sortKey.insert(name, value);
    }
    return sortKey;
}

// Later requests of a pass carry no User-Agent of their own.
void Client::get(QNetworkAccessManager *manager, const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeout);
    manager->get(request);
}

void Client::failPass(QNetworkReply *reply, const QString &table, const QString &error)
{
    emit replayFinishedErr(this, table, error);
    reply->manager()->deleteLater();
    reply->deleteLater();
}
