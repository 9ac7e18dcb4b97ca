/*
 * Exercises AppConfig against real files in temporary directories: how it finds, loads, caches,
 * changes and saves the XML configuration. The helper functions write a file with a chosen
 * modification time, because that time decides whether the next read loads the file again. Before
 * each test a new AppConfig is pointed at an empty directory, so a test first writes its file,
 * then reads or sets parameters and compares both the returned values and what reached the disk.
 * The last test runs readers and a writer in threads while the file is being replaced under them.
 */
#include <QDeadlineTimer>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>

#include "builddefaults.h"
#include "config/appconfig.h"
#include "config/datastore.h"

using namespace AppConfigUris_NS;

// Tests copy the bytes of this file into their own directory and work on the copy, since changing
// a parameter or deleting an element rewrites the file in use.
static const QString fixtureFile
    = QStringLiteral(RZ_SOURCE_DIR "/tests/data/config/ClientServerConfig.xml");

// Writes content and gives the file the modification time mtime (when valid).
static bool writeConfig(
    const QString &fileName, const QByteArray &content, const QDateTime &mtime = QDateTime())
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The flush must come before the time is set: data still buffered would be written on closing
    // and give the file the current time again.
    if (file.write(content) != content.size() || !file.flush())
        return false;
    return !mtime.isValid() || file.setFileTime(mtime, QFileDevice::FileModificationTime);
}

// Gives an empty array when the file cannot be opened, so a check that something is absent from
// the result also passes for a missing file.
static QByteArray readFile(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds a new QFileInfo on each call, so the time comes from the disk and not from an earlier
// object's cache.
static QDateTime mtimeOf(const QString &fileName)
{
    return QFileInfo(fileName).lastModified();
}

// The text in extra lands inside the "config" list, after the "db" list, and has to bring its own
// indentation and line end. Nothing is escaped here, so host and port must already be valid inside
// an XML attribute. The three values go in with a single arg() call, so a percent sign in one of
// them is not taken for a placeholder.
static QByteArray configXml(const QString &host, const QString &port, const QString &extra = {})
{
    return QString("<AppData>\n <DataSet name=\"config\">\n  <DataSet name=\"db\">\n"
                   "   <DataParam name=\"host\" value=\"%1\"/>\n"
                   "   <DataParam name=\"port\" value=\"%2\"/>\n"
                   "   <DataParam name=\"name\" value=\"sync\"/>\n"
                   "   <DataParam name=\"user\" value=\"sync\"/>\n"
                   "   <DataParam name=\"pass\" value=\"pw\"/>\n"
                   "  </DataSet>\n%3 </DataSet>\n</AppData>\n")
        .arg(host, port, extra)
        .toUtf8();
}

// Atomic because Qt calls the message handler in whichever thread logs.
static std::atomic<int> criticalCount {0};

// While installed it replaces the normal output, so messages of other types are dropped without a
// trace.
static void countCriticals(QtMsgType type, const QMessageLogContext &, const QString &)
{
    if (type == QtCriticalMsg)
        ++criticalCount;
}

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data
// supplies the rows for the slot of the same name, which then runs once per row, with init()
// before each.
class tst_AppConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void defaultLocation();
    void configPathUsedAsSet();
    void reloadOnModificationTime();
    void otherFileLoadsDespiteEqualTime();
    void ownSaveCausesNoReload();
    void newConfigListReplacesOld();
    void brokenFileKeepsLastGood();
    void keysOfConfiguration();
    void typedReads_data();
    void typedReads();
    void typedWrites_data();
    void typedWrites();
    void unchangedValueWritesNothing();
    void createDefaultConfig();
    void deleteElement();
    void badInput_data();
    void badInput();
    void unwritableFile();
    void concurrentReadsAndRewrites();

private:
    // Owns the object that config points to; the plain pointer is valid until the next init()
    // replaces it.
    QScopedPointer<AppConfig> owned;
    AppConfig *config = nullptr;
    // Shared by the whole run, unlike dir, so whatever one test leaves below it is still there for
    // the next.
    QTemporaryDir home;
    QScopedPointer<QTemporaryDir> dir;
    QString file;
    // Old enough that every time set by a test differs from the clock's.
    const QDateTime past = QDateTime::currentDateTime().addDays(-1);
};

