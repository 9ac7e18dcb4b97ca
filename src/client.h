#ifndef CLIENT_H
#define CLIENT_H

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include "clientsynctable.h"
#include "clienttransport.h"

class DbManager;
class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// Pulls tables from one remote sync server: changed rows page by page, then deleted keys page
// by page, each page applied at once. A pass ends with exactly one of the two signals. Runs on
// the main thread; the phase and page of a request travel in its URL, so passes of several
// tables may be in flight at once.
class Client : public QObject
{
    Q_OBJECT
public:
    // A request that moves no data for this long fails its pass.
    static const int DefaultTransferTimeout = 120000;
    static void setTransferTimeout(int msecs);
    static int transferTimeout();

    Client(QObject *parent, DbManager *db, const QString &ip, unsigned short port,
        const QString &serverId);

    QString serverID() const { return serverId; }
    // How the requests of passes started afterwards travel (signed, TLS).
    void setTransport(const ClientTransport &value) { transport = value; }

    // Returns at once; the outcome arrives by signal.
    void start(const SyncTable &table);

signals:
    // table is the local table that received the rows.
    void replayFinished(Client *client, const QString &table, const QDateTime &syncStart);
    void replayFinishedErr(Client *client, const QString &table, const QString &error);

public slots:
    void replyFinished(QNetworkReply *reply);

private:
    static void get(QNetworkAccessManager *manager, const QUrl &url);
    QUrl nextPage(
        QNetworkAccessManager *pass, QUrl url, const QString &table, const QJsonArray &page);
    QJsonObject lastSortKey(QNetworkAccessManager *pass, bool changedRows, const QString &table,
        const QJsonArray &page);
    void failPass(QNetworkReply *reply, const QString &table, const QString &error);

    static const int PageSize = 500;
    static int requestTimeout;

    unsigned short port;
    QString ip;
    QString serverId;
    DbManager *db;
    QDateTime syncStart;
    QMap<QString, QString> tableNames;
    ClientTransport transport;
};

#endif // CLIENT_H
