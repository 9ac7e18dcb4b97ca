/*
 * Exercises DataStore, a tree of string and list nodes addressed by slash-separated paths, along
 * with its XML loading and saving. The tests share one store and one temporary directory: the
 * store is emptied before and after a test, while files stay, so the tests write under different
 * file names. Trees are built through setString() or from XML text and read back by path, by
 * listing or through dumpTree(). Two tests install captureCritical() to collect log messages in
 * static lists, and put the former handler back before they check anything.
 */
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "config/datastore.h"
#include "config/ds_string.h"

// RZ_SOURCE_DIR has to be a string literal supplied by the build, because the compiler joins it
// with the relative path.
static const QString fixtureFile
    = QStringLiteral(RZ_SOURCE_DIR "/tests/data/config/ClientServerConfig.xml");

// True means the file opened and write() took the whole content; an error gives -1, which matches
// no size. The file is closed on return, so a test can load it at once.
static bool writeFile(const QString &fileName, const QByteArray &content)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A file that cannot be opened gives the same empty array as an empty file, so callers compare
// with text that is not empty.
static QByteArray readFile(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every string below path as "path=value" (strings of a list before its sublists, each in
// child order).
static QStringList dumpTree(DataStore *store, const QString &path)
{
    QStringList lines;
    for (const QString &name : store->getParams(path))
        lines << path + '/' + name + '=' + store->getString(path + '/' + name);
    // A list adds a line of its own ending in a slash before its contents, so an empty list still
    // shows in a comparison. The recursion ends at lists without sublists.
    for (const QString &name : store->getLists(path))
        lines << path + '/' + name + '/' << dumpTree(store, path + '/' + name);
    return lines;
}

// Static because a Qt message handler is a plain function that carries no object. The tests clear
// it before they install the handler.
static QStringList capturedCriticals;
static QStringList capturedLocations;

// Messages of other types are dropped while this handler is installed. It must not stay installed
// across a QVERIFY or QCOMPARE: these return from the test on failure, and later tests would then
// lose their output.
static void captureCritical(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (type != QtCriticalMsg)
        return;
    capturedCriticals << msg;
    // Qt leaves file and function null in release builds unless QT_MESSAGELOGCONTEXT is defined,
    // so the location check depends on that build setting.
    capturedLocations << QString::fromUtf8(context.file) + '|' + context.function;
}

class tst_DataStore : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init() and cleanup() by name around each test function, and for data-driven
    // tests around each row.
    void init();
    void cleanup();

    void paths_data();
    void paths();
    void writesReplaceAndMove();
    void listingsSkipKinds();
    void takeDetaches();
    void readingNamesakesAndUnknownElements();
    void elementForms();
    void roundTripOfConfiguration();
    void emptyPathSaveLoadsOneLevelDeeper();
    void loadKeepsNodesWithoutNamesake();
    void loadFailures();
    void malformedFileLogsCritical();
    void saveFailures();

private:
    // One store serves all tests, so a node that cleanup() misses would leak into the next test.
    DataStore tree;
    DataStore *store = &tree;
    QTemporaryDir dir;
};

// A failed check here makes QtTest skip the test function, so no test runs without a usable
// directory.
void tst_DataStore::init()
{
    QVERIFY(dir.isValid());
    cleanup();
}

// Namesakes can stand side by side at one level, hence the loop for a name. It relies on
// deleteData() removing whatever getData() finds; otherwise it would not end.
void tst_DataStore::cleanup()
{
    for (const QString &name : {QStringLiteral("data:"), QString(), QStringLiteral("other")}) {
        while (store->getData(name))
            store->deleteData(name);
    }
}

// The type column holds what dataType() returns: 0 for a string, 1 for a list. The paths refer to
// the tree that paths() builds before its lookup.
void tst_DataStore::paths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("type"); // -1: no node
    QTest::addColumn<QString>("value");

    QTest::newRow("string") << "data:/config/db/host" << 0 << "h";
    QTest::newRow("below a string") << "data:/config/db/host/more" << -1 << "";
    QTest::newRow("list") << "data:/config/db" << 1 << "";
    QTest::newRow("store list") << "data:" << 1 << "";
    QTest::newRow("empty path") << "" << -1 << "";
    QTest::newRow("case matters") << "Data:/config/db/host" << -1 << "";
    QTest::newRow("missing") << "data:/config/db/port" << -1 << "";
    // The name dup belongs to a string and to a list created after it. As the last part of a path
    // it gives the string; in the next row, as a part in the middle, the search passes over the
    // string and goes on through the list.
    QTest::newRow("namesakes: ends at first") << "data:/config/dup" << 0 << "s";
    QTest::newRow("namesakes: through the list") << "data:/config/dup/inner" << 0 << "i";
    // The slash is followed by an empty name, and paths() creates a list with just that name below
    // config, so a list is found.
    QTest::newRow("trailing slash") << "data:/config/" << 1 << "";
    QTest::newRow("empty names") << "data:/config//" << 0 << "e";
    QTest::newRow("double slash") << "data:/config//x" << 0 << "x";
    // The path is split at its slashes, so this looks for b in a list a. A node whose name
    // contains a slash shows up in listings but cannot be reached by path.
    QTest::newRow("slash in a name") << "data:/config/a/b" << -1 << "";
}

