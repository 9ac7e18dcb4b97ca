#ifndef CLIENT_BULKRANGE_H
#define CLIENT_BULKRANGE_H

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <zlib.h>

class ClientApplyPool;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// One key range of a bulk first pull while it arrives: its answer in COPY text is checked line by
// line and streamed to the apply worker reserved for it as it comes, never held whole. At most
// MaxInFlight bytes wait for the worker; beyond that the reply is not read, so the server is held
// back. A stream that breaks the form (a line of the wrong number of fields, bytes after the end
// marker, no end marker, more than the answer limit, a corrupt compressed stream) is refused and
// the range rolled back. Ends with exactly one of the three signals, unless aborted.
class ClientBulkRange : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        qint64 maxAnswerBytes = 0; // received, and again inflated
        int requestDeadline = 0; // msecs
        int transferTimeout = 0; // msecs without progress
        int handshakeDeadline = 0; // msecs for the TLS handshake of the first request, 0: none
    };
    static constexpr int MaxInFlight = 2 * 1024 * 1024;
    static constexpr int ReadPiece = 256 * 1024;
    // Columns an answer may name.
    static constexpr int MaxColumns = 1600;

    // ticket: the pool's worker reserved for the range. localColumns: the local table's column
    // names; a range naming another is taken by pages.
    ClientBulkRange(QObject *parent, QNetworkAccessManager *manager, ClientApplyPool *pool,
        quint64 ticket, const QUrl &url, const QSet<QString> &localColumns, const QString &origin,
        const Limits &limits);
    ~ClientBulkRange() override;

    void start();
    // The reply is aborted and the range rolled back; no signal follows.
    void abort();
    // Aborts reply, if any, without a further signal to owner, and forgets it.
    static void dropReply(QNetworkReply *&reply, QObject *owner);

signals:
    // Every row of the range is applied.
    void applied(qint64 rows);
    // The range was not applied here (its rows refused locally, or not sent in bulk): its rows
    // are to be taken by pages.
    void fallBack(const QString &problem);
    // The stream was refused or broke: the pass fails.
    void failed(const QString &error);

private slots:
    void checkHead();
    void readMore();
    void replyDone();
    void taken(quint64 ticket, int bytes);
    void rangeApplied(quint64 ticket, bool ok, const QString &problem);
    void tooSlow();

private:
    enum class State { Head, Copying, Ending, Refused, Declined, Done };

    bool takeColumns(QStringList &columns, QString &problem) const;
    bool inflate(const QByteArray &bytes);
    bool scan(const char *data, int length);
    void forward(const char *data, int length);
    void finishStream();
    void refuse(const QString &error);
    void decline(const QString &problem);
    void release(bool complete);

    QNetworkAccessManager *manager;
    ClientApplyPool *pool;
    const quint64 ticket;
    const QUrl url;
    const QSet<QString> localColumns;
    const QString origin;
    const Limits limits;
    QNetworkReply *reply = nullptr;
    QTimer *deadline = nullptr;
    State state = State::Head;
    bool released = false; // the worker was told the range's end
    bool replyFinished = false;
    QString outcome; // the error or problem told at the end
    bool compressed = false;
    z_stream zlib {};
    bool zlibOpen = false;
    bool zlibEnded = false;
    int prefixLeft = 4; // qCompress's length before the zlib stream
    qint64 received = 0;
    qint64 inflated = 0;
    qint64 inFlight = 0;
    // The line being scanned: its fields so far, whether it began in this piece, and at most
    // two bytes held back that may be the start of the end marker.
    int fields = 0;
    int separators = 0;
    bool atLineStart = true;
    QByteArray heldBack;
    bool markerSeen = false;
    qint64 rows = 0;
};

#endif // CLIENT_BULKRANGE_H
