#ifndef SITEPAIR_H
#define SITEPAIR_H

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QObject;
class SiteProcess;

// The two sites of a test with two processes of the real program: a database each on the test
// cluster, created under a unique name and open under the connections "a" and "b", and a
// process each, not yet started. A test class inherits it to name them directly.
class SitePair
{
public:
    // Databases prefix_a and prefix_b (made unique) and the two processes, children of parent.
    bool createSites(const QString &prefix, QObject *parent, QString *error);
    // Stops both processes, showing the tail of their logs (and their warnings) when the test
    // failed, and drops both databases. Returns the sites whose log reports memory or undefined
    // behaviour errors.
    QStringList removeSites();

    // Writes a configuration for database dbName into dir (extraXml inside its "config"
    // DataSet) and starts site on port, as a check of the current test.
    static void startSite(SiteProcess &site, const QTemporaryDir &dir, const QString &dbName,
        const QString &extraXml, quint16 port);
    // Configuration for sites that pull by their timer alone: tests that count their passes.
    static QString withoutLongPoll();

    // Runs sql as a check of the current test.
    static void run(QSqlDatabase db, const QString &sql);
    // The first column of the first row of sql, or "failed: " and the error.
    static QString value(QSqlDatabase db, const QString &sql);

    QString nameA, nameB;
    QSqlDatabase dbA, dbB;
    SiteProcess *siteA = nullptr;
    SiteProcess *siteB = nullptr;
};

#endif // SITEPAIR_H