void tst_DataStore::paths()
{
    QFETCH(QString, path);
    QFETCH(int, type);
    QFETCH(QString, value);

    store->setString("data:/config/db/host", "h");
    store->setString("data:/config/dup", "s");
    // Below a name held only by a string node a new list of that name appears beside it.
    store->setString("data:/config/dup/inner", "i");
    // Two slashes at the end mean two empty names: a list named "" below config and in it a string
    // named "". The next call adds x to the same list.
    store->setString("data:/config//", "e");
    store->setString("data:/config//x", "x");
    // The node is renamed after it is stored, since no path can express a name with a slash. That
    // the listing shows the new name proves the store keeps this very node, so the test must not
    // delete it.
    auto *slashed = new DS_String;
    store->setData("data:/config/placeholder", slashed);
    slashed->setName("a/b");
    QCOMPARE(store->getParams("data:/config"), QStringList({"dup", "a/b"}));
    QCOMPARE(store->getLists("data:/config"), QStringList({"db", "dup", ""}));

    const DS_Data *node = store->getData(path);
    QCOMPARE(node ? node->dataType() : -1, type);
    const QString text = store->getString(path);
    QCOMPARE(text, value);
    // QString treats null and empty as equal, so the comparison above cannot tell them apart. A
    // null string marks a path that leads to no string node, lists included.
    QCOMPARE(text.isNull(), type != 0);
}

void tst_DataStore::writesReplaceAndMove()
{
    store->setString("data:/l/a", "1");
    store->setString("data:/l/b", "2");
    store->setString("data:/l/sub/x", "3");

    // Writing an existing string takes the old node out and appends the new one, so the order a, b
    // becomes b, a.
    store->setString("data:/l/a", "4");
    QCOMPARE(store->getParams("data:/l"), QStringList({"b", "a"}));
    QCOMPARE(store->getString("data:/l/a"), QString("4"));

    // A string over a list removes the list with its subtree.
    store->setString("data:/l/sub", "flat");
    QCOMPARE(store->getLists("data:/l"), QStringList());
    QCOMPARE(store->getParams("data:/l"), QStringList({"b", "a", "sub"}));
    QVERIFY(!store->getData("data:/l/sub/x"));

    // Storing a null pointer leaves the present node as it is; it is not a way to delete.
    store->setData("data:/l/a", nullptr);
    QCOMPARE(store->getString("data:/l/a"), QString("4"));
    store->deleteData("data:/l/a");
    store->deleteData("data:/l/nothing");
    QCOMPARE(store->getParams("data:/l"), QStringList({"b", "sub"}));
}

// Strings come back in the order they were set, z before a, whereas the map sorts them by key. A
// string node or a missing path gives empty results instead of an error.
void tst_DataStore::listingsSkipKinds()
{
    store->setString("data:/m/z", "last");
    store->setString("data:/m/list/x", "1");
    store->setString("data:/m/a", "first");

    QCOMPARE(store->getParams("data:/m"), QStringList({"z", "a"}));
    QCOMPARE(store->getLists("data:/m"), QStringList({"list"}));
    const QMap<QString, QString> map = store->getParamMap("data:/m");
    QCOMPARE(map.keys(), QStringList({"a", "z"}));
    QCOMPARE(map.value("z"), QString("last"));

    QVERIFY(store->getParamMap("data:/m/z").isEmpty());
    QVERIFY(store->getParams("data:/m/z").isEmpty());
    QVERIFY(store->getLists("data:/missing").isEmpty());
}