void tst_AppConfig::initTestCase()
{
    // The default directory lives below HOME; keep it away from the real one.
    QVERIFY(home.isValid());
    // Has to be set before anything asks for the default directory; initTestCase() runs ahead of
    // the first init(), which creates the first AppConfig.
    qputenv("HOME", home.path().toLocal8Bit());
}

void tst_AppConfig::init()
{
    // Dropping the old QTemporaryDir also removes its directory, so no file of an earlier test or
    // data row can be loaded here.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // A fresh configuration, with an empty tree, for every test.
    owned.reset(new AppConfig);
    config = owned.get();
    config->setConfigPath(dir->path());
    config->setConfigFileName(ConfigFile);
    file = dir->filePath(ConfigFile);
}

void tst_AppConfig::defaultLocation()
{
    // An empty path selects the default directory, undoing the path that init() has set.
    config->setConfigPath(QString());
    const QString expected = home.path() + "/.Tolvek";
    QVERIFY(!QFileInfo::exists(expected));
    // Asking for the path is what creates the directory: the checks before and after this line
    // show it absent, then present.
    QCOMPARE(config->getConfigPath(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(config->getConfigFile(), expected + "/ClientServerConfig.xml");

    QVERIFY(writeConfig(expected + "/ClientServerConfig.xml", configXml("home", "1")));
    QCOMPARE(config->getParam(DBHost), QString("home"));
}

void tst_AppConfig::configPathUsedAsSet()
{
    // A path that was set comes back unchanged and is not created. In the full file name only the
    // doubled slash at the end shrinks to one; the "not/.." part stays unresolved.
    const QString missing = dir->path() + "/not/../there//";
    config->setConfigPath(missing);
    QCOMPARE(config->getConfigPath(), missing);
    QVERIFY(!QFileInfo::exists(dir->path() + "/there"));
    QCOMPARE(config->getConfigFile(), dir->path() + "/not/../there/ClientServerConfig.xml");

    // An absolute file name wins over the configured path, which still points to the missing
    // directory.
    config->setConfigFileName(file);
    QCOMPARE(config->getConfigFile(), file);
}

void tst_AppConfig::reloadOnModificationTime()
{
    QVERIFY(writeConfig(file, configXml("first", "1"), past));
    QCOMPARE(config->getParam(DBHost), QString("first"));

    // New content under the same time is not seen: nothing reloads without a new time.
    QVERIFY(writeConfig(file, configXml("second", "2"), past));
    // The read itself looks at the file's time; no explicit load() is needed for a change to be
    // noticed.
    QCOMPARE(config->getParam(DBHost), QString("first"));
    // An unchanged time counts as success, not as a failure to load.
    QVERIFY(config->load());

    // Touching the file reloads it once.
    QVERIFY(writeConfig(file, configXml("second", "2"), past.addSecs(1)));
    QCOMPARE(config->getParam(DBHost), QString("second"));
    QVERIFY(writeConfig(file, configXml("third", "3"), past.addSecs(1)));
    QCOMPARE(config->getParam(DBHost), QString("second"));
    // The port belongs to the same version as the host: "2" goes with "second", so nothing of the
    // third version has slipped in.
    QCOMPARE(config->getParam(DBPort), QString("2"));

    // An older time counts as a change too.
    QVERIFY(writeConfig(file, configXml("fourth", "4"), past.addSecs(-10)));
    // Times are compared for being different, not for being newer: ten seconds before the first
    // version still triggers a load.
    QCOMPARE(config->getParam(DBHost), QString("fourth"));
}

void tst_AppConfig::otherFileLoadsDespiteEqualTime()
{
    QVERIFY(writeConfig(file, configXml("first", "1"), past));
    QCOMPARE(config->getParam(DBHost), QString("first"));

    QTemporaryDir other;
    // Same time as the file already loaded. If the time alone were compared, the read below would
    // still give "first".
    QVERIFY(writeConfig(other.filePath("site.xml"), configXml("second", "2"), past));
    config->setConfigPath(other.path());
    config->setConfigFileName("site.xml");
    QCOMPARE(config->getParam(DBHost), QString("second"));
}

void tst_AppConfig::ownSaveCausesNoReload()
{
    QVERIFY(writeConfig(file, configXml("disk", "1"), past));
    // Nothing has been read yet, so this call has to load the file before it can change the host
    // and save.
    QVERIFY(config->setParam(DBHost, QString("memory")));
    QVERIFY(readFile(file).contains("value=\"memory\""));

    // Content changed behind the saved time stays unseen: the save recorded that time.
    QVERIFY(writeConfig(file, configXml("behind", "1"), mtimeOf(file)));
    // The file now says "behind" under the time of the save. Reading "memory" shows that the
    // save's own time was remembered, as otherwise the file would be loaded again.
    QCOMPARE(config->getParam(DBHost), QString("memory"));
}

void tst_AppConfig::newConfigListReplacesOld()
{
    QVERIFY(
        writeConfig(file, configXml("a", "1", "  <DataParam name=\"old\" value=\"x\"/>\n"), past));
    QCOMPARE(config->getParam("data:/config/old"), QString("x"));
    // A node outside the "config" list: set in the tree, never written to the file.
    QVERIFY(config->setParam("data:/other/kept", QString("1")));

    // The setParam() above saved the file with the current time, so a time of about a day ago is a
    // change and causes a load.
    QVERIFY(writeConfig(file, configXml("b", "2"), past.addSecs(1)));
    QCOMPARE(config->getParam(DBHost), QString("b"));
    QVERIFY(config->getParam("data:/config/old").isNull());
    QCOMPARE(config->getParam("data:/other/kept"), QString("1"));

    // Forces another save, to see which part of the tree is written: the "other" list survived the
    // reload in memory but must not show up in the file.
    QVERIFY(config->setParam(DBUser, QString("changed")));
    const QByteArray saved = readFile(file);
    QVERIFY(saved.contains("changed"));
    QVERIFY(!saved.contains("other"));
}

// A file that stops parsing while the service runs: the last good values stay, and each broken
// version of the file is told of once, as a warning (a critical line only while nothing loaded).
void tst_AppConfig::brokenFileKeepsLastGood()
{
    // The inner DataSet is still open when AppData is closed on the third line, which is where the
    // parser reports the error.
    const QByteArray broken = "<AppData>\n <DataSet name=\"config\">\n</AppData>\n";
    QVERIFY(writeConfig(file, broken, past));
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression(QStringLiteral("^Error parsing config file .* line 3 column")));
    // An expected message that does not arrive fails the test, so one of these two loads must log
    // it. Both return false, although the time is the same on the second: an unchanged broken file
    // does not count as loaded.
    QVERIFY(!config->load());
    QVERIFY(!config->load());

    QVERIFY(writeConfig(file, configXml("good", "1"), past.addSecs(1)));
    QCOMPARE(config->getParam(DBHost), QString("good"));
    QVERIFY(writeConfig(file, broken, past.addSecs(2)));
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Error parsing config file ")));
    for (int read = 0; read < 5; ++read)
        QCOMPARE(config->getParam(DBHost), QString("good"));
    // Registered after the five reads, so only a message caused by the next version of the file
    // can satisfy it.
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Error parsing config file ")));
    // The extra space leaves the same error in place; the new time is what makes this a new
    // version to be reported.
    QVERIFY(writeConfig(file, broken + " ", past.addSecs(3)));
    QCOMPARE(config->getParam(DBHost), QString("good"));

    QVERIFY(writeConfig(file, configXml("fixed", "2"), past.addSecs(4)));
    QCOMPARE(config->getParam(DBHost), QString("fixed"));
}

void tst_AppConfig::keysOfConfiguration()
{
    // No time is passed, so the copy keeps the time at which it was written.
    QVERIFY(writeConfig(file, readFile(fixtureFile)));

    QCOMPARE(config->getParam(CreateTriggers), QString("false"));
    QCOMPARE(config->getParam(DBHost), QString("127.0.0.1"));
    QCOMPARE(config->getParam(DBPort), QString("5432"));
    QCOMPARE(config->getParam(DBName), QString("tolvek"));
    QCOMPARE(config->getParam(DBUser), QString("sync"));
    // The entities of the XML attribute come back decoded: ampersand, quotes and angle brackets
    // are plain characters here.
    QCOMPARE(config->getParam(DBPassword), QString("s3cr&t \"pw\" <x>"));
    QCOMPARE(config->getParam(ClientDBHost), QString("db.example.net"));
    QCOMPARE(config->getParam(ClientDBPort), QString("5433"));
    QCOMPARE(config->getParam(ClientDBName), QString("tolvek_client"));
    QCOMPARE(config->getParam(ClientDBUser), QString("client"));
    QCOMPARE(config->getParam(ClientDBPassword), QString::fromUtf8("öß€"));

    QCOMPARE(config->getLists(SERVERS), QStringList({"central", "branch"}));
    const QMap<QString, QString> central = config->getParamMap(SERVER.arg("central"));
    QCOMPARE(central.value(SERVER_ID), QString("srv-central"));
    QCOMPARE(central.value(SERVER_IP), QString("10.0.0.1"));
    QCOMPARE(central.value(SERVER_PORT), QString("8080"));
    // Names only the parameters directly in the server's list; its tables are a nested list and
    // are reached through getLists().
    QCOMPARE(config->getParams(SERVER.arg("central")), QStringList({"id", "ip", "port"}));
    QCOMPARE(config->getLists(TABLES.arg("central")), QStringList({"public.customers", "orders"}));

    const QString customers = SERVER_TABLE.arg("central", "public.customers");
    const QMap<QString, QString> table = config->getParamMap(customers);
    QCOMPARE(table.value(CLIENT_TABLE_NAME), QString("public.customers_copy"));
    QCOMPARE(table.value(TRIGGER_TABLE_NAME), QString("public.customers_base"));
    QCOMPARE(table.value(Filter), QString("region = 'north' AND active"));
    int minutes = 0;
    QVERIFY(config->getParam(customers + '/' + TABLE_SYNC_TIME, minutes));
    QCOMPARE(minutes, 5);
    // Switches are returned as the text in the file, "True" here and "yes" further down; turning
    // them into a bool is left to the caller.
    QCOMPARE(config->getParam(customers + SFM + '/' + SFM_FORCE), QString("True"));
    QCOMPARE(config->getParam(customers + SFM + '/' + SFM_GROUP_BY), QString("region"));
    // A QMap gives its values sorted by key, so this order follows the parameter names and not
    // their place in the file.
    QCOMPARE(config->getParamMap(SERVER_TABLE_COL.arg("central", "public.customers")).values(),
        QStringList({"id", "name", "modified"}));

    const QString stock = SERVER_TABLE.arg("branch", "stock");
    QCOMPARE(config->getParam(stock + SFM + '/' + SFM_FORCE), QString("yes"));
    QCOMPARE(config->getParam(stock + SFM + '/' + SFM_GROUP_BY), QString(""));
    QVERIFY(config->getParamMap(SERVER_TABLE_COL.arg("branch", "stock")).isEmpty());
    QVERIFY(
        config->getParam(SERVER_TABLE.arg("central", "orders") + SFM + '/' + SFM_FORCE).isNull());
    // The path names a list, not a parameter, so there is no value to return.
    QVERIFY(config->getParam(SERVERS).isNull());
}

void tst_AppConfig::typedReads_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("intOk");
    QTest::addColumn<int>("intValue");
    QTest::addColumn<bool>("doubleOk");
    QTest::addColumn<double>("doubleValue");

    // Must equal the starting value of the variables in typedReads(). A value that is present but
    // does not convert sets the result to 0, while an empty or absent one leaves the caller's
    // variable alone; both return false.
    const int untouched = -99;
    QTest::newRow("number") << "value=\"42\"" << true << 42 << true << 42.0;
    QTest::newRow("negative") << "value=\"-17\"" << true << -17 << true << -17.0;
    QTest::newRow("trailing text") << "value=\"42abc\"" << false << 0 << false << 0.0;
    QTest::newRow("fraction") << "value=\"2.5\"" << false << 0 << true << 2.5;
    QTest::newRow("exponent") << "value=\"1e+07\"" << false << 0 << true << 1e7;
    // Eleven digits exceed the int range, so that read fails as a whole instead of wrapping, while
    // double holds the number exactly.
    QTest::newRow("too big for int")
        << "value=\"99999999999\"" << false << 0 << true << 99999999999.0;
    QTest::newRow("empty") << "value=\"\"" << false << untouched << false << double(untouched);
    QTest::newRow("no value") << "" << false << untouched << false << double(untouched);
    // A null string leaves out the whole element, whereas the empty string of the row above writes
    // the element without a value attribute.
    QTest::newRow("missing") << QString() << false << untouched << false << double(untouched);
}

