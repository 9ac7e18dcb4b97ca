#ifndef OPS_METRICS_H
#define OPS_METRICS_H

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

#include "config/settings.h"

// The service's counters and gauges, shown in the Prometheus text format (version 0.0.4) at
// GET /metrics on the sync port when the configuration switches it on. Every member may be
// called from any thread.
class Metrics
{
public:
    using Labels = QList<QPair<QString, QString>>;

    static inline const QString Path = QStringLiteral("/metrics");

    Metrics() = default;

    // Adds to a counter (or to a gauge that goes up and down).
    void add(const QString &name, const Labels &labels = {}, double amount = 1);
    void set(const QString &name, const Labels &labels, double value);
    // A gauge shown as the seconds from time to the moment of the scrape.
    void setAgeFrom(const QString &name, const Labels &labels, const QDateTime &time);

    // fn runs at every exposition, on the scraping thread and before the values are read, to
    // bring values kept elsewhere up to date through set(); it must stay callable while the
    // endpoint answers.
    void addRefresh(const std::function<void()> &fn);

    // Any thread: a scrape answered (the server counts it among the fixed answers).
    void countScrape() { ++scrapes; }
    quint64 scrapeCount() const { return scrapes; }

    // The whole exposition, every known metric with its help and type.
    QByteArray exposition();
    // The HTTP answer to a scrape: head and exposition.
    QByteArray httpAnswer();

    // Whether the settings switch the endpoint on and allow peer to read it.
    static bool servesTo(const ServerSettings &settings, const QHostAddress &peer);

    // Drops every sample; for tests.
    void clear();

private:
    Q_DISABLE_COPY(Metrics)

    struct Sample
    {
        double value = 0;
        bool age = false; // value is a time in seconds since the epoch
    };
    static QString labelText(const Labels &labels);

    std::mutex mutex; // not QMutex, so that ThreadSanitizer can follow it
    QMap<QString, QMap<QString, Sample>> samples; // name, then label text
    QList<std::function<void()>> refreshers;
    std::atomic<quint64> scrapes {0};
};

#endif // OPS_METRICS_H
