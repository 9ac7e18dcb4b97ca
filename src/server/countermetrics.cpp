/*
 * Copies the server's running counters into the metrics under fixed series names, passing the
 * current totals rather than the growth since the last call. The counters are separate atomics
 * loaded one after another, so the published values are not one consistent snapshot. Nothing is
 * kept between calls.
 */
#include "server/countermetrics.h"

#include "ops/metrics.h"
#include "protocol/names.h"
#include "server/counters.h"

void SyncServerCounterMetrics::publish(const SyncServerCounters &counters, Metrics &metrics)
{
    const QString path = QStringLiteral("path");
    // Loaded once, so the same number is taken off the answered series and added to the refused
    // one: 10 answered with 2 refused shows as 8 and 2.
    const quint64 updatedRefused = counters.updatedRefused;
    const quint64 deletedRefused = counters.deletedRefused;
    metrics.set(QStringLiteral("rz_sync_requests_answered_total"),
        {{path, Protocol_NS::PATH_UPDATED}}, double(counters.updatedAnswered - updatedRefused));
    metrics.set(QStringLiteral("rz_sync_requests_answered_total"),
        {{path, Protocol_NS::PATH_DELETED}}, double(counters.deletedAnswered - deletedRefused));
    const quint64 rangeRefused = counters.rangeRefused;
    metrics.set(QStringLiteral("rz_sync_requests_answered_total"),
        {{path, Protocol_NS::PATH_RANGE_DIGEST}}, double(counters.rangeDigestAnswered));
    metrics.set(QStringLiteral("rz_sync_requests_answered_total"),
        {{path, Protocol_NS::PATH_RANGE_ROWS}}, double(counters.rangeRowsAnswered));
    metrics.set(QStringLiteral("rz_sync_requests_answered_total"),
        {{path, Protocol_NS::PATH_RANGES}}, double(counters.rangesAnswered));
    metrics.set(QStringLiteral("rz_sync_requests_answered_total"), {{path, Protocol_NS::PATH_COPY}},
        double(counters.copyAnswered));
    // Scrapes are answers without data too, but no refusals.
    const quint64 fixed = counters.otherAnswered;
    // The scrape count is read after fixed and may have passed it; the subtraction is unsigned and
    // would wrap, so qMin stops it at zero: 5 fixed and 6 scrapes give 0.
    metrics.set(QStringLiteral("rz_sync_requests_refused_total"), {},
        double(fixed - qMin<quint64>(fixed, metrics.scrapeCount()) + counters.headRefused
            + updatedRefused + deletedRefused + rangeRefused + counters.bulkRefused));
    // These three are levels that also fall, unlike the totals around them.
    metrics.set(QStringLiteral("rz_sync_server_busy"), {}, counters.busy);
    metrics.set(QStringLiteral("rz_sync_server_queued"), {}, counters.queued);
    metrics.set(QStringLiteral("rz_sync_server_waiting"), {}, counters.waiting);
    metrics.set(QStringLiteral("rz_sync_waits_refused_total"), {}, double(counters.waitsRefused));
    metrics.set(
        QStringLiteral("rz_sync_connections_refused_total"), {}, double(counters.refusedByCap));
    metrics.set(
        QStringLiteral("rz_sync_pages_read_ahead_total"), {}, double(counters.readAheadBuilt));
    metrics.set(
        QStringLiteral("rz_sync_pages_read_ahead_used_total"), {}, double(counters.readAheadUsed));
}
