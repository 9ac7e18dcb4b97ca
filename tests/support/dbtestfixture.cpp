/*
 * Gives a test its own database, a named connection to it and a configuration that the shared
 * TestConfig object is pointed at. setUp must succeed before the query helpers are of use, and
 * tearDown releases the connection before dropping the database. Configuration files live in the
 * fixture's temporary directory and vanish with it.
 */
#include "dbtestfixture.h"

#include <QSqlQuery>

#include "config/appconfig.h"
#include "testconfig.h"
#include "testdatabase.h"

bool DbTestFixture::setUp(const QString &prefix, QString *error)
{
    // Both names are set before any step can fail, so tearDown after a failed setUp still cleans
    // up.
    databaseName = TestDatabase::uniqueName(prefix);
    connectionName = QStringLiteral("fixture_") + databaseName;
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    if (!TestDatabase::create(databaseName, error))
        return false;
    if (!TestDatabase::open(connectionName, databaseName).isOpen()) {
        *error = QStringLiteral("cannot open ") + databaseName;
        return false;
    }
    return configure();
}

void DbTestFixture::tearDown()
{
    // An empty name means setUp was not run, so there is nothing to release.
    if (connectionName.isEmpty())
        return;
    QSqlDatabase::database(connectionName, false).close();
    QSqlDatabase::removeDatabase(connectionName);
    TestDatabase::drop(databaseName);
}

// The setters run only once the file is written, so a failed write leaves the previous
// configuration in force. setUp uses config1.xml, the next call config2.xml.
bool DbTestFixture::configure(const QString &extraXml)
{
    // A new file name each time: AppConfig reloads on a changed path, whatever the file times.
    const QString fileName = QStringLiteral("config%1.xml").arg(++configCount);
    if (TestDatabase::writeConfig(dir.path(), databaseName, extraXml, fileName).isEmpty())
        return false;
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(fileName);
    return true;
}

bool DbTestFixture::configureCreation(bool on)
{
    return configure(
        QStringLiteral("  <DataParam name=\"createtablesandtriggers\" value=\"%1\"/>\n")
            .arg(on ? QStringLiteral("true") : QStringLiteral("false")));
}

QSqlDatabase DbTestFixture::db() const
{
    // Passing false returns the connection as it is, without reopening a closed one.
    return QSqlDatabase::database(connectionName, false);
}

bool DbTestFixture::exec(const QString &sql, QString *error) const
{
    return TestDatabase::exec(db(), sql, error);
}

QVariant DbTestFixture::value(const QString &sql) const
{
    QSqlQuery query(db());
    if (!query.exec(sql) || !query.next())
        return QVariant();
    return query.value(0);
}
