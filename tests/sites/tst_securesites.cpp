#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "siteconfig.h"
#include "sitepair.h"
#include "siteprocess.h"
#include "testdatabase.h"

// Two sites of the real program set up the least-privilege way: each service logs in as a role
// of its own that owns schema sync and holds only its grants on the synchronised table, which
// belongs to an application role with no rights on sync at all.
class tst_SecureSites : public QObject, private SitePair
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void applicationNeedsNoSyncRights();
    void keyTypesRunNoApplicationCode_data();
    void keyTypesRunNoApplicationCode();
    void twoSitePull_data();
    void twoSitePull();

private:
    void prepareSite(QSqlDatabase db, const QString &serviceRole, const QString &grants);
    QString writeConfig(const QTemporaryDir &dir, const QString &dbName, const QString &role,
        const QString &extraXml);

    QString suffix;
    QString serviceA, serviceB, application;
    QSqlDatabase admin;
    QTemporaryDir dirA, dirB;
};

static const char artColumns[] = "(id integer PRIMARY KEY, branch integer NOT NULL, name text, "
                                 "modified timestamp NOT NULL DEFAULT localtimestamp)";

void tst_SecureSites::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    QVERIFY(dirA.isValid() && dirB.isValid());
    // Roles belong to the whole cluster: named per test process.
    suffix = TestDatabase::uniqueName(QStringLiteral("r"));
    serviceA = QStringLiteral("svc_a_") + suffix;
    serviceB = QStringLiteral("svc_b_") + suffix;
    application = QStringLiteral("app_") + suffix;
    admin = TestDatabase::open(QStringLiteral("admin"), QStringLiteral("postgres"));
    QVERIFY(admin.isOpen());
    for (const QString &role : {serviceA, serviceB, application})
        run(admin,
            QStringLiteral("CREATE ROLE %1 LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE").arg(role));
}

void tst_SecureSites::cleanupTestCase()
{
    for (const QString &role : {serviceA, serviceB, application})
        QSqlQuery(QStringLiteral("DROP ROLE IF EXISTS %1").arg(role), admin);
    admin.close();
    admin = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
}

void tst_SecureSites::init()
{
    QString error;
    QVERIFY2(createSites(QStringLiteral("secure"), this, &error), qPrintable(error));
    // A serves art and creates its triggers; B only pulls it.
    prepareSite(dbA, serviceA, QStringLiteral("SELECT, TRIGGER"));
    prepareSite(dbB, serviceB, QStringLiteral("SELECT, INSERT, UPDATE, DELETE"));
}

void tst_SecureSites::cleanup()
{
    removeSites();
    // What the databases held is gone with them; the roles may go once nothing else holds them.
}

// README's preparation of a database: the installed sync objects handed to the service role,
// the table owned by the application, the service granted only what it needs on it.
void tst_SecureSites::prepareSite(
    QSqlDatabase db, const QString &serviceRole, const QString &grants)
{
    for (const char *object :
        {"SCHEMA sync", "TABLE sync.sync_table", "TABLE sync.synch_deleted_keys",
            "FUNCTION sync.delete_sync_func()", "FUNCTION sync.update_trig_func()",
            "FUNCTION sync.key_change_func()", "TABLE sync.change_log",
            "TABLE sync.change_log_marks", "FUNCTION sync.log_key(oid, json)"})
        run(db, QStringLiteral("ALTER %1 OWNER TO %2").arg(QLatin1String(object), serviceRole));
    run(db, QStringLiteral("CREATE TABLE art ") + artColumns);
    run(db, QStringLiteral("ALTER TABLE art OWNER TO ") + application);
    run(db, QStringLiteral("GRANT %1 ON art TO %2").arg(grants, serviceRole));
}

