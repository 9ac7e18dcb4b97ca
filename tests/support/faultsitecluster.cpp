/*
 * Drives a private PostgreSQL server through the pg-cluster script, each command being a blocking
 * child process that gets the temporary directory as its argument. start has to succeed first,
 * because it reads the port that open and writeConfig then use. halt and resume leave that port
 * untouched, so connection settings and configuration files made earlier still name the right
 * server.
 */
#include "faultsitecluster.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>

#include "testdatabase.h"

// The body runs before the members are destroyed, so the script still finds its directory when it
// stops the server.
FaultSiteCluster::~FaultSiteCluster()
{
    if (started)
        run(QStringLiteral("stop"), nullptr);
}

bool FaultSiteCluster::run(const QString &command, QString *error)
{
    QProcess script;
    // Merging the channels puts the script's error output into the text that readAll gives for the
    // message below.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(
        TestDatabase::sourceDir() + QStringLiteral("/scripts/pg-cluster"), {command, dir.path()});
    // The limit is two minutes; a script still running then is killed and reported as failed.
    const bool finished = script.waitForFinished(120000);
    if (finished && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0)
        return true;
    if (!finished)
        script.kill();
    if (error)
        *error = QStringLiteral("pg-cluster %1 failed: %2")
                     .arg(command, QString::fromUtf8(script.readAll()));
    return false;
}

bool FaultSiteCluster::start(QString *error)
{
    if (!dir.isValid()) {
        if (error)
            *error = QStringLiteral("no temporary directory for the cluster");
        return false;
    }
    if (!run(QStringLiteral("start"), error))
        return false;
    // Set before the port is read, so a server whose port cannot be found is still stopped by the
    // destructor.
    started = true;
    QFile env(dir.path() + QStringLiteral("/env"));
    if (env.open(QIODevice::ReadOnly)) {
        const QRegularExpression portLine(QStringLiteral("RZ_TEST_PGPORT=(\\d+)"));
        // A line RZ_TEST_PGPORT=5544 gives 5544; without a match the captured text is empty, toInt
        // gives 0 and the check below fails.
        m_port = portLine.match(QString::fromUtf8(env.readAll())).captured(1).toInt();
    }
    if (m_port <= 0) {
        if (error)
            *error = QStringLiteral("pg-cluster wrote no port into ") + env.fileName();
        return false;
    }
    return true;
}

bool FaultSiteCluster::halt(QString *error)
{
    return run(QStringLiteral("halt"), error);
}

bool FaultSiteCluster::resume(QString *error)
{
    return run(QStringLiteral("resume"), error);
}

QSqlDatabase FaultSiteCluster::open(const QString &connectionName, const QString &name) const
{
    // A known connection name is reused, since addDatabase would replace the existing connection.
    // The result of opening is not reported here: callers check isOpen on the returned handle.
    QSqlDatabase db = QSqlDatabase::contains(connectionName)
        ? QSqlDatabase::database(connectionName, false)
        : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(host());
    db.setPort(m_port);
    db.setUserName(QStringLiteral("postgres"));
    db.setDatabaseName(name);
    db.open();
    return db;
}

// Works in two steps over one temporary connection: CREATE DATABASE from the postgres database,
// then the schema script inside the new one. The name enters the SQL unquoted, so it must be a
// plain lower-case identifier: PostgreSQL would create Abc as abc, and the second step would look
// for Abc.
bool FaultSiteCluster::createDatabase(const QString &name, QString *error)
{
    QFile script(TestDatabase::sourceDir() + QStringLiteral("/sql/install_sync.sql"));
    if (!script.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read ") + script.fileName();
        return false;
    }
    const QString admin = QStringLiteral("faultsitecluster_admin");
    bool ok = false;
    {
        QSqlDatabase db = open(admin, QStringLiteral("postgres"));
        ok = db.isOpen()
            && TestDatabase::exec(db, QStringLiteral("CREATE DATABASE ") + name, error);
        if (!db.isOpen() && error)
            *error = db.lastError().text();
        db.close();
        if (ok) {
            // A PostgreSQL session is tied to one database, so the connection is closed and opened
            // again to switch.
            db.setDatabaseName(name);
            ok = db.open() && TestDatabase::exec(db, QString::fromUtf8(script.readAll()), error);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(admin);
    return ok;
}

QString FaultSiteCluster::writeConfig(
    const QString &dir, const QString &name, const QString &extraXml) const
{
    const QString path = dir + QStringLiteral("/config.xml");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // The name and the XML are filled in by one arg call, so a %4 inside the name would stay plain
    // text.
    file.write(QStringLiteral("<AppData>\n"
                              " <DataSet name=\"config\">\n"
                              "  <DataSet name=\"db\">\n"
                              "   <DataParam name=\"host\" value=\"%1\"/>\n"
                              "   <DataParam name=\"port\" value=\"%2\"/>\n"
                              "   <DataParam name=\"name\" value=\"%3\"/>\n"
                              "   <DataParam name=\"user\" value=\"postgres\"/>\n"
                              "   <DataParam name=\"pass\" value=\"\"/>\n"
                              "  </DataSet>\n"
                              "%4"
                              " </DataSet>\n"
                              "</AppData>\n")
                   .arg(host())
                   .arg(m_port)
                   .arg(name, TestDatabase::withSuiteServedList(extraXml))
                   .toUtf8());
    return path;
}