void tst_AppConfig::typedReads()
{
    QFETCH(QString, xml);
    QFETCH(bool, intOk);
    QFETCH(int, intValue);
    QFETCH(bool, doubleOk);
    QFETCH(double, doubleValue);

    const QString param
        = xml.isNull() ? QString() : QString("  <DataParam name=\"n\" %1/>\n").arg(xml);
    QVERIFY(writeConfig(file, configXml("h", "1", param)));

    int i = -99;
    QCOMPARE(config->getParam("data:/config/n", i), intOk);
    QCOMPARE(i, intValue);
    double d = -99;
    QCOMPARE(config->getParam("data:/config/n", d), doubleOk);
    QCOMPARE(d, doubleValue);
}

void tst_AppConfig::typedWrites_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("int") << QVariant(42) << "42";
    QTest::newRow("negative int") << QVariant(-7) << "-7";
    // Doubles are stored with six significant digits. The sum 0.30000000000000004 becomes "0.3",
    // and 1234567 becomes "1.23457e+06", which reads back as 1234570.
    QTest::newRow("sum") << QVariant(0.1 + 0.2) << "0.3";
    QTest::newRow("ten million") << QVariant(1e7) << "1e+07";
    QTest::newRow("six digits") << QVariant(1234567.0) << "1.23457e+06";
    QTest::newRow("small") << QVariant(0.0001) << "0.0001";
    // The expected text stays empty because typedWrites() takes it from the value itself.
    QTest::newRow("text") << QVariant(QString("a \"quoted\" <value> & more")) << "";
}

