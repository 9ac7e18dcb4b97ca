/*
 * Sets up two databases with the same table and starts a site process on each, B being configured
 * to pull from A. The expected order is create, startA, startB, as B's configuration needs the
 * port chosen for A. Each side carries its own connection, directory and configuration path, and
 * its cluster pointer decides which helper does the work. The clusters are borrowed, not owned,
 * and must already be started when create is called.
 */
#include "faultsitepair.h"

#include <QSqlError>

#include "faultsitecluster.h"
#include "faultsitetable.h"
#include "siteprocess.h"
#include "testdatabase.h"

FaultSitePair::FaultSitePair(FaultSiteCluster *clusterA, FaultSiteCluster *clusterB)
{
    siteA.cluster = clusterA;
    siteA.connection = QStringLiteral("a");
    siteB.cluster = clusterB;
    siteB.connection = QStringLiteral("b");
}

FaultSitePair::~FaultSitePair()
{
    // Harmless after an explicit remove, which clears the names that the second pass checks.
    remove();
}

bool FaultSitePair::create(const QString &prefix, int rows, QString *error)
{
    // The chain stops at the first failure; a side already created stays until remove is called.
    return create(siteA, TestDatabase::uniqueName(prefix + QStringLiteral("_a")), error)
        && create(siteB, TestDatabase::uniqueName(prefix + QStringLiteral("_b")), error)
        && TestDatabase::exec(siteA.db, FaultSiteTable::fillStatement(1, rows), error);
}

bool FaultSitePair::create(Side &side, const QString &name, QString *error)
{
    // Stored before creation, so remove also cleans up a side that failed halfway.
    side.name = name;
    const bool created = side.cluster ? side.cluster->createDatabase(name, error)
                                      : TestDatabase::create(name, error);
    if (!created)
        return false;
    side.db = side.cluster ? side.cluster->open(side.connection, name)
                           : TestDatabase::open(side.connection, name);
    if (!side.db.isOpen()) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(name, side.db.lastError().text());
        return false;
    }
    return TestDatabase::exec(side.db, FaultSiteTable::createStatement(), error);
}

void FaultSitePair::remove()
{
    remove(siteA);
    remove(siteB);
}

void FaultSitePair::remove(Side &side)
{
    if (side.name.isEmpty())
        return;
    side.db.close();
    // removeDatabase expects no handle to be left on the connection, so the member is reset first.
    // Copies a test took through a() or b() should be gone by then too.
    side.db = QSqlDatabase();
    QSqlDatabase::removeDatabase(side.connection);
    if (!side.cluster)
        TestDatabase::drop(side.name);
    side.name.clear();
}

bool FaultSitePair::writeConfig(Side &side, const QString &extraXml, QString *error)
{
    // The first file written wins, and extraXml is ignored on later calls. Restarts therefore keep
    // the same path and settings.
    if (!side.config.isEmpty())
        return true;
    if (side.dir.isValid()) {
        side.config = side.cluster
            ? side.cluster->writeConfig(side.dir.path(), side.name, extraXml)
            : TestDatabase::writeConfig(side.dir.path(), side.name, extraXml);
    }
    if (side.config.isEmpty() && error)
        *error = QStringLiteral("cannot write a configuration file for ") + side.name;
    return !side.config.isEmpty();
}

bool FaultSitePair::startA(SiteProcess &site, QString *error)
{
    // B's configuration, written once, names this port: a restarted A takes it again.
    if (portA == 0)
        portA = SiteProcess::freePort();
    return writeConfig(siteA, QString(), error) && site.start(siteA.config, portA, error);
}

bool FaultSitePair::startB(SiteProcess &site, QString *error)
{
    if (portA == 0) {
        if (error)
            *error = QStringLiteral("site B started before site A");
        return false;
    }
    // The faults strike a first pull of pages in its middle, which the bulk form would end in a
    // moment; the bulk form's broken streams are tst_bulkpull's.
    const QString pagesOnly
        = QStringLiteral("<DataSet name=\"pull\"><DataParam name=\"bulk\" value=\"false\"/>"
                         "</DataSet>");
    // Only A's port is remembered; B gets a newly chosen one at each start.
    return writeConfig(
               siteB, pagesOnly + FaultSiteTable::serversXml(QStringLiteral("siteA"), portA), error)
        && site.start(siteB.config, SiteProcess::freePort(), error);
}
