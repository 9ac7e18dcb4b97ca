#ifndef DBTESTFIXTURE_H
#define DBTESTFIXTURE_H

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

// One database with the sync schema for a DbManager test, and a configuration file for it that
// AppConfig reads. Tests use their own tables inside it.
class DbTestFixture
{
public:
    // Creates the database and writes the configuration; false with error on failure.
    bool setUp(const QString &prefix, QString *error);
    void tearDown();

    // Writes a new configuration file (extraXml inside the "config" DataSet) and points AppConfig
    // at it, so the next DbManager reads it.
    bool configure(const QString &extraXml = QString());
    // Creation of sync tables and triggers switched on or off in the configuration.
    bool configureCreation(bool on);

    // The fixture's own connection to the database, for preparing and checking data.
    QSqlDatabase db() const;
    bool exec(const QString &sql, QString *error = nullptr) const;
    // The first column of the first row of a query, invalid when the query fails or is empty.
    QVariant value(const QString &sql) const;

    QString name() const { return databaseName; }

private:
    QTemporaryDir dir;
    QString databaseName;
    QString connectionName;
    int configCount = 0;
};

#endif // DBTESTFIXTURE_H
