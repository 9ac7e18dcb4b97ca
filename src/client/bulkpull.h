#ifndef CLIENT_BULKPULL_H
#define CLIENT_BULKPULL_H

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "client/bulkrange.h"

class ClientApplyPool;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The rows of a first pull in the bulk form: asks the server how its table splits into key
// ranges (and for the feed's snapshot, taken before any range is read), then pulls up to as many
// ranges at once as the apply pool has connections, each streamed into a worker of its own
// (ClientBulkRange). A server without the bulk form, or one whose answer does not hold, is
// declined and the pass goes by pages; a range that does not apply here is left for pages; a
// range whose stream breaks fails the pull, rolling back the ranges still open. Ends with exactly
// one of its three signals, unless aborted.
class ClientBulkPull : public QObject
{
    Q_OBJECT
public:
    // A key range: after from, up to to inclusive; an empty side is open.
    struct Range
    {
        QJsonObject from;
        QJsonObject to;
    };
    static constexpr int MaxRangesAnswer = 1024 * 1024;
    static constexpr int MaxBounds = 256;
    // Ranges in flight at most, whatever the pool's size: a network access manager opens at
    // most six connections to one server at once.
    static constexpr int MostParallel = 6;

    // firstUrl: the pass's first request (table, filter, compress, ttable, feed items); serverId
    // and address: for the log.
    ClientBulkPull(QObject *parent, QNetworkAccessManager *manager, ClientApplyPool *pool,
        const QUrl &firstUrl, const QString &localTable, const QStringList &keyColumns,
        const QSet<QString> &localColumns, const ClientBulkRange::Limits &limits);

    void start();
    // Every range still open is rolled back; no signal follows.
    void abort();

    // The filter that takes the rows of ranges by pages: filter and the ranges' key conditions;
    // empty when the conditions cannot be written in the filter language (then the whole
    // table goes by pages, which keeps the rows of the ranges applied).
    static QString pagesFilter(
        const QList<Range> &ranges, const QStringList &keyColumns, const QString &filter);

signals:
    void declined(const QString &why);
    // cursor and site: the feed's snapshot and the server's name; fallBack: the ranges left for
    // pages; rows: the rows applied in bulk.
    void finished(
        const QString &cursor, const QString &site, const QList<Range> &fallBack, qint64 rows);
    // told: the error is one the pass tells of in a warning of its own, as for a page.
    void failed(const QString &error, bool told);
    // One range's rows are applied.
    void rangeApplied(qint64 rows);

private slots:
    void rangesRead();
    void rangesAnswered();
    void schedule();

private:
    bool takeRanges(QNetworkReply *done, QString &why);
    bool takeBound(const QJsonValue &value, QJsonObject &bound) const;
    QUrl rangeUrl(const Range &range) const;
    void rangeEnded(ClientBulkRange *range);
    void wholeTableByPages(const QString &problem);
    void maybeFinish();

    QNetworkAccessManager *manager;
    ClientApplyPool *pool;
    const QUrl firstUrl;
    const QString localTable;
    const QStringList keyColumns;
    const QSet<QString> localColumns;
    const ClientBulkRange::Limits limits;
    QNetworkReply *reply = nullptr;
    QTimer *deadline = nullptr;
    QTimer *handshake = nullptr;
    QString timedOut; // why the pull aborted the ranges request
    QByteArray answer;
    QString cursor;
    QString site;
    QList<Range> pending;
    QList<Range> fallBack;
    QList<ClientBulkRange *> running;
    qint64 rows = 0;
    bool ended = false;
};

#endif // CLIENT_BULKPULL_H