void tst_AppConfig::typedWrites()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);

    QVERIFY(writeConfig(file, configXml("h", "1"), past));
    // The list "new" is not in the file; setting the parameter creates it.
    const QString path = "data:/config/new/value";
    bool saved = false;
    // The overload of setParam() is chosen at compile time, so the type held by the variant has to
    // be sorted out by hand.
    if (value.type() == QVariant::Int) {
        saved = config->setParam(path, value.toInt());
    } else if (value.type() == QVariant::Double) {
        saved = config->setParam(path, value.toDouble());
    } else {
        text = value.toString();
        saved = config->setParam(path, text);
    }
    QVERIFY(saved);
    QCOMPARE(config->getParam(path), text);

    // What reached the file reads back the same in a fresh tree.
    DataStore fresh;
    QVERIFY(fresh.loadFromXml(file, QString()));
    QCOMPARE(fresh.getString(path), text);
    QCOMPARE(fresh.getString(DBHost), QString("h"));
}

void tst_AppConfig::unchangedValueWritesNothing()
{
    const QByteArray content = configXml("h", "1");
    QVERIFY(writeConfig(file, content, past));

    // Returns true although nothing is saved. The int 1 below counts as equal to the stored text
    // "1".
    QVERIFY(config->setParam(DBHost, QString("h")));
    QVERIFY(config->setParam(DBPort, 1));
    QCOMPARE(readFile(file), content);
    QCOMPARE(mtimeOf(file), past);

    // A new value moves its node to the end of its list and rewrites the file.
    QVERIFY(config->setParam(DBHost, QString("other")));
    QVERIFY(mtimeOf(file) != past);
    QCOMPARE(config->getParams("data:/config/db"),
        QStringList({"port", "name", "user", "pass", "host"}));
    QDomDocument document;
    QVERIFY(document.setContent(readFile(file)));
    // Steps from the document element to the "config" list and on to its "db" list.
    const QDomElement db = document.documentElement().firstChildElement().firstChildElement();
    QCOMPARE(db.lastChildElement().attribute("name"), QString("host"));
    QCOMPARE(db.lastChildElement().attribute("value"), QString("other"));
}

