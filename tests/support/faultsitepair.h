#ifndef FAULTSITEPAIR_H
#define FAULTSITEPAIR_H

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

class FaultSiteCluster;
class SiteProcess;

// Site A serving the fault table and site B pulling it from A: their two databases, with the
// table in both and rows in A, open under the connections "a" and "b", and the start of the two
// processes. A side given a FaultSiteCluster keeps its database there, the other side on the
// test cluster.
class FaultSitePair
{
    Q_DISABLE_COPY(FaultSitePair)
public:
    explicit FaultSitePair(
        FaultSiteCluster *clusterA = nullptr, FaultSiteCluster *clusterB = nullptr);
    ~FaultSitePair();

    // Databases prefix_a and prefix_b (made unique), rows 1..rows in A.
    bool create(const QString &prefix, int rows, QString *error);
    // Closes both connections and drops the databases of the test cluster; those of a
    // FaultSiteCluster go with it.
    void remove();

    QSqlDatabase a() const { return siteA.db; }
    QSqlDatabase b() const { return siteB.db; }

    // Site A on a free port, serving its database and pulling nothing.
    bool startA(SiteProcess &site, QString *error);
    // Site B on a free port, pulling the table from site A at every tick. Called again, it
    // starts B anew with the configuration file written the first time.
    bool startB(SiteProcess &site, QString *error);
    QString configA() const { return siteA.config; }
    QString configB() const { return siteB.config; }

private:
    struct Side
    {
        FaultSiteCluster *cluster = nullptr;
        QString connection;
        QString name;
        QSqlDatabase db;
        QTemporaryDir dir;
        QString config;
    };

    static bool create(Side &side, const QString &name, QString *error);
    static bool writeConfig(Side &side, const QString &extraXml, QString *error);
    static void remove(Side &side);

    Side siteA, siteB;
    quint16 portA = 0;
};

#endif // FAULTSITEPAIR_H
