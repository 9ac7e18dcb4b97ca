#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "config/appconfig.h"
#include "db/pagecontinuation.h"
#include "messagecapture.h"
#include "ops/metrics.h"
#include "protocol/requestsigner.h"
#include "server/answers.h"
#include "server/countermetrics.h"
#include "server/server.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

using namespace SyncServer_NS;

namespace {

const QString SITE = QStringLiteral("siteA");
const QByteArray SECRET = "b-secret";

// The tables the compare is asked about: columns in name order (as rows are hashed), key
// columns, and the key order as the server compares keys (bytewise).
struct TableShape
{
    QString columns;
    QStringList key;
    QString keyTexts;
    QString order;
};

const QMap<QString, TableShape> &shapes()
{
    static const QMap<QString, TableShape> known {
        {QStringLiteral("items"),
            {QStringLiteral("branch,id,modified,name,price"), {QStringLiteral("id")},
                QStringLiteral("x.id::text"), QStringLiteral("x.id")}},
        {QStringLiteral("pairs"),
            {QStringLiteral("code,modified,n,note"), {QStringLiteral("code"), QStringLiteral("n")},
                QStringLiteral("x.code, x.n::text"), QStringLiteral("x.code COLLATE \"C\", x.n")}},
        // Key columns named like names of the answers' own statements.
        {QStringLiteral("awkward"),
            {QStringLiteral("md5,modified,n,text"), {QStringLiteral("text"), QStringLiteral("n")},
                QStringLiteral("x.text::text, x.n::text"), QStringLiteral("x.text, x.n")}},
    };
    return known;
}

// A row as the compare sees it: its key texts and its hash.
struct HashedRow
{
    QStringList key;
    QString hash;
};

QByteArray get(const QString &target, const QByteArray &headers = QByteArray())
{
    return "GET " + target.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

QByteArray signedGet(const QString &target)
{
    const int mark = target.indexOf(QLatin1Char('?'));
    const QString time = QString::number(QDateTime::currentMSecsSinceEpoch());
    return get(target,
        "X-Sync-Peer: siteB\r\nX-Sync-Time: " + time.toLatin1() + "\r\nX-Sync-Signature: "
            + RequestSigner::signature(
                SECRET, QStringLiteral("GET"), target.left(mark), target.mid(mark + 1), time)
            + "\r\n");
}

// A bound as a query item value; text is sent as it is when it is not a JSON object.
QString encoded(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? PageContinuation::queryValue(doc.object())
                          : QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString rangeQuery(const QString &from, const QString &to, const QString &extra)
{
    QString query;
    if (!from.isEmpty())
        query += QStringLiteral("&from=") + encoded(from);
    if (!to.isEmpty())
        query += QStringLiteral("&to=") + encoded(to);
    return query + extra;
}

// The last part ends where the request's range ends, its values as texts.
QJsonValue boundAsTexts(const QString &bound)
{
    if (bound.isEmpty())
        return QJsonValue();
    QJsonObject texts;
    const QJsonObject object = QJsonDocument::fromJson(bound.toUtf8()).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        texts.insert(it.key(), it.value().toVariant().toString());
    return texts;
}

QJsonObject keyObject(const QStringList &names, const QStringList &values)
{
    QJsonObject object;
    for (int i = 0; i < names.size(); ++i)
        object.insert(names.at(i), values.value(i));
    return object;
}

// The exclusive or of md5 hashes, in hex.
QString xorOf(const QList<HashedRow> &rows)
{
    QByteArray bits(16, '\0');
    for (const HashedRow &row : rows) {
        const QByteArray hash = QByteArray::fromHex(row.hash.toLatin1());
        for (int i = 0; i < bits.size(); ++i)
            bits[i] = char(bits.at(i) ^ hash.at(i));
    }
    return QString::fromLatin1(bits.toHex());
}

bool isPrintableLine(const QString &line)
{
    for (const QChar c : line) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

} // namespace

// The table compare's requests on a real server and database: digests of a key range's parts,
// its rows' hashes and its rows, checked against the rows as PostgreSQL hashes them; every
// malformed or hostile request refused with one warning.
class tst_SyncServerRange : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void digestParts_data() { addRanges(); }
    void digestParts();
    void leafHashes_data() { addRanges(); }
    void leafHashes();
    void rangeRows_data() { addRanges(); }
    void rangeRows();
    void refusals_data();
    void refusals();
    void keepsServingAndCounting();

private:
    void addRanges();
    void writeConfig(const QString &servedFilter, bool withPeers = false);
    void exec(const QString &sql);
    QList<HashedRow> expectedRows(const QString &table, const QString &condition);
    QJsonDocument answerOf(const QString &target);
    QMap<QStringList, QJsonObject> pageRowsByKey(const QString &table);
    double metric(const QByteArray &name);

    QTemporaryDir dir;
    QString dbName;
    SyncServer *server = nullptr;
    quint16 port = 0;
};

void tst_SyncServerRange::initTestCase()
{
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_range"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    exec("CREATE TABLE items (id bigint PRIMARY KEY, branch int, name text, price numeric(10,2), "
         "modified timestamp(3))");
    exec("INSERT INTO items SELECT g, g % 3, 'item ' || g, g / 7.0, "
         "'2024-03-01'::timestamp + g * interval '1.5 s' FROM generate_series(1, 1200) g");
    // Upper and lower case, punctuation and accents: a collation would order them otherwise.
    exec("CREATE TABLE pairs (code text, n int, note text, modified timestamp(3), "
         "PRIMARY KEY (code, n))");
    exec("INSERT INTO pairs SELECT (ARRAY['a','B','_','é','Z','b'])[1 + g % 6] || (g % 10), g, "
         "CASE WHEN g % 5 = 0 THEN NULL ELSE 'note ''' || g || '''' END, "
         "'2024-03-01'::timestamp - g * interval '1 s' FROM generate_series(1, 600) g");
    exec("CREATE TABLE awkward (text int, n int, md5 text, modified timestamp(3), "
         "PRIMARY KEY (text, n))");
    exec("INSERT INTO awkward SELECT g % 30, g / 30, md5(g::text), '2024-03-01'::timestamp "
         "FROM generate_series(1, 700) g");
    exec("CREATE TABLE nokey (id int, modified timestamp(3))");
    exec("CREATE TABLE secrets (id int PRIMARY KEY, modified timestamp(3))");

    QVERIFY(dir.isValid());
    writeConfig(QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    server
        = new SyncServer(this, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    port = server->serverPort();
    TestConfig::metrics().addRefresh(
        [this] { SyncServerCounterMetrics::publish(server->counters(), TestConfig::metrics()); });
}

void tst_SyncServerRange::cleanupTestCase()
{
    delete server;
    if (!dbName.isEmpty())
        TestDatabase::drop(dbName);
}

// The whole file, with a modification time later than the previous one's, so that the server
// reads it again. "ghost" is served but does not exist.
void tst_SyncServerRange::writeConfig(const QString &servedFilter, bool withPeers)
{
    static QDateTime last = QDateTime::currentDateTime();
    const QString items = servedFilter.isEmpty() ? QStringLiteral("items")
                                                 : QStringLiteral("items|") + servedFilter;
    QString extra = TestDatabase::servedXml({items, QStringLiteral("pairs"),
        QStringLiteral("awkward"), QStringLiteral("nokey"), QStringLiteral("ghost")});
    extra += QStringLiteral("<DataParam name=\"site_name\" value=\"%1\"/>"
                            "<DataParam name=\"metrics\" value=\"true\"/>")
                 .arg(SITE);
    if (withPeers)
        extra += QStringLiteral("<DataSet name=\"peers\"><DataSet name=\"siteB\">"
                                "<DataParam name=\"secret\" value=\"%1\"/></DataSet></DataSet>")
                     .arg(QString::fromLatin1(SECRET));
    const QString path = TestDatabase::writeConfig(dir.path(), dbName, extra);
    QVERIFY(!path.isEmpty());
    last = qMax(last.addSecs(1), QDateTime::currentDateTime());
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QVERIFY(file.setFileTime(last, QFileDevice::FileModificationTime));
}

void tst_SyncServerRange::exec(const QString &sql)
{
    {
        QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
        QString error;
        QVERIFY2(TestDatabase::exec(db, sql, &error), qPrintable(error));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
}

// The rows of condition in key order, hashed as the compare defines it: md5 of the record of
// all columns in name order.
QList<HashedRow> tst_SyncServerRange::expectedRows(const QString &table, const QString &condition)
{
    const TableShape shape = shapes().value(table);
    QList<HashedRow> rows;
    {
        QSqlDatabase db = TestDatabase::open(QStringLiteral("expected"), dbName);
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT %1, md5(x::text) FROM (SELECT %2 FROM %3 WHERE %4) x"
                                       " ORDER BY %5")
                            .arg(shape.keyTexts, shape.columns, table, condition, shape.order)))
            qWarning() << query.lastError().text();
        while (query.next()) {
            HashedRow row;
            for (int i = 0; i < shape.key.size(); ++i)
                row.key << query.value(i).toString();
            row.hash = query.value(shape.key.size()).toString();
            rows << row;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("expected"));
    return rows;
}

// The JSON of a data answer, compressed or not; null when the answer is not one.
QJsonDocument tst_SyncServerRange::answerOf(const QString &target)
{
    const QByteArray answer = SyncServerPeer::exchange(port, get(target));
    const QByteArray plain = HTTP_HEADER_JSON.toUtf8();
    const QByteArray compressed = HTTP_HEADER_JSON_GZ.toUtf8();
    if (answer.startsWith(plain))
        return QJsonDocument::fromJson(answer.mid(plain.size()));
    if (answer.startsWith(compressed))
        return QJsonDocument::fromJson(qUncompress(answer.mid(compressed.size())));
    qWarning() << "not a data answer:" << answer.left(200);
    return QJsonDocument();
}

// Every row of the table as /GetTableData pages it, by key texts.
QMap<QStringList, QJsonObject> tst_SyncServerRange::pageRowsByKey(const QString &table)
{
    const QStringList key = shapes().value(table).key;
    QMap<QStringList, QJsonObject> rows;
    for (int offset = 0;; offset += 500) {
        const QJsonArray page
            = answerOf(QStringLiteral("/GetTableData?table=%1&offset=%2").arg(table).arg(offset))
                  .array();
        for (const QJsonValue &value : page) {
            const QJsonObject row = value.toObject();
            QStringList texts;
            for (const QString &column : key)
                texts << row.value(column).toVariant().toString();
            rows.insert(texts, row);
        }
        if (page.size() < 500)
            return rows;
    }
}

// The value of a metric line, as the server's /metrics lists it; -1 when absent.
double tst_SyncServerRange::metric(const QByteArray &name)
{
    const QByteArray answer = SyncServerPeer::exchange(port, get(QStringLiteral("/metrics")));
    for (const QByteArray &line : answer.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).trimmed().toDouble();
    }
    return -1;
}

void tst_SyncServerRange::addRanges()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("extra"); // more query items
    QTest::addColumn<QString>("servedFilter");
    QTest::addColumn<QString>("condition"); // the range's rows, in SQL
    QTest::addColumn<int>("parts");

    const auto add = [](const char *name, const char *table, const char *from, const char *to,
                         const char *extra, const char *served, const char *condition, int parts) {
        QTest::newRow(name) << table << from << to << extra << served << condition << parts;
    };
    add("whole table, more rows than a leaf", "items", "", "", "", "", "TRUE", 16);
    add("from and to, compressed", "items", R"({"id":"100"})", R"({"id":"400"})",
        "&parts=4&compress=true", "", "id > 100 AND id <= 400", 4);
    add("bounds as numbers, exactly a leaf", "items", R"({"id":700})", R"({"id":1200})", "", "",
        "id > 700", 16);
    add("to only, one row more than a leaf", "items", "", R"({"id":"501"})", "&parts=64", "",
        "id <= 501", 64);
    add("from after to", "items", R"({"id":"500"})", R"({"id":"400"})", "", "", "FALSE", 16);
    add("from only, after the last key", "items", R"({"id":"1200"})", "", "", "", "FALSE", 16);
    add("peer filter, fewer rows than parts", "items", R"({"id":"9"})", "",
        "&parts=64&filter=id%20%3C%2050", "", "id > 9 AND id < 50", 64);
    add("served filter and peer filter", "items", R"({"id":"10"})", R"({"id":"1000"})",
        "&parts=7&filter=price%20%3E%2020", "branch = 1",
        "branch = 1 AND price > 20 AND id > 10 AND id <= 1000", 7);
    add("two-column text key, bytewise order", "pairs", R"({"code":"B3","n":"3"})",
        R"({"code":"b1","n":1})", "&parts=5", "",
        R"((code COLLATE "C", n) > ('B3', 3) AND (code COLLATE "C", n) <= ('b1', 1))", 5);
    add("two-column key, whole table", "pairs", "", "", "", "", "TRUE", 16);
    add("key columns named text and n", "awkward", R"({"text":"2","n":"3"})",
        R"({"text":"25","n":"7"})", "&parts=9", "", "(text, n) > (2, 3) AND (text, n) <= (25, 7)",
        9);
}

// The parts cover the range's rows in key order, each but the last with the same number of
// rows and ending at its last row's key; each digest is the xor of its rows' hashes.
void tst_SyncServerRange::digestParts()
{
    QFETCH(QString, table);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, extra);
    QFETCH(QString, servedFilter);
    QFETCH(QString, condition);
    QFETCH(int, parts);

