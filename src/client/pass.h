#ifndef CLIENT_PASS_H
#define CLIENT_PASS_H

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "client/pulledtable.h"
#include "client/transport.h"

class ClientApplyPool;
class ClientPassProgress;
class DbManager;
class Metrics;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// One pass over one table: changed rows page by page, then deleted keys page by page. The next
// request of a phase leaves as soon as a full page has arrived, continuing after its last row,
// while the page is applied on the pool's connections; deleted keys are applied only after
// every page of rows. Ends with exactly one of the two signals, after which it may be deleted.
class ClientPass : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QString ip;
        quint16 port = 0;
        QString serverId;
        int transferTimeout = 120000; // msecs without progress
        int requestDeadline = 300000; // msecs for a whole answer
        int passDeadline = 3600000; // msecs for the whole pass
        qint64 maxAnswerBytes = 256 * 1024 * 1024; // received and inflated, each
        ClientTransport transport; // signing and TLS
    };

    ClientPass(QObject *parent, DbManager *db, ClientApplyPool *pool, Metrics &metrics,
        const Settings &settings, const SyncTable &table);

    // Returns at once.
    void start();

signals:
    // table is the local table that received the rows.
    void finished(const QString &table, const QDateTime &syncStart);
    void failed(const QString &table, const QString &error);

private slots:
    void replyFinished();
    void readAnswer();
    void checkHead();
    void pageApplied(quint64 ticket, bool ok);
    void requestTooSlow();
    void passTooSlow();

private:
    enum class Phase { Rows, Deleted };

    QUrl firstUrl(const SyncTable &table);
    void request(int offset, const QJsonObject &after);
    bool takePage(QNetworkReply *reply, QJsonArray &page);
    bool inflateBody(QByteArray &body);
    QJsonObject continuation(const QJsonArray &page) const;
    void requestNextIfRoom();
    void dispatch();
    static void appendKeyText(const QJsonValue &value, QString &key);
    QSet<QString> pageKeys(const QJsonArray &page) const;
    void advance();
    void abortAnswer(const QString &error);
    void fail(const QString &error);
    QString tooLarge() const;
    void warn(const QString &error) const;

    static const int PageSize = 500;

    DbManager *db;
    ClientApplyPool *pool;
    Settings settings;
    QString localTable;
    QStringList keyColumns; // of the local table, for continuations of changed rows
    QUrl baseUrl; // the phase's path and query items, without offset or continuation
    Phase phase = Phase::Rows;
    QDateTime syncStart;
    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *reply = nullptr; // the one request in flight, if any
    QByteArray received;
    QString abortError; // set when the pass itself aborted the reply
    QTimer *requestTimer = nullptr;
    QTimer *passTimer = nullptr;
    bool phaseAnswered = false; // the phase's last page has arrived
    bool nextPending = false; // a full page asks for more, but too many pages are held
    int nextOffset = 0;
    QJsonObject nextAfter;
    struct Page
    {
        QJsonArray rows;
        QSet<QString> keys;
    };
    QList<Page> waiting; // received pages not yet handed to a worker
    QSet<quint64> applying;
    bool ended = false;
    ClientPassProgress *progress; // the pass's log lines and metrics
};

#endif // CLIENT_PASS_H