void tst_AppConfig::createDefaultConfig()
{
    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(config->createDefaultConfig());

    QDomDocument document;
    QVERIFY(document.setContent(readFile(file)));
    const QDomElement root = document.documentElement();
    QCOMPARE(root.tagName(), QString("AppData"));
    const QDomElement configList = root.firstChildElement();
    QCOMPARE(configList.attribute("name"), QString("config"));
    QCOMPARE(configList.childNodes().count(), 1);
    const QDomElement db = configList.firstChildElement();
    QCOMPARE(db.attribute("name"), QString("db"));
    QStringList written;
    for (QDomElement e = db.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        written << e.attribute("name") + '=' + e.attribute("value");
    // Compares the order too, and shows that no port is written to a new file.
    QCOMPARE(written,
        QStringList({QString("host=") + RZ_DEFAULT_DB_HOST, QString("name=") + RZ_DEFAULT_DB_NAME,
            QString("user=") + RZ_DEFAULT_DB_USER, QString("pass=") + RZ_DEFAULT_DB_PASSWORD}));

    // An existing file keeps its port and everything else.
    QVERIFY(writeConfig(file, configXml("h", "6543", "  <DataSet name=\"servers\"/>\n"), past));
    // Host, name, user and password are overwritten even when the file already has them; "h" gives
    // way to the default host.
    QVERIFY(config->createDefaultConfig());
    QCOMPARE(config->getParam(DBHost), QString(RZ_DEFAULT_DB_HOST));
    QCOMPARE(config->getParam(DBPassword), QString(RZ_DEFAULT_DB_PASSWORD));
    QCOMPARE(config->getParam(DBPort), QString("6543"));
    QCOMPARE(config->getLists(ConfigURI), QStringList({"db", "servers"}));
}

void tst_AppConfig::deleteElement()
{
    QVERIFY(writeConfig(file, readFile(fixtureFile)));
    QVERIFY(config->deleteElement(SERVER.arg("central")));
    QCOMPARE(config->getLists(SERVERS), QStringList({"branch"}));
    QVERIFY(!readFile(file).contains("srv-central"));
    // Deleting something that does not exist is a success and leaves the other server in place.
    QVERIFY(config->deleteElement(SERVER.arg("nobody")));
    QVERIFY(readFile(file).contains("srv-branch"));
}

void tst_AppConfig::badInput_data()
{
    QTest::addColumn<QByteArray>("content"); // null: the file is removed
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QString>("host");

    QTest::newRow("missing file") << QByteArray() << false << "before";
    QTest::newRow("malformed") << QByteArray("<AppData><DataSet name=\"config\">") << false
                               << "before";
    // An empty array is not a null one, so this row writes a file of zero bytes instead of
    // removing it.
    QTest::newRow("empty file") << QByteArray("") << false << "before";
    // replace() changes both the opening and the closing tag, so the file stays well formed and
    // only the name of its root differs.
    QTest::newRow("other document element")
        << configXml("renamed", "1").replace("AppData", "Settings") << true << "renamed";
    QTest::newRow("unknown tags and attributes") << configXml("mixed", "1",
        "  <Server name=\"x\"><DataParam name=\"y\"/></Server>\n"
        "  <DataParam name=\"z\" value=\"1\" type=\"list\" extra=\"2\"/>\n")
                                                 << true << "mixed";
}

void tst_AppConfig::badInput()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, loads);
    QFETCH(QString, host);

    QVERIFY(writeConfig(file, configXml("before", "1"), past));
    QCOMPARE(config->getParam(DBHost), QString("before"));

    if (content.isNull())
        QVERIFY(QFile::remove(file));
    else
        QVERIFY(writeConfig(file, content, past.addSecs(1)));

    // A removed file fails to load as well, but no message is expected for it.
    const bool malformed = !content.isNull() && !loads;
    if (malformed) {
        // Logged once for this version of the file (three reads below), as a warning: the
        // values of the version before stay.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^Error parsing config file \"" + QRegularExpression::escape(file)
                + "\" \".+\" line \\d+ column \\d+$"));
    }
    QCOMPARE(config->load(), loads);
    QCOMPARE(config->getParam(DBHost), host);
    QCOMPARE(config->getParam(DBPort), QString("1"));
    if (content.contains("extra")) {
        QCOMPARE(config->getParam("data:/config/z"), QString("1"));
        // The unknown Server element is not taken for a list, nor does type="list" turn the
        // parameter z into one.
        QCOMPARE(config->getLists(ConfigURI), QStringList({"db"}));
    }
}