    writeConfig(servedFilter);
    const TableShape shape = shapes().value(table);
    const QJsonObject answer
        = answerOf(QStringLiteral("/GetRangeDigest?table=") + table + rangeQuery(from, to, extra))
              .object();
    QCOMPARE(answer.keys(), QStringList({"columns", "filter", "key", "parts", "rows", "site"}));
    QCOMPARE(answer.value("site").toString(), SITE);
    QCOMPARE(answer.value("columns").toVariant().toStringList().join(','), shape.columns);
    QCOMPARE(answer.value("key").toVariant().toStringList(), shape.key);
    QCOMPARE(answer.value("filter").toString(), servedFilter);

    const QList<HashedRow> rows = expectedRows(table, condition);
    QCOMPARE(answer.value("rows").toInt(-1), rows.size());
    const QJsonArray list = answer.value("parts").toArray();
    QVERIFY(list.size() <= parts);
    QCOMPARE(list.isEmpty(), rows.isEmpty());
    const int size = (rows.size() + parts - 1) / parts;
    int next = 0;
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject part = list.at(i).toObject();
        QCOMPARE(part.keys(), QStringList({"digest", "rows", "to"}));
        const int count = part.value("rows").toInt();
        const bool last = i + 1 == list.size();
        QVERIFY2(last ? count >= 1 && count <= size : count == size,
            qPrintable(QStringLiteral("part %1: %2 rows of %3").arg(i).arg(count).arg(size)));
        QVERIFY(next + count <= rows.size());
        QCOMPARE(part.value("digest").toString(), xorOf(rows.mid(next, count)));
        next += count;
        QCOMPARE(part.value("to"),
            last ? boundAsTexts(to) : QJsonValue(keyObject(shape.key, rows.at(next - 1).key)));
    }
    QCOMPARE(next, rows.size());
}