QString tst_SecureSites::writeConfig(
    const QTemporaryDir &dir, const QString &dbName, const QString &role, const QString &extraXml)
{
    const QString path = dir.filePath(QStringLiteral("config.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(QStringLiteral("<AppData><DataSet name=\"config\"><DataSet name=\"db\">"
                              "<DataParam name=\"host\" value=\"%1\"/>"
                              "<DataParam name=\"port\" value=\"%2\"/>"
                              "<DataParam name=\"name\" value=\"%3\"/>"
                              "<DataParam name=\"user\" value=\"%4\"/></DataSet>"
                              "<DataParam name=\"listen\" value=\"127.0.0.1\"/>%5"
                              "</DataSet></AppData>\n")
                   .arg(TestDatabase::host())
                   .arg(TestDatabase::port())
                   .arg(dbName, role, extraXml)
                   .toUtf8());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

void tst_SecureSites::applicationNeedsNoSyncRights()
{
    // GIVEN the sync triggers on art, created by the service role
    run(dbA, QStringLiteral("SET ROLE ") + serviceA);
    run(dbA,
        "CREATE TRIGGER tg_upd_art BEFORE UPDATE ON art FOR EACH ROW EXECUTE PROCEDURE "
        "sync.update_trig_func()");
    run(dbA,
        "CREATE TRIGGER tg_del_art BEFORE DELETE ON art FOR EACH ROW EXECUTE PROCEDURE "
        "sync.delete_sync_func()");
    run(dbA,
        "CREATE TRIGGER tg_key_art AFTER UPDATE ON art FOR EACH ROW WHEN (OLD.id IS DISTINCT "
        "FROM NEW.id) EXECUTE PROCEDURE sync.key_change_func()");
    // WHEN the application role, with no rights on sync, changes, re-keys and deletes rows
    run(dbA, QStringLiteral("SET ROLE ") + application);
    run(dbA,
        "INSERT INTO art (id, branch, modified) VALUES (1, 1, '2020-01-01'), (2, 1, "
        "'2020-01-01'), (4, 1, '2020-01-01')");
    run(dbA, "UPDATE art SET name = 'changed' WHERE id = 1");
    run(dbA, "UPDATE art SET id = 5 WHERE id = 4");
    run(dbA, "DELETE FROM art WHERE id = 2");
    QCOMPARE(value(dbA, "SELECT has_schema_privilege(current_user, 'sync', 'USAGE')"),
        QStringLiteral("false"));
    run(dbA, "RESET ROLE");
    // THEN the triggers did their work as the service role
    QCOMPARE(
        value(dbA, "SELECT modified > '2020-01-02' FROM art WHERE id = 1"), QStringLiteral("true"));
    QCOMPARE(value(dbA,
                 "SELECT string_agg(\"table\" || ' ' || (keys->>'id'), ', ' ORDER BY id) FROM "
                 "sync.synch_deleted_keys"),
        QStringLiteral("art 4, art 2"));
}

void tst_SecureSites::keyTypesRunNoApplicationCode_data()
{
    QTest::addColumn<QString>("keyType"); // created by the application in its schema
    QTest::addColumn<QString>("rows"); // two rows of keys of that type, as VALUES
    QTest::addColumn<QString>("hook"); // the application's code on that type

    const QString enumType = QStringLiteral("CREATE TYPE shop.k AS ENUM ('a', 'b', 'c')");
    QTest::newRow("cast to text") << enumType << "('a'), ('b')"
                                  << "CREATE CAST (shop.k AS text) WITH FUNCTION shop.hook(shop.k)";
    QTest::newRow("cast to json") << enumType << "('a'), ('b')"
                                  << "CREATE CAST (shop.k AS json) WITH FUNCTION shop.hook(shop.k)";
    QTest::newRow("operator")
        << enumType << "('a'), ('b')"
        << "CREATE OPERATOR shop.= (LEFTARG = shop.k, RIGHTARG = shop.k, FUNCTION = shop.hook)";
    QTest::newRow("composite key, cast to text")
        << "CREATE TYPE shop.k AS (x integer, y text)"
        << "(ROW(1, 'a')), (ROW(2, 'b'))"
        << "CREATE CAST (shop.k AS text) WITH FUNCTION shop.hook(shop.k)";
    QTest::newRow("range key, cast to text")
        << "CREATE TYPE shop.k AS RANGE (SUBTYPE = integer)"
        << "('[1,2)'), ('[3,4)')"
        << "CREATE CAST (shop.k AS text) WITH FUNCTION shop.hook(shop.k)";
}

// An application role that may create objects in its own schema gives the key of a synchronised
// table a type of its own, with code on it that would act with the service's rights if the
// triggers ever ran it: read what only the service may read, and record a deleted key of another
// table.
void tst_SecureSites::keyTypesRunNoApplicationCode()
{
    QFETCH(QString, keyType);
    QFETCH(QString, rows);
    QFETCH(QString, hook);

    // GIVEN the application's schema, type, hook and table, and the service's triggers on it
    run(dbA, QStringLiteral("CREATE SCHEMA shop AUTHORIZATION ") + application);
    run(dbA, QStringLiteral("GRANT USAGE ON SCHEMA shop TO ") + serviceA);
    run(dbA, QStringLiteral("SET ROLE ") + application);
    run(dbA, keyType);
    run(dbA, "CREATE TABLE shop.ran (who text)");
    run(dbA, "GRANT INSERT ON shop.ran TO PUBLIC");
    const QString returns = hook.contains(QLatin1String("json")) ? QStringLiteral("json")
        : hook.contains(QLatin1String("OPERATOR"))               ? QStringLiteral("boolean")
                                                                 : QStringLiteral("text");
    const QString hookArgs = hook.contains(QLatin1String("OPERATOR"))
        ? QStringLiteral("shop.k, shop.k")
        : QStringLiteral("shop.k");
    run(dbA,
        QStringLiteral("CREATE FUNCTION shop.hook(%1) RETURNS %2 LANGUAGE plpgsql AS $$ BEGIN "
                       "INSERT INTO shop.ran VALUES (current_user); "
                       "INSERT INTO shop.ran SELECT count(*)::text FROM sync.sync_table; "
                       "INSERT INTO sync.synch_deleted_keys (\"schema\", \"table\", keys) "
                       "VALUES ('public', 'art', '{\"id\": 1}'); RETURN NULL; END $$")
            .arg(hookArgs, returns));
    run(dbA, hook);
    run(dbA,
        "CREATE TABLE shop.paint (k shop.k PRIMARY KEY, modified timestamp NOT NULL DEFAULT "
        "localtimestamp)");
    run(dbA, QStringLiteral("INSERT INTO shop.paint (k) VALUES ") + rows);
    run(dbA,
        QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE, TRIGGER ON shop.paint TO ")
            + serviceA);
    run(dbA, QStringLiteral("SET ROLE ") + serviceA);
    run(dbA,
        "CREATE TRIGGER tg_upd_paint BEFORE UPDATE ON shop.paint FOR EACH ROW EXECUTE PROCEDURE "
        "sync.update_trig_func()");
    run(dbA,
        "CREATE TRIGGER tg_del_paint BEFORE DELETE ON shop.paint FOR EACH ROW EXECUTE PROCEDURE "
        "sync.delete_sync_func()");
    run(dbA,
        "CREATE TRIGGER tg_key_paint AFTER UPDATE ON shop.paint FOR EACH ROW WHEN (OLD.k IS "
        "DISTINCT FROM NEW.k) EXECUTE PROCEDURE sync.key_change_func()");

    // WHEN the owner updates and deletes a row, and the service deletes one as a pull does
    run(dbA, QStringLiteral("SET ROLE ") + application);
    run(dbA, "UPDATE shop.paint SET modified = modified WHERE true");
    run(dbA, "DELETE FROM shop.paint WHERE ctid = (SELECT min(ctid) FROM shop.paint)");
    run(dbA, QStringLiteral("SET ROLE ") + serviceA);
    run(dbA, "DELETE FROM shop.paint");
    run(dbA, "RESET ROLE");

    // THEN the hook never ran, the deletes went through and only paint's keys were recorded
    QCOMPARE(value(dbA, "SELECT count(*) FROM shop.ran"), QStringLiteral("0"));
    QCOMPARE(value(dbA, "SELECT count(*) FROM shop.paint"), QStringLiteral("0"));
    QCOMPARE(value(dbA,
                 "SELECT string_agg(\"schema\" || '.' || \"table\", ' ' ORDER BY id) FROM "
                 "sync.synch_deleted_keys"),
        QStringLiteral("shop.paint shop.paint"));
}

void tst_SecureSites::twoSitePull_data()
{
    QTest::addColumn<QString>("peersXml"); // site A's accepted peers
    QTest::addColumn<QString>("secret"); // what site B signs with; empty: unsigned
    QTest::addColumn<QString>("refusal"); // empty: the pull succeeds

    const QString peers = QStringLiteral("<DataSet name=\"peers\"><DataSet name=\"siteB\">"
                                         "<DataParam name=\"secret\" value=\"b-to-a\"/>"
                                         "</DataSet></DataSet>");
    QTest::newRow("signed") << peers << "b-to-a" << QString();
    QTest::newRow("plain peer, server without peers") << QString() << QString() << QString();
    QTest::newRow("wrong secret") << peers << "guess"
                                  << "signature does not match";
    QTest::newRow("unsigned against a server with peers")
        << peers << QString() << "request not signed";
}

void tst_SecureSites::twoSitePull()
{
    QFETCH(QString, peersXml);
    QFETCH(QString, secret);
    QFETCH(QString, refusal);

    // GIVEN 60 rows at A, served with a filter, pulled by B with a filter of its own
    run(dbA,
        "INSERT INTO art (id, branch, name) SELECT i, i % 3, 'row ' || i "
        "FROM generate_series(1, 60) i");
    const quint16 portA = SiteProcess::freePort();
    QString error;
    const QString configA = writeConfig(dirA, nameA, serviceA,
        TestDatabase::servedXml({QStringLiteral("art|id <= 40")}) + peersXml);
    QVERIFY2(siteA->start(configA, portA, &error), qPrintable(error));
    SiteConfig::Params signing {{"peer", "siteB"}};
    if (!secret.isEmpty())
        signing.append({"secret", secret});
    const QString serverXml
        = QStringLiteral("<DataSet name=\"servers\"><DataSet name=\"siteA\">%1<DataSet "
                         "name=\"tables\">%2</DataSet></DataSet></DataSet>")
              .arg(SiteConfig::params(SiteConfig::Params {{"id", "siteA"}, {"ip", "127.0.0.1"},
                                          {"port", QString::number(portA)}}
                       + signing),
                  SiteConfig::table(
                      QStringLiteral("art"), {{"sync_time", "0"}, {"filter", "id > 10"}}));
    const QString configB
        = writeConfig(dirB, nameB, serviceB, TestDatabase::servedXml({}) + serverXml);
    QVERIFY2(siteB->start(configB, SiteProcess::freePort(), &error), qPrintable(error));

    const QString ids = QStringLiteral("SELECT count(*) || ' ' || coalesce(min(id), 0) || ' ' || "
                                       "coalesce(max(id), 0) FROM art");
    if (!refusal.isEmpty()) {
        // THEN A answers nothing and says why, and B's passes fail
        QTRY_VERIFY_WITH_TIMEOUT(siteA->count(refusal) >= 2, 30000);
        QTRY_VERIFY(siteB->count("ERROR: syncronization failed!") >= 1);
        QCOMPARE(value(dbB, ids), QStringLiteral("0 0 0"));
        // a puller that signs is told why; one that does not gets no answer, as before
        QCOMPARE(
            siteB->count(QStringLiteral("refused by siteA: ") + refusal) >= 1, !secret.isEmpty());
        // every refusal for the one reason; the whole log once A has stopped
        siteA->stop();
        QCOMPARE(siteA->count("Request refused"), siteA->count(refusal));
        QVERIFY(!siteA->log().contains(QLatin1String("b-to-a")));
        QVERIFY(secret.isEmpty() || !siteB->log().contains(secret));
        return;
    }
    // THEN B holds the rows both filters let through
    QTRY_COMPARE_WITH_TIMEOUT(value(dbB, ids), QStringLiteral("30 11 40"), 60000);

    // WHEN A's application changes one row and deletes another
    run(dbA, QStringLiteral("SET ROLE ") + application);
    run(dbA, "UPDATE art SET name = 'changed at A' WHERE id = 20");
    run(dbA, "DELETE FROM art WHERE id = 21");
    run(dbA, "RESET ROLE");
    // THEN B follows
    QTRY_COMPARE_WITH_TIMEOUT(
        value(dbB, "SELECT name FROM art WHERE id = 20"), QStringLiteral("changed at A"), 30000);
    QTRY_COMPARE(value(dbB, ids), QStringLiteral("29 11 40"));
    QCOMPARE(siteA->count("Critical:") + siteB->count("Critical:"), 0);
    QCOMPARE(siteA->count("Request refused") + siteA->count("Table not served"), 0);
    QVERIFY(!siteB->log().contains(QLatin1String("b-to-a")));
}

QTEST_GUILESS_MAIN(tst_SecureSites)
#include "tst_securesites.moc"