void tst_DataStore::takeDetaches()
{
    store->setString("data:/t/keep", "1");
    store->setString("data:/t/sub/x", "2");
    // takeData() unhooks the node without destroying it, so the caller owns it and has to delete
    // it. Taking the same path again gives null.
    DS_Data *taken = store->takeData("data:/t/sub");
    QVERIFY(taken);
    QCOMPARE(taken->dataType(), 1);
    QCOMPARE(taken->name(), QString("sub"));
    QVERIFY(!store->getData("data:/t/sub"));
    delete taken;
    QVERIFY(!store->takeData("data:/t/sub"));
    QCOMPARE(store->getString("data:/t/keep"), QString("1"));
}

// The tag alone decides the kind of a node; the type attributes in the sample contradict it and
// have no effect. A later element replaces an earlier namesake even of the other kind: k ends as a
// string, j as a list.
void tst_DataStore::readingNamesakesAndUnknownElements()
{
    const QString file = dir.filePath("namesakes.xml");
    QVERIFY(writeFile(file, R"(<Root>
 <DataSet name="n">
  <DataParam name="a" value="1"/>
  <DataParam name="b" value="2"/>
  <DataParam name="a" value="3"/>
  <DataSet name="k"><DataParam name="x" value="1"/></DataSet>
  <DataParam name="k" value="now a string"/>
  <DataParam name="j" value="soon a list"/>
  <DataSet name="j" type="0"><DataParam name="y" value="2"/></DataSet>
  <DataSet><DataParam name="inner" value="anonymous"/><DataParam/></DataSet>
  <dataset name="lower"><DataParam name="hidden" value="1"/></dataset>
  <Other><DataSet name="deep"/></Other>
  <DataParam name="after" value="read" unknown="ignored" type="1">
   <DataParam name="childOfParam" value="ignored"/>
  </DataParam>
  text and <!-- comments --> are passed over
 </DataSet>
 <Stray name="top"/>
</Root>)"));

    QVERIFY(store->loadFromXml(file, QString()));
    // The second a displaces the first and goes to the end at that moment, which puts it after b.
    QCOMPARE(store->getParams("data:/n"), QStringList({"b", "a", "k", "after"}));
    QCOMPARE(store->getLists("data:/n"), QStringList({"j", ""}));
    QCOMPARE(store->getString("data:/n/a"), QString("3"));
    QCOMPARE(store->getString("data:/n/k"), QString("now a string"));
    QVERIFY(!store->getData("data:/n/k/x"));
    QCOMPARE(store->getString("data:/n/j/y"), QString("2"));
    QCOMPARE(store->getString("data:/n//inner"), QString("anonymous"));
    QCOMPARE(store->getString("data:/n//"), QString(""));
    QCOMPARE(store->getString("data:/n/after"), QString("read"));
    QVERIFY(!store->getData("data:/n/after/childOfParam"));
    // Tags are matched with their case, and an unknown element is skipped with all it contains, so
    // the DataSet inside Other is not loaded either.
    QVERIFY(!store->getData("data:/n/lower"));
    QVERIFY(!store->getData("data:/n/deep"));
    QVERIFY(!store->getData("data:/top"));
    QCOMPARE(store->getLists("data:"), QStringList({"n"}));
}

// Pins down which attributes are written. A DataParam leaves out an empty name and an empty value,
// while a DataSet writes its name even when that is empty.
void tst_DataStore::elementForms()
{
    store->setString("data:/f/named", "v");
    store->setString("data:/f/", "");
    store->setString("data:/f/blank", "");
    store->setString("data:/f/nolist//x", "1");
    const QString file = dir.filePath("forms.xml");
    QVERIFY(store->saveToXml(file, "data:/f"));

    const QByteArray text = readFile(file);
    QVERIFY2(text.startsWith("<AppData>\n <DataSet name=\"f\">\n  <DataParam"), text);
    QDomDocument document;
    QVERIFY(document.setContent(text));
    const QDomElement list = document.documentElement().firstChildElement();
    QCOMPARE(document.documentElement().childNodes().count(), 1);

    QDomElement param = list.firstChildElement();
    QCOMPARE(param.tagName(), QString("DataParam"));
    QCOMPARE(param.attribute("name"), QString("named"));
    QCOMPARE(param.attribute("value"), QString("v"));

    param = param.nextSiblingElement();
    QCOMPARE(param.attributes().count(), 0);

    param = param.nextSiblingElement();
    QCOMPARE(param.attributes().count(), 1);
    QCOMPARE(param.attribute("name"), QString("blank"));

    // This steps from blank to its sibling nolist and then into the list without a name.
    const QDomElement anonymous = param.nextSiblingElement().firstChildElement();
    QCOMPARE(anonymous.tagName(), QString("DataSet"));
    QVERIFY(anonymous.hasAttribute("name"));
    QCOMPARE(anonymous.attribute("name"), QString(""));
    QVERIFY(!anonymous.hasAttribute("type"));
}

void tst_DataStore::roundTripOfConfiguration()
{
    QVERIFY(store->loadFromXml(fixtureFile, QString()));
    QCOMPARE(store->getString("data:/config/db/pass"), QString("s3cr&t \"pw\" <x>"));
    QCOMPARE(store->getString("data:/config/client/db/pass"), QString::fromUtf8("öß€"));
    QCOMPARE(store->getLists("data:/config/servers"), QStringList({"central", "branch"}));
    QCOMPARE(store->getString("data:/config/servers/central/tables/public.customers/filter"),
        QString("region = 'north' AND active"));
    // values() follows the sorted keys of the map, not the order of the elements in the file.
    QCOMPARE(
        store->getParamMap("data:/config/servers/central/tables/public.customers/columns").values(),
        QStringList({"id", "name", "modified"}));
    const QStringList loaded = dumpTree(store, "data:");

    const QString saved = dir.filePath("saved.xml");
    // The saved list becomes the child of the root element, and a load with an empty path puts the
    // root's children below "data:". That is why the paths match again after the reload.
    QVERIFY(store->saveToXml(saved, "data:/config"));
    const QByteArray text = readFile(saved);
    QVERIFY2(text.startsWith("<AppData>\n <DataSet name=\"config\">\n  <DataParam "), text);
    QVERIFY(text.contains("\n  <DataSet name=\"db\">\n   <DataParam "));
    QVERIFY(text.endsWith(" </DataSet>\n</AppData>\n"));

    cleanup();
    QVERIFY(!store->getData("data:"));
    QVERIFY(store->loadFromXml(saved, QString()));
    QCOMPARE(dumpTree(store, "data:"), loaded);
}

// An empty path saves the store list itself as a DataSet named "data:". Loading puts it below the
// existing "data:", one level deeper, and leaves the original config in place as it has no
// namesake there.
void tst_DataStore::emptyPathSaveLoadsOneLevelDeeper()
{
    store->setString("data:/config/db/host", "h");
    const QString file = dir.filePath("whole.xml");
    QVERIFY(store->saveToXml(file, QString()));
    QVERIFY(readFile(file).startsWith("<AppData>\n <DataSet name=\"data:\">\n  <DataSet name"));

    QVERIFY(store->loadFromXml(file, QString()));
    QCOMPARE(store->getString("data:/data:/config/db/host"), QString("h"));
    QCOMPARE(store->getString("data:/config/db/host"), QString("h"));
}

void tst_DataStore::loadKeepsNodesWithoutNamesake()
{
    store->setString("data:/config/old", "gone");
    store->setString("data:/other/kept", "1");
    store->setString("data:/more/x", "2");
    const QString file = dir.filePath("replace.xml");
    QVERIFY(writeFile(file,
        "<AppData><DataSet name=\"config\"><DataParam name=\"new\" value=\"n\"/></DataSet>"
        "<DataParam name=\"more\" value=\"flat\"/></AppData>"));

    // The two dots are an ordinary name, not a step upwards, and the missing lists on the way are
    // created.
    QVERIFY(store->loadFromXml(file, "data:/sub/.."));
    QCOMPARE(store->getString("data:/sub/../config/new"), QString("n"));
    QVERIFY(store->loadFromXml(file, ""));
    QVERIFY(!store->getData("data:/config/old"));
    QCOMPARE(store->getString("data:/config/new"), QString("n"));
    QCOMPARE(store->getString("data:/other/kept"), QString("1"));
    QCOMPARE(store->getString("data:/more"), QString("flat"));
    // Before the second load the order is config, other, more, sub. Replacing config moves it to
    // the end and more turns into a string, which leaves other, sub, config.
    QCOMPARE(store->getLists("data:"), QStringList({"other", "sub", "config"}));
}

// A missing file and a directory fail without a critical message. A well-formed file with no known
// elements counts as loaded and changes nothing.
void tst_DataStore::loadFailures()
{
    store->setString("data:/config/db/host", "kept");
    capturedCriticals.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureCritical);

    const bool missing = store->loadFromXml(dir.filePath("missing.xml"), QString());
    const bool directory = store->loadFromXml(dir.path(), QString());
    const QString noElements = dir.filePath("noelements.xml");
    writeFile(noElements, "<Config><db name=\"config\"/><DataSet2 name=\"config\"/></Config>");
    const bool unknownOnly = store->loadFromXml(noElements, QString());

    qInstallMessageHandler(previous);
    QVERIFY(!missing);
    QVERIFY(!directory);
    QVERIFY(unknownOnly);
    QCOMPARE(capturedCriticals, QStringList());
    QCOMPARE(dumpTree(store, "data:"),
        QStringList({"data:/config/", "data:/config/db/", "data:/config/db/host=kept"}));
}