// At most a leaf's rows, in key order, each with its hash; more tells that the range holds more.
void tst_SyncServerRange::leafHashes()
{
    QFETCH(QString, table);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, extra);
    QFETCH(QString, servedFilter);
    QFETCH(QString, condition);

    writeConfig(servedFilter);
    const QJsonObject answer = answerOf(QStringLiteral("/GetRangeDigest?table=") + table
        + rangeQuery(from, to, extra) + QStringLiteral("&hashes=true"))
                                   .object();
    QCOMPARE(answer.keys(), QStringList({"columns", "filter", "hashes", "key", "more", "site"}));
    QCOMPARE(answer.value("filter").toString(), servedFilter);
    const QList<HashedRow> rows = expectedRows(table, condition);
    QJsonArray expected;
    for (const HashedRow &row : rows.mid(0, 500))
        expected.append(QJsonArray::fromStringList(row.key + QStringList {row.hash}));
    QCOMPARE(answer.value("hashes").toArray(), expected);
    QCOMPARE(answer.value("more"), QJsonValue(rows.size() > 500));
}

// The first leaf of the range's rows, each exactly as a page of /GetTableData holds it.
void tst_SyncServerRange::rangeRows()
{
    QFETCH(QString, table);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, extra);
    QFETCH(QString, servedFilter);
    QFETCH(QString, condition);

    writeConfig(servedFilter);
    const QStringList key = shapes().value(table).key;
    const QJsonDocument answer
        = answerOf(QStringLiteral("/GetRangeRows?table=") + table + rangeQuery(from, to, extra));
    QVERIFY(answer.isArray());
    const QMap<QStringList, QJsonObject> pages = pageRowsByKey(table);
    QSet<QStringList> wanted;
    for (const HashedRow &row : expectedRows(table, condition).mid(0, 500))
        wanted.insert(row.key);
    QSet<QStringList> seen;
    for (const QJsonValue &value : answer.array()) {
        const QJsonObject row = value.toObject();
        QStringList texts;
        for (const QString &column : key)
            texts << row.value(column).toVariant().toString();
        QVERIFY2(wanted.contains(texts) && !seen.contains(texts), qPrintable(texts.join(',')));
        seen.insert(texts);
        QCOMPARE(row, pages.value(texts));
    }
    QCOMPARE(seen, wanted);
}

