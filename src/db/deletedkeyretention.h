#ifndef DB_DELETEDKEYRETENTION_H
#define DB_DELETEDKEYRETENTION_H

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/settings.h"

class DbManager;

// Removes deleted-key records older than the configured retention from sync.synch_deleted_keys,
// on a thread and a database connection of its own, so that neither the request handling nor
// the pulling side waits for it: first after firstDelayMs, then every periodMs.
class DeletedKeyRetention : public QThread
{
    Q_OBJECT
public:
    static const int DefaultRetentionDays = 30;
    static const int BatchSize = 10000;
    static const int DefaultFirstDelayMs = 3600 * 1000;
    static const int DefaultPeriodMs = 24 * 3600 * 1000;

    // database: the connection's settings; days: the retention's text as it stands.
    DeletedKeyRetention(QObject *parent, const DatabaseSettingsSource &database,
        const RetentionDaysSource &days, int firstDelayMs = DefaultFirstDelayMs,
        int periodMs = DefaultPeriodMs);
    // Stops the thread and waits for it; a removal in progress ends after its current batch.
    ~DeletedKeyRetention() override;

    // Any thread: ends the thread soon.
    void stop();

    // The retention in days as configured now; 0 when records are kept for ever.
    int retentionDays() const;
    // Removes the records older than days through db, in statements of at most batchSize rows.
    // The number removed, or -1 when a statement failed; batches counts the statements run.
    // Marks the change log's age now and removes the entries of transactions below the newest
    // mark older than days, in one transaction with the mark that makes older cursors expire.
    // Returns the entries removed, -1 on failure.
    static qint64 trimChangeLog(DbManager &db, int days);
    qint64 removeOlderThan(
        DbManager &db, int days, int *batches = nullptr, int batchSize = BatchSize);

signals:
    // After every scheduled removal, with the number removed (-1 on failure); any thread.
    void removalDone(qint64 removed);

protected:
    void run() override;

private:
    Q_DISABLE_COPY(DeletedKeyRetention)

    void removeOnce();
    bool stopRequested();

    const DatabaseSettingsSource database;
    const RetentionDaysSource daysText;
    const int firstDelayMs;
    const int periodMs;
    // Standard rather than Qt primitives, which ThreadSanitizer can follow.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

#endif // DB_DELETEDKEYRETENTION_H
