#ifndef TESTDATABASE_H
#define TESTDATABASE_H

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QtTest>

// Checks a database call and prints the query's lastError() when it fails.
#define QVERIFY_SQL(q, expr) QVERIFY2((q).expr, qPrintable((q).lastError().text()))

// The PostgreSQL cluster that scripts/test starts, reached through RZ_TEST_PG* variables of the
// test run. A missing cluster is an error, never a silent skip.
class TestDatabase
{
public:
    static bool available(QString *error);
    static QString host();
    static int port();
    static QString user();

    // Drops and creates database name and installs sql/install_sync.sql in it.
    static bool create(const QString &name, QString *error);
    static void drop(const QString &name);

    // A direct connection to database name, registered under connectionName.
    static QSqlDatabase open(const QString &connectionName, const QString &name);

    // Runs every statement of sql text on db; false with error on the first failure.
    static bool exec(QSqlDatabase db, const QString &sql, QString *error = nullptr);

    // A database name unique to this test process.
    static QString uniqueName(const QString &prefix);

    // Writes a configuration file for database name into dir and returns its path.
    // extraXml is placed inside the "config" DataSet after the "db" DataSet.
    static QString writeConfig(const QString &dir, const QString &name,
        const QString &extraXml = QString(),
        const QString &fileName = QStringLiteral("config.xml"));

    // A "served" list of tables, each optionally with a filter ("table" or "table|filter").
    static QString servedXml(const QStringList &tables);
    // extraXml with the served list of the tables the suite's sites serve added, unless it
    // holds a served list of its own.
    static QString withSuiteServedList(const QString &extraXml);

    static QString sourceDir() { return QStringLiteral(RZ_SOURCE_DIR); }
    static QString programPath() { return QStringLiteral(RZ_PROGRAM); }
};

#endif // TESTDATABASE_H