void tst_SyncServerRange::refusals_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("signedPeer");
    QTest::addColumn<QString>("reason"); // start of the reason; empty: no answer at all
    QTest::addColumn<QString>("warning"); // in the one warning line; empty: none

    const QString digest = QStringLiteral("/GetRangeDigest?table=items");
    const QString rangeRejected = QStringLiteral("Range request for table \"%1\" rejected: %2");
    const QString partsReason = QStringLiteral("parts must be a whole number from 1 to 64");
    struct Case
    {
        const char *name;
        QString target;
        QString reason;
    };
    const QList<Case> cases {
        {"from with another member", digest + "&from=" + encoded(R"({"code":"1"})"),
            R"(from: member "code" is not a sort-key column)"},
        {"to without a key member", "/GetRangeDigest?table=pairs&to=" + encoded(R"({"code":"a"})"),
            R"(to: member "n" is missing)"},
        {"from not JSON", digest + "&from=id%3D5", "from: not JSON"},
        {"to a JSON array", digest + "&to=" + encoded("[5]"), "to: not a JSON object"},
        {"nested value", digest + "&from=" + encoded(R"({"id":{"a":1}})"),
            R"(from: member "id" is not a string, number or boolean)"},
        {"null value", digest + "&from=" + encoded(R"({"id":null})"),
            R"(from: member "id" is null)"},
        {"value not of the key's type", digest + "&from=" + encoded(R"({"id":"abc"})"),
            "from: member \"id\" is not a value of type bigint"},
        {"value out of the key type's range",
            digest + "&to=" + encoded(R"({"id":"99999999999999999999"})"),
            "to: member \"id\" is not a value of type bigint"},
        {"value with a line break", digest + "&from=" + encoded(R"({"id":"1\r\nX-Evil: 1"})"),
            "from: member \"id\" is not a value of type bigint"},
        {"member name with a line break",
            digest + "&from=" + encoded(R"({"id":"1","\nWarning: forged":"2"})"),
            "from: member \"?Warning: forged\" is not a sort-key column"},
        {"long value within the head limit",
            digest + "&from=" + encoded(QStringLiteral("{\"id\":\"%1\"}").arg(QString(60000, '7'))),
            "from: member \"id\" is not a value of type bigint"},
        // A head of more than 64 KiB is closed unanswered, as any other.
        {"bound beyond the head limit",
            digest + "&from=" + encoded(QStringLiteral("{\"id\":\"%1\"}").arg(QString(70000, '7'))),
            QString()},
        {"rows: value not of the key's type",
            "/GetRangeRows?table=items&to=" + encoded(R"({"id":"1.5"})"),
            "to: member \"id\" is not a value of type bigint"},
        {"rows: bound not JSON", "/GetRangeRows?table=items&from=%7B", "from: not JSON"},
        {"hashes: wrong member", digest + "&hashes=true&to=" + encoded(R"({"ID":"3"})"),
            R"(to: member "ID" is not a sort-key column)"},
        {"parts 0", digest + "&parts=0", partsReason},
        {"parts 65", digest + "&parts=65", partsReason},
        {"parts x", digest + "&parts=x", partsReason},
        {"parts beyond an int", digest + "&parts=4294967297", partsReason},
        {"served, no primary key", "/GetRangeDigest?table=nokey", "table nokey has no primary key"},
        {"served, not in the database", "/GetRangeRows?table=ghost", "table ghost does not exist"},
        {"not served", "/GetRangeDigest?table=secrets", "table not served"},
        {"unknown table", "/GetRangeRows?table=nosuch", "table not served"},
        {"not a table name", "/GetRangeDigest?table=items%3B%20DROP%20TABLE%20items",
            "table not served"},
        {"filter refused", digest + "&filter=id%20%3C%203)%20OR%20(1%20%3D%201",
            "filter rejected: "},
    };
    // The served list and the filter are checked as for every data request, with their warnings.
    const auto warningOf = [&](const Case &c) {
        if (c.reason.isEmpty())
            return QString();
        if (c.reason == QLatin1String("table not served"))
            return QStringLiteral("Table not served, refused: peer");
        if (c.reason.startsWith(QLatin1String("filter rejected")))
            return QStringLiteral("Filter rejected: ");
        const QString table
            = QUrlQuery(QUrl(c.target).query()).queryItemValue(QStringLiteral("table"));
        return rangeRejected.arg(table, c.reason);
    };
    for (const bool signedPeer : {false, true}) {
        for (const Case &c : cases)
            QTest::addRow("%s: %s", signedPeer ? "signed" : "plain", c.name)
                << c.target << signedPeer << c.reason << warningOf(c);
    }
}

