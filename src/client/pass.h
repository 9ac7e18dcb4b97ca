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

#include "client/answerbody.h"
#include "client/bulkpull.h"
#include "client/pulledtable.h"
#include "client/transport.h"

class ClientApplyPool;
class ClientBulkPull;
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
        int handshakeDeadline = 10000; // msecs a request may take to end its TLS handshake
        qint64 maxAnswerBytes = 256 * 1024 * 1024; // received and inflated, each
        ClientTransport transport; // signing and TLS
        // Ask for the change feed (cursor query items); this site's name in it.
        bool feed = true;
        QString siteName;
        // Long poll: seconds the first request of an incremental pass may wait at the server for
        // a change; 0: it does not ask to.
        int waitSeconds = 0;
        // A first pull may take the table's rows in the bulk form (ClientBulkPull).
        bool bulk = true;
    };

    ClientPass(QObject *parent, DbManager *db, ClientApplyPool *pool, Metrics &metrics,
        const Settings &settings, const SyncTable &table);

    // Returns at once.
    void start();

    // After finished: the change feed's cursor the pass reached, empty when the server answered
    // without the feed; and whether it did so although the pass asked for it.
    QString reachedCursor() const;
    bool feedRefused() const { return settings.feed && feed == Feed::Off; }
    bool movedNothing() const;
    // The server takes this pass's requests as long polls: the next pass may start at once.
    bool isLive() const { return live; }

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
    void handshakeTooSlow();
    void passTooSlow();

private:
    enum class Phase { Rows, Deleted };
    // How the server answers: not known before the first answer; without the feed; the whole
    // table (no cursor yet, or it expired); the changes since the cursor.
    enum class Feed { Unknown, Off, Full, Changes };

    QUrl firstUrl(const SyncTable &table);
    bool takesBulk() const;
    void startBulk();
    void bulkFinished(const QString &cursor, const QString &site,
        const QList<ClientBulkPull::Range> &fallBack, qint64 rows);
    void request(int offset, const QJsonObject &after);
    bool takePage(QNetworkReply *reply, QJsonArray &page);
    bool takeFeedHead(QNetworkReply *done);
    bool cursorExpired(QNetworkReply *done);
    void restartFull();
    void setQueryItem(const QString &name, const QString &value);
    bool takeText(QNetworkReply *done, QByteArray &text);
    QString replyError(QNetworkReply *done);
    void watchHandshake();
    void handshakeDone(QNetworkReply *from);
    QJsonObject continuation(const QJsonArray &page) const;
    void requestNextIfRoom();
    void dispatch();
    static void appendKeyText(const QJsonValue &value, QString &key);
    static void appendBounded(QLatin1Char kind, const QString &text, QString &key);
    QSet<QString> pageKeys(const QJsonArray &page) const;
    void advance();
    void abortAnswer(const QString &error);
    void fail(const QString &error);
    QString tooLarge() const;
    void warn(const QString &error) const;

    static const int PageSize = 500;
    // Bytes of an answer that may wait in the reply before the pass takes them: the bytes beyond
    // stay in the socket, so a peer sending faster than the pass reads is held back.
    static const int ReadBufferBytes = 1024 * 1024;
    // Key texts longer than this stand as their digest.
    static const int LongKeyText = 64;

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
    ClientAnswerBody received;
    QString abortError; // set when the pass itself aborted the reply
    QStringList handshakeErrors; // TLS verification errors of the reply in flight
    // A request of the pass has ended its TLS handshake: the server speaks TLS. Later requests
    // may reuse that connection without a handshake of their own.
    bool handshook = false;
    QTimer *requestTimer = nullptr;
    QTimer *handshakeTimer = nullptr;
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
    Feed feed = Feed::Unknown;
    QString upto; // the pass's snapshot, from the first answer of the feed
    QString nextPosition; // where the feed's next page starts, empty after its last
    QString origin; // the server's name in the feed, recorded with the rows applied
    bool restarted = false; // after an expired cursor
    bool live = false; // the server answered with the long poll's header
    bool withoutDeletedKeys = false; // the server said the batch holds none
    bool firstPull = false; // no recorded pass and no cursor: the rows may come in bulk
    bool bulkOffered = false; // the first request offers the bulk form
    ClientBulkPull *bulk = nullptr; // the rows of a first pull in the bulk form, while it runs
    ClientPassProgress *progress; // the pass's log lines and metrics
};

#endif // CLIENT_PASS_H
