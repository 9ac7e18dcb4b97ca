/*
 * Sets up and tears down two databases with a process each, and offers helpers to start a site and
 * query its data. createSites() comes first, startSite() then runs a process against its database,
 * and removeSites() ends both before the databases are dropped. The helpers that check do so
 * through QtTest macros, so they mark the running test as failed instead of returning a result.
 */
#include "sitepair.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include "siteprocess.h"
#include "testdatabase.h"

// A false return can leave databases behind. removeSites() still applies then: it passes over
// processes that were not created and drops databases with IF EXISTS.
bool SitePair::createSites(const QString &prefix, QObject *parent, QString *error)
{
    nameA = TestDatabase::uniqueName(prefix + QStringLiteral("_a"));
    nameB = TestDatabase::uniqueName(prefix + QStringLiteral("_b"));
    if (!TestDatabase::create(nameA, error) || !TestDatabase::create(nameB, error))
        return false;
    dbA = TestDatabase::open(QStringLiteral("a"), nameA);
    dbB = TestDatabase::open(QStringLiteral("b"), nameB);
    if (!dbA.isOpen() || !dbB.isOpen()) {
        *error = QStringLiteral("cannot open the sites' databases");
        return false;
    }
    siteA = new SiteProcess(QStringLiteral("site A"), parent);
    siteB = new SiteProcess(QStringLiteral("site B"), parent);
    return true;
}

QStringList SitePair::removeSites()
{
    QStringList broken;
    for (SiteProcess *site : {siteA, siteB}) {
        if (!site)
            continue;
        // Printed before the stop, so the tail shows what the site was doing when the test failed
        // and not its shutdown. At most 30 problem lines and the last 3000 characters are shown.
        if (QTest::currentTestFailed()) {
            const QStringList problems = site->lines(QStringLiteral("Warning:"))
                + site->lines(QStringLiteral("Critical:"));
            qInfo().noquote() << site->objectName() << "warnings and critical lines:\n"
                              << problems.mid(0, 30).join(QLatin1Char('\n'));
            qInfo().noquote() << site->objectName() << "log tail:\n" << site->log().right(3000);
        }
        // Stopped before the log is searched, because sanitizers can report at exit, leaks for
        // example. "runtime error:" marks undefined behaviour reports, and "Sanitizer" is part of
        // the other sanitizers' names.
        site->stop();
        const QString log = site->log();
        if (log.contains(QLatin1String("runtime error:"))
            || log.contains(QLatin1String("Sanitizer")))
            broken << site->objectName();
    }
    delete siteA;
    delete siteB;
    siteA = siteB = nullptr;
    dbA.close();
    dbB.close();
    // The handles must let go of their connections before removeDatabase(), which otherwise warns
    // that the connection is still in use.
    dbA = dbB = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("a"));
    QSqlDatabase::removeDatabase(QStringLiteral("b"));
    TestDatabase::drop(nameA);
    TestDatabase::drop(nameB);
    return broken;
}

void SitePair::run(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    QVERIFY_SQL(query, exec(sql));
}

QString SitePair::value(QSqlDatabase db, const QString &sql)
{
    QSqlQuery query(db);
    // A query that runs but finds no row also gives "failed: ", possibly with no error text after
    // it. A NULL value gives an empty string.
    if (!query.exec(sql) || !query.next())
        return QStringLiteral("failed: ") + query.lastError().text();
    return query.value(0).toString();
}

void SitePair::startSite(SiteProcess &site, const QTemporaryDir &dir, const QString &dbName,
    const QString &extraXml, quint16 port)
{
    QString error;
    const QString config = TestDatabase::writeConfig(dir.path(), dbName, extraXml);
    // A failed check returns from this function only. The caller carries on unless it asks whether
    // the test has failed.
    QVERIFY(!config.isEmpty());
    QVERIFY2(site.start(config, port, &error), qPrintable(error));
}

QString SitePair::withoutLongPoll()
{
    return QStringLiteral(
        "<DataSet name=\"pull\"><DataParam name=\"long_poll\" value=\"0\"/></DataSet>");
}