// One warning line, printable and bounded, whatever the peer sent; an empty answer, and a
// signing peer told the reason in one header line.
void tst_SyncServerRange::refusals()
{
    QFETCH(QString, target);
    QFETCH(bool, signedPeer);
    QFETCH(QString, reason);
    QFETCH(QString, warning);

    writeConfig(QString(), signedPeer);
    QByteArray answer;
    QStringList warnings;
    {
        MessageCapture capture;
        bool closed = false;
        answer
            = SyncServerPeer::exchange(port, signedPeer ? signedGet(target) : get(target), &closed);
        QVERIFY(closed);
        for (const QString &line : capture.lines()) {
            if (line.startsWith(QLatin1String("Warning: "))
                || line.startsWith(QLatin1String("Critical: ")))
                warnings << line;
        }
    }
    if (reason.isEmpty()) {
        QCOMPARE(answer, QByteArray());
        QCOMPARE(warnings, QStringList());
        return;
    }
    if (signedPeer) {
        const QByteArray head = "HTTP/1.0 403 Forbidden\r\nX-Sync-Refused: ";
        QVERIFY2(answer.startsWith(head + reason.toLatin1()) && answer.endsWith("\r\n\r\n")
                && answer.count("\r\n") == 3,
            answer.left(300).constData());
    } else {
        QCOMPARE(answer, HTTP_HEADER_JSON.toUtf8());
    }
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first().left(500)));
    QVERIFY2(warnings.first().size() < 1000 && isPrintableLine(warnings.first()),
        qPrintable(warnings.first().left(500)));
}

