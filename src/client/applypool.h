#ifndef CLIENT_APPLYPOOL_H
#define CLIENT_APPLYPOOL_H

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class ClientApplyWorker;
class DbManager;
class QThread;

// Up to a given number of apply connections to the local database, each a worker in a thread
// of its own, started when first needed. Passes of several tables share one pool, so a site
// opens no more local connections than the pool's size plus the puller's own. Lives on the
// main thread; a worker takes one page at a time.
class ClientApplyPool : public QObject
{
    Q_OBJECT
public:
    static const int DefaultConnections = 4;

    // source: the puller's connection, whose settings the workers copy; it must outlive the
    // pool.
    ClientApplyPool(QObject *parent, const DbManager *source, int connections);
    ~ClientApplyPool() override;

    int connections() const { return size; }
    // Hands page to an idle worker and returns its ticket; 0 when every worker is busy, or when
    // a page being applied to the same table shares one of keys (two connections inserting one
    // key at once would fail one of them). AllKeys stands for every key of the table.
    // origin: the peer the rows came from, recorded with them in the change log.
    quint64 submit(const QJsonArray &page, const QString &table, const QSet<QString> &keys,
        const QString &origin = QString());
    static const QString AllKeys;

    // A key range of table in COPY text (ClientApplyWorker::beginRange): an idle worker is
    // taken for it, as for a page that shares no key with the pages being applied; 0 when none
    // is. Ranges of one table share no keys. Then beginRange, its text and endRange, in order.
    quint64 reserveRange(const QString &table);
    // from, to: the range's key bounds as the request carried them (PageContinuation).
    void beginRange(quint64 ticket, const QStringList &columns, const QString &origin,
        const QString &from, const QString &to);
    void rangeText(quint64 ticket, const QByteArray &text);
    void endRange(quint64 ticket, bool complete);

signals:
    // The outcome of the page with this ticket; the worker is idle again. Also after a range.
    void applied(quint64 ticket, bool ok);
    // The worker of a range has taken bytes of its text; the outcome of a range.
    void rangeTaken(quint64 ticket, int bytes);
    void rangeApplied(quint64 ticket, bool ok, const QString &problem);

private slots:
    void workerApplied(quint64 ticket, bool ok, const QString &problem);
    void workerRangeApplied(quint64 ticket, bool ok, const QString &problem);

private:
    Q_DISABLE_COPY(ClientApplyPool)

    struct Worker
    {
        QThread *thread = nullptr;
        ClientApplyWorker *worker = nullptr;
        quint64 ticket = 0; // the page it applies, 0 when idle
        QString table;
        QSet<QString> keys;
    };
    bool hasIdleWorker() const;
    Worker *workerOf(quint64 ticket);
    Worker *idleWorker();
    // An idle worker marked busy with table and keys under a new ticket, when one is idle and
    // no busy one writes those keys of table.
    Worker *claim(const QString &table, const QSet<QString> &keys);
    void cancel(int backendPid);
    bool sharesKeys(const QString &table, const QSet<QString> &keys) const;
    void addWorker();
    void tellProblem(const QString &table, bool ok, const QString &problem);

    static const int StopWait = 1000; // msecs a stopping pool waits for a page being applied
    static const int StopAttempts = 10; // statements it cancels before it waits without end

    const DbManager *source;
    int size;
    QList<Worker> workers;
    // The problem last told of per table, while the table keeps failing with it.
    QHash<QString, QString> problems;
    quint64 lastTicket = 0;
};

#endif // CLIENT_APPLYPOOL_H
