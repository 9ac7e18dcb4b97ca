/*
 * Creates, opens and drops PostgreSQL databases on the cluster that the RZ_TEST_ environment
 * variables name, and writes configuration files that point a site at them. create() works in two
 * steps, first as an administrator in the "postgres" database and then inside the new one, where
 * it runs the install script. Each helper connection is removed again after use, so its name is
 * free for the next call.
 */
#include "testdatabase.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlQuery>
#include <QUuid>

bool TestDatabase::available(QString *error)
{
    // port() gives 0 for a variable that is unset or not a number, so one comparison covers both.
    if (qEnvironmentVariableIsEmpty("RZ_TEST_PGHOST") || port() <= 0) {
        if (error)
            *error = QStringLiteral("RZ_TEST_PGHOST/RZ_TEST_PGPORT not set: run the tests "
                                    "through scripts/test");
        return false;
    }
    return true;
}

QString TestDatabase::host()
{
    return qEnvironmentVariable("RZ_TEST_PGHOST");
}
int TestDatabase::port()
{
    return qEnvironmentVariableIntValue("RZ_TEST_PGPORT");
}

QString TestDatabase::user()
{
    const QString u = qEnvironmentVariable("RZ_TEST_PGUSER");
    return u.isEmpty() ? QStringLiteral("postgres") : u;
}

QSqlDatabase TestDatabase::open(const QString &connectionName, const QString &name)
{
    // Reuses a connection of this name, since adding it again would replace the one in use. The
    // argument false leaves it closed until the parameters below are set.
    QSqlDatabase db = QSqlDatabase::contains(connectionName)
        ? QSqlDatabase::database(connectionName, false)
        : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(host());
    db.setPort(port());
    db.setUserName(user());
    db.setDatabaseName(name);
    // The result is not returned; callers have to ask isOpen() and lastError().
    db.open();
    return db;
}

bool TestDatabase::exec(QSqlDatabase db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        // Quotes only the first 200 characters of the statement, as a whole script can be passed
        // in.
        if (error)
            *error = q.lastError().text() + QStringLiteral(" in: ") + sql.left(200);
        return false;
    }
    return true;
}

// An existing database of this name is dropped first. If the install script fails, the new
// database stays until drop() is called.
bool TestDatabase::create(const QString &name, QString *error)
{
    if (!available(error))
        return false;
    bool ok = false;
    {
        const QString admin = QStringLiteral("testsupport_admin");
        // Connects to "postgres" because a database cannot be dropped from a session of its own.
        // The inner block ends the handle's life before removeDatabase().
        QSqlDatabase db = open(admin, QStringLiteral("postgres"));
        if (!db.isOpen()) {
            if (error)
                *error = db.lastError().text();
        } else {
            // Two separate calls, because PostgreSQL refuses both statements inside a transaction
            // block, which one text with several statements would form. FORCE ends sessions still
            // connected to the old database.
            ok = exec(
                     db, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name), error)
                && exec(db, QStringLiteral("CREATE DATABASE %1").arg(name), error);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("testsupport_admin"));
    if (!ok)
        return false;

    QFile script(sourceDir() + QStringLiteral("/sql/install_sync.sql"));
    if (!script.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read ") + script.fileName();
        return false;
    }
    const QString sql = QString::fromUtf8(script.readAll());
    {
        QSqlDatabase db = open(QStringLiteral("testsupport_install"), name);
        // If the connection does not open, exec() is skipped and leaves error untouched, so the
        // next lines fill it from the connection.
        ok = db.isOpen() && exec(db, sql, error);
        if (!db.isOpen() && error)
            *error = db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("testsupport_install"));
    return ok;
}

void TestDatabase::drop(const QString &name)
{
    {
        QSqlDatabase db = open(QStringLiteral("testsupport_admin"), QStringLiteral("postgres"));
        // The result is ignored, so a failed drop goes unnoticed by the caller. FORCE lets the
        // drop succeed while other sessions are still connected.
        exec(db, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("testsupport_admin"));
}

QString TestDatabase::uniqueName(const QString &prefix)
{
    // Prefix "Sync_a" in process 4321 gives a name like "sync_a_4321_9f3c01ab". Lower case
    // matters: PostgreSQL folds the unquoted name in CREATE DATABASE to lower case, but takes the
    // name in a connection request literally.
    return QStringLiteral("%1_%2_%3")
        .arg(prefix)
        .arg(QCoreApplication::applicationPid())
        .arg(QUuid::createUuid().toString(QUuid::Id128).left(8))
        .toLower();
}

QString TestDatabase::writeConfig(
    const QString &dir, const QString &name, const QString &extraXml, const QString &fileName)
{
    const QString path = dir + QLatin1Char('/') + fileName;
    QFile file(path);
    // An empty result tells the caller that the file could not be opened. An existing file is
    // overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // Name, user and the extra XML are filled in by one arg() call at the end, so a percent sign
    // in the extra XML is not mistaken for a marker. The extra XML lands inside "config", after
    // the "db" set.
    const QString xml = QStringLiteral("<AppData>\n"
                                       " <DataSet name=\"config\">\n"
                                       "  <DataSet name=\"db\">\n"
                                       "   <DataParam name=\"host\" value=\"%1\"/>\n"
                                       "   <DataParam name=\"port\" value=\"%2\"/>\n"
                                       "   <DataParam name=\"name\" value=\"%3\"/>\n"
                                       "   <DataParam name=\"user\" value=\"%4\"/>\n"
                                       "   <DataParam name=\"pass\" value=\"\"/>\n"
                                       "  </DataSet>\n"
                                       "%5"
                                       " </DataSet>\n"
                                       "</AppData>\n")
                            .arg(host())
                            .arg(port())
                            .arg(name, user(), withSuiteServedList(extraXml));
    file.write(xml.toUtf8());
    // The file is flushed and closed as it goes out of scope here, so the caller finds it
    // complete.
    return path;
}

QString TestDatabase::servedXml(const QStringList &tables)
{
    QString xml = QStringLiteral("  <DataSet name=\"served\">\n");
    for (const QString &entry : tables) {
        // An entry is a table name, or a name and a filter parted by the first bar. "items|id > 5"
        // has its bar at 5, which gives the table "items" and the filter "id > 5"; later bars
        // belong to the filter. Without a bar no filter element is written.
        const int bar = entry.indexOf(QLatin1Char('|'));
        const QString table = bar < 0 ? entry : entry.left(bar);
        xml += QStringLiteral("   <DataSet name=\"%1\">").arg(table.toHtmlEscaped());
        if (bar >= 0)
            xml += QStringLiteral("<DataParam name=\"filter\" value=\"%1\"/>")
                       .arg(entry.mid(bar + 1).toHtmlEscaped());
        xml += QStringLiteral("</DataSet>\n");
    }
    return xml + QStringLiteral("  </DataSet>\n");
}

QString TestDatabase::withSuiteServedList(const QString &extraXml)
{
    // A list supplied by the caller replaces the default one entirely. It is found by its exact
    // text, so it has to be written with double quotes, as servedXml() does.
    if (extraXml.contains(QLatin1String("name=\"served\"")))
        return extraXml;
    // A test that syncs a further table has to add it here or pass a list of its own.
    return extraXml
        + servedXml({QStringLiteral("items"), QStringLiteral("gone"), QStringLiteral("big"),
            QStringLiteral("site_rows"), QStringLiteral("art"), QStringLiteral("note"),
            QStringLiteral("note_local"), QStringLiteral("junk"), QStringLiteral("fault_rows"),
            QStringLiteral("no_such_table")});
}