// After every refusal the server answers as before, and counts what it answered and refused.
void tst_SyncServerRange::keepsServingAndCounting()
{
    writeConfig(QString());
    const QByteArray digests = "rz_sync_requests_answered_total{path=\"/GetRangeDigest\"}";
    const QByteArray rows = "rz_sync_requests_answered_total{path=\"/GetRangeRows\"}";
    const QByteArray refused = "rz_sync_requests_refused_total";
    const double digestsBefore = metric(digests);
    const double rowsBefore = metric(rows);
    const double refusedBefore = metric(refused);

    const QJsonObject answer
        = answerOf(QStringLiteral("/GetRangeDigest?table=items&parts=2")).object();
    QCOMPARE(answer.value("rows").toInt(), 1200);
    QCOMPARE(answerOf(QStringLiteral("/GetRangeRows?table=items&to=") + encoded(R"({"id":"3"})"))
                 .array()
                 .size(),
        3);
    SyncServerPeer::exchange(port, get(QStringLiteral("/GetRangeDigest?table=items&parts=0")));

    QCOMPARE(metric(digests), digestsBefore + 1);
    QCOMPARE(metric(rows), rowsBefore + 1);
    QCOMPARE(metric(refused), refusedBefore + 1);
}

QTEST_GUILESS_MAIN(tst_SyncServerRange)
#include "tst_syncserverrange.moc"