void tst_AppConfig::unwritableFile()
{
    QVERIFY(writeConfig(file, configXml("before", "1"), past));
    QCOMPARE(config->getParam(DBHost), QString("before"));

    // A directory where the file should be: it can be neither read nor written.
    QTemporaryDir other;
    // Takes the place of the file name, so opening it as a file fails even for a user who may
    // write anywhere.
    QVERIFY(QDir(other.path()).mkdir(ConfigFile));
    config->setConfigPath(other.path());
    QVERIFY(!config->load());
    QCOMPARE(config->getParam(DBHost), QString("before"));
    QVERIFY(!config->setParam(DBHost, QString("after")));
    // The failed save does not undo the change: false means that the value is in memory but not on
    // disk.
    QCOMPARE(config->getParam(DBHost), QString("after"));
    QVERIFY(!config->deleteElement(DBPort));
    QVERIFY(!config->createDefaultConfig());
    QVERIFY(!config->save());

    // Only the default directory is created on demand; a configured one that is missing makes the
    // save fail and stays missing.
    config->setConfigPath(dir->path() + "/gone");
    QVERIFY(!config->setParam(DBHost, QString("again")));
    QCOMPARE(config->getParam(DBHost), QString("again"));
    QVERIFY(!QFileInfo::exists(dir->path() + "/gone"));
}

