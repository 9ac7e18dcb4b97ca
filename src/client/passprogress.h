#ifndef CLIENT_PASSPROGRESS_H
#define CLIENT_PASSPROGRESS_H

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QString>

class Metrics;
class QTimer;

// What one pass of one table has done so far: the puller feeds it every applied page. A pass
// that runs longer than the report interval logs a progress line at every interval, and a
// successful pass that applied anything ends with one line. Keeps the pass's metrics current.
// Lives on the main thread, as a child of whatever carries the pass.
class ClientPassProgress : public QObject
{
    Q_OBJECT
public:
    static const int DefaultReportInterval = 10000;
    // Applies to passes started afterwards; for tests.
    static void setReportInterval(int msecs);

    // metrics: where the pass's counts go.
    ClientPassProgress(QObject *parent, Metrics &metrics, const QString &serverId,
        const QString &table, int syncTimeMinutes);

    // A page handed to the appliers under ticket, and the outcome of a ticket, which may be one
    // of another pass (ignored). deletedKeys: the page came from the deleted-keys phase.
    void pageSubmitted(quint64 ticket, const QJsonArray &page);
    void pageApplied(quint64 ticket, bool deletedKeys);
    // A key range of rows applied in bulk, counted as a page.
    void rangeApplied(qint64 rangeRows);
    // No row and no deleted key came in the pass.
    bool movedNothing() const { return rows == 0 && deletedKeys == 0; }
    // The pass has succeeded.
    void finished();

private:
    void report();
    void count(bool deletedKeys, const QJsonArray &page);
    QList<QPair<QString, QString>> labels() const;

    static int reportInterval;

    Metrics &metrics;
    QString serverId;
    QString table;
    int syncTimeMinutes;
    QDateTime started;
    QElapsedTimer elapsed;
    QTimer *timer;
    bool deletedPhase = false;
    qint64 rows = 0;
    qint64 deletedKeys = 0;
    int pages = 0;
    QHash<quint64, QJsonArray> inApply;
};

#endif // CLIENT_PASSPROGRESS_H