void tst_DataStore::malformedFileLogsCritical()
{
    store->setString("data:/config/db/host", "kept");
    // The inner DataSet is not closed, so the parser stops at the end tag of AppData, after it has
    // already passed a valid host parameter.
    const QByteArray content = "<AppData>\n <DataSet name=\"config\">\n  <DataParam name=\"host\" "
                               "value=\"new\"/>\n <DataSet>\n</AppData>\n";
    const QString file = dir.filePath("malformed.xml");
    QVERIFY(writeFile(file, content));

    QString parserMessage;
    int line = 0;
    int column = 0;
    // Parsing the same bytes here yields the message and position to expect, so the test does not
    // depend on the wording of the Qt version in use.
    QVERIFY(!QDomDocument().setContent(content, &parserMessage, &line, &column));

    capturedCriticals.clear();
    capturedLocations.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureCritical);
    const bool loaded = store->loadFromXml(file, QString());
    qInstallMessageHandler(previous);

    QVERIFY(!loaded);
    QCOMPARE(capturedCriticals,
        QStringList(QString("Error parsing config file \"%1\" \"%2\" line %3 column %4")
                        .arg(file, parserMessage)
                        .arg(line)
                        .arg(column)));
    // The function part spells out the full signature, so a changed parameter list of
    // loadFromXml() has to be changed here too.
    QCOMPARE(capturedLocations,
        QStringList("src/config/datastore.cpp|bool DataStore::loadFromXml(const QString&, QString, "
                    "QtMsgType)"));
    QCOMPARE(store->getString("data:/config/db/host"), QString("kept"));
    // The host parameter read before the error must not show up: a file that fails to parse leaves
    // the tree untouched.
    QCOMPARE(store->getParams("data:/config"), QStringList());
}

void tst_DataStore::saveFailures()
{
    store->setString("data:/config/db/host", "h");
    const QString existing = dir.filePath("existing.xml");
    QVERIFY(writeFile(existing, "untouched"));

    // The path is looked up before the file is opened for writing, so a wrong path does not
    // truncate an existing file.
    QVERIFY(!store->saveToXml(existing, "data:/config/missing"));
    QCOMPARE(readFile(existing), QByteArray("untouched"));
    QVERIFY(!store->saveToXml(dir.filePath("no/such/dir.xml"), "data:/config"));
    QVERIFY(!store->saveToXml(dir.path(), "data:/config"));
    // A write that fails (here: no space left) is not reported as saved.
    if (QFile::exists("/dev/full"))
        QVERIFY(!store->saveToXml("/dev/full", "data:/config"));
    QCOMPARE(store->getString("data:/config/db/host"), QString("h"));
}

QTEST_GUILESS_MAIN(tst_DataStore)
#include "tst_datastore.moc"