void tst_AppConfig::concurrentReadsAndRewrites()
{
    // The two versions differ in host, port and number of servers, so a read that hits a
    // half-loaded tree gives a value belonging to neither.
    const QByteArray alpha = configXml(
        "alpha", "1111", "  <DataSet name=\"servers\"><DataSet name=\"s1\"/></DataSet>\n");
    const QByteArray beta = configXml("beta", "2222",
        "  <DataSet name=\"servers\"><DataSet name=\"s1\"/><DataSet name=\"s2\"/></DataSet>\n");
    QVERIFY(writeConfig(file, alpha, past));

    criticalCount = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countCriticals);
    std::atomic<bool> done {false};
    std::atomic<int> torn {0};
    std::atomic<int> reads {0};
    QList<QThread *> threads;
    for (int i = 0; i < 4; ++i) {
        // The threads use this function's local variables by reference, so they must have ended
        // before it returns. That is why no QVERIFY, which returns on failure, stands between
        // starting and joining them.
        threads << QThread::create([&] {
            const QStringList one({"s1"});
            const QStringList two({"s1", "s2"});
            while (!done) {
                // Each call may trigger a reload, so host and port can come from different
                // versions: "alpha" with 2222 is allowed. Each value is therefore checked on its
                // own.
                const QString host = config->getParam(DBHost);
                int port = 0;
                const bool portRead = config->getParam(DBPort, port);
                const QStringList servers = config->getLists(SERVERS);
                if (host != "alpha" && host != "beta")
                    ++torn;
                if (!portRead || (port != 1111 && port != 2222))
                    ++torn;
                if (servers != one && servers != two)
                    ++torn;
                ++reads;
            }
        });
    }
    // Each new counter value makes a save, so the object's own writes compete with the files
    // renamed into place below. The result is ignored.
    threads << QThread::create([&] {
        for (int i = 0; !done; ++i)
            config->setParam("data:/config/counter", i);
    });
    for (QThread *thread : qAsConst(threads))
        thread->start();

    // Each rewrite replaces the file at once and carries a new modification time.
    const QString next = file + ".next";
    bool written = true;
    QDeadlineTimer deadline(20000);
    // Runs for at least 300 rewrites and on until the readers have made 2000 rounds, but stops
    // after 20 seconds or at the first failed write. Odd rounds bring beta, even ones alpha, each
    // a second later than the last.
    for (int i = 1; written && (i <= 300 || reads < 2000) && !deadline.hasExpired(); ++i) {
        written = writeConfig(next, i % 2 ? beta : alpha, past.addSecs(i))
            && std::rename(QFile::encodeName(next).constData(), QFile::encodeName(file).constData())
                == 0;
    }
    done = true;
    bool finished = true;
    for (QThread *thread : qAsConst(threads)) {
        // wait() stands first so that it runs for each thread, even after an earlier one has timed
        // out.
        finished = thread->wait(30000) && finished;
        delete thread;
    }
    // Restored before the checks, so that their failures are not swallowed by the counting
    // handler.
    qInstallMessageHandler(previous);

    QVERIFY(finished);
    QVERIFY(written);
    // Fails when the deadline ended the loop early; without enough reads, a torn count of 0 would
    // prove little.
    QVERIFY(reads >= 2000);
    QCOMPARE(torn.load(), 0);
    QCOMPARE(criticalCount.load(), 0);
}

// Supplies a main() with a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_AppConfig)
#include "tst_appconfig.moc"
