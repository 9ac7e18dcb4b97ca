/*
 * Counts the work of a pass from the outcomes of its pages and turns the counts into metrics and
 * log lines. A page waits under its ticket from pageSubmitted until pageApplied counts it, while
 * bulk ranges are added directly. The timer's report and the closing finished read the same
 * counters, so finished belongs after the last applied page; it also stops the timer.
 */
#include "client/passprogress.h"

#include <QDebug>
#include <QJsonObject>
#include <QTimer>

#include "db/dbmanager.h"
#include "ops/metrics.h"

int ClientPassProgress::reportInterval = ClientPassProgress::DefaultReportInterval;

void ClientPassProgress::setReportInterval(int msecs)
{
    reportInterval = msecs;
}

ClientPassProgress::ClientPassProgress(QObject *parent, Metrics &metrics, const QString &serverId,
    const QString &table, int syncTimeMinutes)
    : QObject(parent)
    , metrics(metrics)
    , serverId(serverId)
    , table(table)
    , syncTimeMinutes(syncTimeMinutes)
    , started(QDateTime::currentDateTime())
    , timer(new QTimer(this))
{
    // The elapsed timer measures durations, while started holds the wall-clock time from which
    // finished works out when the table is due again.
    elapsed.start();
    // A coarse timer may fire 5 % early, which would read as 9 s in the line.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &ClientPassProgress::report);
    timer->start(reportInterval);
}

QList<QPair<QString, QString>> ClientPassProgress::labels() const
{
    return {{QStringLiteral("server"), serverId}, {QStringLiteral("table"), table}};
}

void ClientPassProgress::pageSubmitted(quint64 ticket, const QJsonArray &page)
{
    inApply.insert(ticket, page);
}

void ClientPassProgress::pageApplied(quint64 ticket, bool deletedKeys)
{
    const auto it = inApply.find(ticket);
    if (it == inApply.end())
        return;
    // Counted here and not at submission, so a page that was handed over but never applied stays
    // out of the totals.
    count(deletedKeys, it.value());
    // Once removed, a repeated outcome for the same ticket finds nothing and is not counted twice.
    inApply.erase(it);
}

void ClientPassProgress::rangeApplied(qint64 rangeRows)
{
    // Only the row count is known here, so the newest-row age and the phase shown in the progress
    // line stay as they were.
    ++pages;
    rows += rangeRows;
    metrics.add(QStringLiteral("rz_sync_rows_applied_total"), labels(), double(rangeRows));
}

void ClientPassProgress::count(bool deletedKeys, const QJsonArray &page)
{
    ++pages;
    deletedPhase = deletedKeys;
    if (deletedKeys) {
        // The parameter hides the member of the same name, hence this->.
        this->deletedKeys += page.size();
        metrics.add(QStringLiteral("rz_sync_deleted_keys_applied_total"), labels(), page.size());
        return;
    }
    rows += page.size();
    metrics.add(QStringLiteral("rz_sync_rows_applied_total"), labels(), page.size());
    // The text forms of four-digit years sort like the times they stand for; finer than
    // milliseconds the value travels as PostgreSQL's text, whose first 23 characters are the
    // milliseconds form. "infinity" and the like are no time.
    QString newest;
    // Plain text comparison finds the newest value without parsing each row; a missing, null or
    // non-string "modified" reads as empty and is skipped by the length test.
    for (const QJsonValue &row : page) {
        const QString modified = row.toObject().value(QLatin1String("modified")).toString();
        if (modified.size() >= 23 && modified.at(0).isDigit() && modified > newest)
            newest = modified;
    }
    // When no row qualified, newest is empty, the time is invalid and the age metric keeps its
    // earlier value.
    const QDateTime time = QDateTime::fromString(newest.left(23), DbManager_NS::TIMESTAMP_FMT);
    if (time.isValid())
        metrics.setAgeFrom(QStringLiteral("rz_sync_newest_row_age_seconds"), labels(), time);
}

void ClientPassProgress::report()
{
    // At least 1 ms, because the rate below divides by it. With 5000 rows applied in 20400 ms the
    // line says 20 s, from 20900 / 1000, and 245 rows/s, from 5000000 / 20400.
    const qint64 msecs = qMax<qint64>(1, elapsed.elapsed());
    const qint64 applied = rows + deletedKeys;
    qInfo().noquote() << QStringLiteral("Pass of %1 from %2 running for %3 s: phase %4, %5 rows "
                                        "and %6 deleted keys applied so far, %7 rows/s")
                             .arg(table, serverId)
                             .arg((msecs + 500) / 1000)
                             .arg(deletedPhase ? QStringLiteral("deleted keys")
                                               : QStringLiteral("rows"))
                             .arg(rows)
                             .arg(deletedKeys)
                             .arg(applied * 1000 / msecs);
}

void ClientPassProgress::finished()
{
    timer->stop();
    const double seconds = elapsed.elapsed() / 1000.0;
    // The metrics are set before the early return, so a pass that applied nothing still records
    // its duration and zero counts.
    metrics.set(QStringLiteral("rz_sync_last_pass_duration_seconds"), labels(), seconds);
    metrics.set(QStringLiteral("rz_sync_last_pass_rows"), labels(), rows);
    metrics.set(QStringLiteral("rz_sync_last_pass_deleted_keys"), labels(), deletedKeys);
    if (rows + deletedKeys == 0)
        return;
    // The next pass is counted from the start of this one, not from its end: started at 10:00 with
    // 15 minutes configured, it is due from 10:15 however long it ran.
    qInfo().noquote() << QStringLiteral("Pass of %1 from %2 done: %3 rows and %4 deleted keys "
                                        "applied, %5 pages, %6 s; due again from %7")
                             .arg(table, serverId)
                             .arg(rows)
                             .arg(deletedKeys)
                             .arg(pages)
                             .arg(seconds, 0, 'f', 1)
                             .arg(started.addSecs(qint64(syncTimeMinutes) * 60)
                                      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}
