#ifndef CLIENT_APPLYWORKER_H
#define CLIENT_APPLYWORKER_H

#include <QAtomicInt>
#include <QJsonArray>
#include <QObject>
#include <QString>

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

signals:
    // problem: see RowApplier::problem.
    void applied(quint64 ticket, bool ok, const QString &problem);

private:
    bool nameOrigin(const QString &origin);
    bool applyOnce(const QJsonArray &page, const QString &table, QString &problem);

    Q_DISABLE_COPY(ClientApplyWorker)

    const DbManager *source;
    QString connection;
    DbManager *db = nullptr;
    QAtomicInt pid;
};

#endif // CLIENT_APPLYWORKER_H
