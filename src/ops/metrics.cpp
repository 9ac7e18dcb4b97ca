/*
 * Keeps named samples in memory and renders them as Prometheus text when scraped. Writers store a
 * value under a metric name and a ready-made label text; a scrape first runs the registered
 * refresh functions, then walks the fixed table of families and prints the samples found under
 * each name. One mutex guards both the samples and the list of refresh functions. A sample whose
 * name is not in the table is stored but does not show up in a scrape.
 */
#include "ops/metrics.h"

#include <QHostAddress>
#include <QStringList>

namespace {

struct Family
{
    const char *name;
    const char *type;
    const char *help;
    bool labelled; // per table or per path; without labels a metric is shown as 0 at first
};

// Every metric the service knows, so a scrape shows them all before anything has happened.
const Family families[] = {
    {"rz_sync_last_success_timestamp_seconds", "gauge",
        "Time of the last successful pass of a table, seconds since the epoch.", true},
    {"rz_sync_last_pass_duration_seconds", "gauge",
        "Duration of the last successful pass of a table.", true},
    {"rz_sync_last_pass_rows", "gauge", "Changed rows applied by the last successful pass.", true},
    {"rz_sync_last_pass_deleted_keys", "gauge",
        "Deleted-key records applied by the last successful pass.", true},
    {"rz_sync_newest_row_age_seconds", "gauge",
        "Age of the newest modified time among the rows applied to a table.", true},
    {"rz_sync_rows_applied_total", "counter", "Changed rows received and applied to a table.",
        true},
    {"rz_sync_deleted_keys_applied_total", "counter",
        "Deleted-key records received and applied to a table.", true},
    {"rz_sync_failed_passes_total", "counter", "Passes of a table that failed.", true},
    {"rz_sync_lag_seconds", "gauge",
        "Seconds since the start of the last successful pass of a table: everything the server "
        "had committed by then is held here.",
        true},
    {"rz_sync_server_last_pass_ok", "gauge",
        "1 when the last pass of a table from a server succeeded, 0 when it failed.", true},
    {"rz_sync_database_up", "gauge",
        "1 when the puller's last check found the local database answering, 0 when not.", false},
    {"rz_sync_requests_answered_total", "counter",
        "Sync requests answered with the data head (a failed export included), by path.", true},
    {"rz_sync_requests_refused_total", "counter",
        "Requests given no data: unknown path or method, missing table, unsigned, or a head "
        "that did not end in time or grew too large.",
        false},
    {"rz_sync_server_busy", "gauge", "Connections being served now.", false},
    {"rz_sync_server_queued", "gauge", "Accepted connections waiting to be served.", false},
    {"rz_sync_server_waiting", "gauge",
        "Requests held until a change to their table commits (long poll).", false},
    {"rz_sync_waits_refused_total", "counter",
        "Requests that asked to wait for a change, answered at once at the wait cap.", false},
    {"rz_sync_connections_refused_total", "counter",
        "Connections refused because the server was at its connection limit.", false},
    {"rz_sync_pages_read_ahead_total", "counter", "Pages built before a puller asked for them.",
        false},
    {"rz_sync_pages_read_ahead_used_total", "counter", "Requests answered with a page built ahead.",
        false},
};

// The backslash goes first: replaced later, it would also double the backslashes put in for quotes
// and line breaks. a"b becomes a\"b.
QString escapedLabelValue(QString value)
{
    return value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

QString number(double value)
{
    // 15 significant digits hold an epoch time to the millisecond (1700000000.123 has 13), while
    // the default of 6 would round it to 1.7e+09.
    return QString::number(value, 'g', 15);
}

} // namespace

// The result is the inner key of samples, so the same labels in another order make a separate
// sample. One label gives {table="a"}; no labels give an empty text, which leaves the bare metric
// name in the output.
QString Metrics::labelText(const Labels &labels)
{
    QStringList parts;
    for (const auto &label : labels)
        parts << label.first + QStringLiteral("=\"") + escapedLabelValue(label.second)
                + QLatin1Char('"');
    return parts.isEmpty() ? QString() : QLatin1Char('{') + parts.join(QLatin1Char(',')) + '}';
}

void Metrics::add(const QString &name, const Labels &labels, double amount)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Both lookups create what is missing, and a new Sample starts at 0, so a counter needs no
    // set-up before its first add.
    samples[name][labelText(labels)].value += amount;
}

void Metrics::set(const QString &name, const Labels &labels, double value)
{
    std::lock_guard<std::mutex> lock(mutex);
    samples[name][labelText(labels)] = Sample {value, false};
}

void Metrics::setAgeFrom(const QString &name, const Labels &labels, const QDateTime &time)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The time itself is stored, not an age, so the shown age keeps growing between calls without
    // another update.
    samples[name][labelText(labels)] = Sample {time.toMSecsSinceEpoch() / 1000.0, true};
}

void Metrics::addRefresh(const std::function<void()> &fn)
{
    std::lock_guard<std::mutex> lock(mutex);
    refreshers.append(fn);
}

QByteArray Metrics::exposition()
{
    // The functions run from a copy, with the mutex free: they report through set(), which takes
    // the same non-recursive mutex and would deadlock if it were held here.
    QList<std::function<void()>> refresh;
    {
        std::lock_guard<std::mutex> lock(mutex);
        refresh = refreshers;
    }
    for (const auto &fn : qAsConst(refresh))
        fn();
    // Read after the refresh functions, so that a time they have just stored is not later than now
    // merely because they took long.
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    std::lock_guard<std::mutex> lock(mutex);
    QString text;
    for (const Family &family : families) {
        const QString name = QLatin1String(family.name);
        // The three-argument form of arg fills all places in one pass, so a percent sign inside a
        // help text is not taken for a place marker.
        text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                    .arg(name, QLatin1String(family.help), QLatin1String(family.type));
        // value() gives an empty map for an unknown name and, unlike operator[], adds nothing to
        // samples.
        const QMap<QString, Sample> byLabels = samples.value(name);
        if (byLabels.isEmpty() && !family.labelled)
            text += name + QStringLiteral(" 0\n");
        for (auto it = byLabels.constBegin(); it != byLabels.constEnd(); ++it) {
            // The rounding to milliseconds removes the noise of subtracting two large doubles; a
            // time ahead of this clock shows as 0, not as a negative age. With now 1700000002.5, a
            // stored 1700000000.25 shows 2.25.
            const double value
                = it->age ? qMax(0.0, qRound64((now - it->value) * 1000) / 1000.0) : it->value;
            text += name + it.key() + QLatin1Char(' ') + number(value) + QLatin1Char('\n');
        }
    }
    return text.toUtf8();
}

// The head gives no Content-Length, so the reader takes the close of the connection as the end of
// the body.
QByteArray Metrics::httpAnswer()
{
    return QByteArrayLiteral("HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                             "charset=utf-8\r\n\r\n")
        + exposition();
}

bool Metrics::servesTo(const ServerSettings &settings, const QHostAddress &peer)
{
    if (settings.metrics.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) != 0)
        return false;
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    const QHostAddress address = isV4 ? QHostAddress(v4) : peer;
    const QString &allowed = settings.metricsAllow;
    // With no allow list, only the local machine may read the metrics.
    if (allowed.trimmed().isEmpty())
        return address.isLoopback();
    const QStringList entries = allowed.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry.trimmed());
        if (!subnet.first.isNull() && address.isInSubnet(subnet))
            return true;
    }
    return false;
}

void Metrics::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    samples.clear();
    refreshers.clear();
}
