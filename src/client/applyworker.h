#ifndef CLIENT_APPLYWORKER_H
#define CLIENT_APPLYWORKER_H

#include <QAtomicInt>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>

class BulkApplier;
class DbManager;

// Applies received pages on a local connection of its own. Lives in its own thread; reached
// only by queued signals. The connection is opened at the first page with the settings of the
// puller's connection, and opened again at the next page when found lost.
class ClientApplyWorker : public QObject
{
    Q_OBJECT
public:
    // source is read once, in the worker's thread, for its settings.
    ClientApplyWorker(const DbManager *source, const QString &connection);
    ~ClientApplyWorker() override;

    // The server process of the worker's connection, 0 before it opened; any thread may ask.
    int backendPid() const { return pid.loadAcquire(); }

public slots:
    void apply(quint64 ticket, const QJsonArray &page, const QString &table, const QString &origin);
    // A key range in COPY text (BulkApplier): opened with the columns its lines hold, then its
    // text piece by piece, then ended; complete false rolls it back.
    void beginRange(quint64 ticket, const QString &table, const QStringList &columns,
        const QString &origin, const QString &from, const QString &to);
    void rangeText(quint64 ticket, const QByteArray &text);
    void endRange(quint64 ticket, bool complete);

signals:
    // problem: see RowApplier::problem.
    void applied(quint64 ticket, bool ok, const QString &problem);
    // The bytes of a range's piece are written (or dropped after a failure).
    void rangeTaken(quint64 ticket, int bytes);
    // problem: why the range failed, for the log.
    void rangeApplied(quint64 ticket, bool ok, const QString &problem);

private:
    bool open();
    bool nameOrigin(const QString &origin);
    bool applyOnce(const QJsonArray &page, const QString &table, QString &problem);

    Q_DISABLE_COPY(ClientApplyWorker)

    const DbManager *source;
    QString connection;
    DbManager *db = nullptr;
    QAtomicInt pid;
    BulkApplier *range = nullptr; // the range being copied, if any
    QString rangeProblem; // why it failed, once it has
    QString rangeTable;
};

#endif // CLIENT_APPLYWORKER_H
