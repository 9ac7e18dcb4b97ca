/*
 * Runs a sync server inside the test process against its own PostgreSQL database and checks which
 * requests it answers, which it refuses and what it logs. Tests that depend on the configuration
 * rewrite one XML file first, then send raw HTTP text to the server or call the settings code
 * directly. An installed message handler collects the log lines under a mutex, and most tests
 * empty that store just before the request so that they count only its own warnings. Filter
 * joining and the replay memory are tested without the server.
 */
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

#include "config/appconfig.h"
#include "protocol/requestsigner.h"
#include "server/access.h"
#include "server/answers.h"
#include "server/replayguard.h"
#include "server/servedtables.h"
#include "server/server.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

using namespace SyncServer_NS;

namespace {

// A standard lock: the thread sanitizer sees its hand-overs from the server's threads.
std::mutex logMutex;
// Both lists are filled from whichever thread logs, so they may be touched only with logMutex
// held. takeWarnings empties this one alone; the info lines pile up until startLines clears them.
QStringList warnings;
QStringList infos;
QtMessageHandler previousHandler = nullptr;

// The inner block releases logMutex before the earlier handler is called. That handler may be slow
// or log something itself, and a std::mutex locked twice by one thread would hang. Chaining to it
// keeps the messages in the normal test output.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        const std::lock_guard<std::mutex> locker(logMutex);
        if (type == QtWarningMsg)
            warnings << text;
        else if (type == QtInfoMsg)
            infos << text;
    }
    previousHandler(type, context, text);
}

// Swapping under the lock hands each warning out once and leaves the list empty. A call before a
// request therefore discards what came earlier, and a call after it returns what was logged since.
QStringList takeWarnings()
{
    const std::lock_guard<std::mutex> locker(logMutex);
    QStringList taken;
    taken.swap(warnings);
    return taken;
}

// The target goes out as given, so callers percent-encode it themselves. Each line in headers must
// bring its own CRLF, because only the blank line that ends the head is added here.
QByteArray get(const QString &target, const QByteArray &headers = QByteArray())
{
    return "GET " + target.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// Signed now, or offsetMs later.
QByteArray signatureHeaders(const QString &target, const QByteArray &secret, qint64 offsetMs = 0)
{
    // Path and query are signed as separate parts, with the question mark in neither:
    // "/GetTableData?table=items" gives "/GetTableData" and "table=items". The target must
    // therefore contain a question mark.
    const int mark = target.indexOf(QLatin1Char('?'));
    // The clock is read once and the same text goes into the header and the signature. Two
    // readings could differ by a millisecond, and the signature would then not match the time
    // stamp sent with it.
    const QString time = QString::number(QDateTime::currentMSecsSinceEpoch() + offsetMs);
    return "X-Sync-Peer: siteB\r\nX-Sync-Time: " + time.toLatin1() + "\r\nX-Sync-Signature: "
        + RequestSigner::signature(
            secret, QStringLiteral("GET"), target.left(mark), target.mid(mark + 1), time)
        + "\r\n";
}

// The ids of a data answer's rows (changed rows) or keys (deleted keys); null when the answer
// is the one of a failed export.
QVariant answerIds(const QByteArray &answer)
{
    const QByteArray head = HTTP_HEADER_JSON.toUtf8();
    // A head with no body is how a failed export shows, and it gives a null QVariant. An export
    // that found nothing still has a JSON array as its body and gives a valid, empty list, so the
    // two cases compare as different.
    if (!answer.startsWith(head) || answer.size() == head.size())
        return QVariant();
    QList<QVariant> ids;
    for (const QJsonValue &row : QJsonDocument::fromJson(answer.mid(head.size())).array()) {
        const QJsonObject object = row.toObject();
        // A deleted key arrives nested, as in {"keys":{"id":6}}, which gives 6, while a changed
        // row has its id at the top level. Ids are kept in the order received, so comparisons
        // against the result check the order of rows too.
        const QJsonValue id = object.contains(QLatin1String("keys"))
            ? object.value(QLatin1String("keys")).toObject().value(QLatin1String("id"))
            : object.value(QLatin1String("id"));
        ids << id.toInt();
    }
    return ids;
}

// One call to the replay guard and the outcome it must give. The current time is part of the step,
// so expiry is tested without waiting on a real clock.
struct ReplayStep
{
    QByteArray signature;
    qint64 expiresMs;
    qint64 nowMs;
    SyncServerReplayGuard::Outcome outcome;
};

} // namespace

// Needed before addColumn and QFETCH can carry the list in a test table. The macro specializes a
// Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<ReplayStep>)

// Which tables the sync server serves and to whom, with the server in this process.
class tst_SyncServerAccess : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order declared, with initTestCase first and cleanupTestCase
    // last. A slot ending in _data fills the table for its namesake, which then runs once per row.
    // Database, server and port are shared by all of them, so a test must write the configuration
    // it relies on.
    void initTestCase();
    void cleanupTestCase();

    void combineFilters_data();
    void combineFilters();
    void servedList_data();
    void servedList();
    void withoutServedList_data();
    void withoutServedList();
    void signedRequests_data();
    void signedRequests();
    void replayedSignatures_data();
    void replayedSignatures();
    void replayMemory_data();
    void replayMemory();
    void refusalsOpenNoDatabase_data();
    void refusalsOpenNoDatabase();
    void listenAddress_data();
    void listenAddress();
    void startLines_data();
    void startLines();

private:
    void writeConfig(const QString &extraXml, int dbPort = TestDatabase::port());
    int triggersOn(const QString &table);
    void exec(const QString &sql);

    QTemporaryDir dir;
    QString dbName;
    QString configPath;
    SyncServer *server = nullptr;
    quint16 port = 0;
};

void tst_SyncServerAccess::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_access"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    const QString columns
        = QStringLiteral("(id integer PRIMARY KEY, branch integer, "
                         "secret text, modified timestamp DEFAULT localtimestamp)");
    exec("CREATE SCHEMA hr");
    // Every table gets ids 1 to 6 with branch = id % 2, so "branch = 1" selects 1, 3 and 5. The
    // expected ids in the tests below are worked out from these rows. hr.items has the same name
    // and rows as items, and differs only by its schema.
    for (const char *table : {"items", "secrets", "hr.items", "manual", "plain"}) {
        exec(QStringLiteral("CREATE TABLE %1 %2").arg(QLatin1String(table), columns));
        exec(QStringLiteral("INSERT INTO %1 (id, branch) SELECT g, g % 2 FROM generate_series(1, "
                            "6) g")
                 .arg(QLatin1String(table)));
    }
    // An operator's own set-up: both sync triggers on manual, a deleted key of it recorded.
    exec("CREATE TRIGGER tg_upd_manual BEFORE UPDATE ON manual FOR EACH ROW EXECUTE PROCEDURE "
         "sync.update_trig_func()");
    exec("CREATE TRIGGER tg_del_manual BEFORE DELETE ON manual FOR EACH ROW EXECUTE PROCEDURE "
         "sync.delete_sync_func()");
    // This must follow the creation of the delete trigger, which records the key.
    // withoutServedList expects exactly this 6 among the deleted keys of manual, and the rows 1 to
    // 5 remain.
    exec("DELETE FROM manual WHERE id = 6");

    QVERIFY(dir.isValid());
    writeConfig(QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    server
        = new SyncServer(this, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    // Port 0 lets the system pick a free port, so the real number can be read only after listen
    // has succeeded.
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    port = server->serverPort();
}

void tst_SyncServerAccess::cleanupTestCase()
{
    // The server goes before the database, because PostgreSQL refuses to drop a database that
    // still has sessions. Both steps cope with an initTestCase that stopped early: deleting a null
    // pointer does nothing, and an empty name means no database was ever asked for.
    delete server;
    if (!dbName.isEmpty())
        TestDatabase::drop(dbName);
}

// The whole file, with a modification time later than the previous one's, so that the
// configuration is read again.
void tst_SyncServerAccess::writeConfig(const QString &extraXml, int dbPort)
{
    static QDateTime last = QDateTime::currentDateTime();
    configPath = dir.filePath(QStringLiteral("config.xml"));
    QFile file(configPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // extraXml lands beside the db set, inside the config set. It is passed in the last arg call
    // together with the name and user, which replaces its markers in one pass, so a percent sign
    // followed by a digit in the extra XML is not taken for a marker.
    file.write(QStringLiteral("<AppData><DataSet name=\"config\"><DataSet name=\"db\">"
                              "<DataParam name=\"host\" value=\"%1\"/>"
                              "<DataParam name=\"port\" value=\"%2\"/>"
                              "<DataParam name=\"name\" value=\"%3\"/>"
                              "<DataParam name=\"user\" value=\"%4\"/></DataSet>%5"
                              "</DataSet></AppData>\n")
                   .arg(TestDatabase::host())
                   .arg(dbPort)
                   .arg(dbName, TestDatabase::user(), extraXml)
                   .toUtf8());
    // The text has to reach the file before its time is set. A buffered write left for the closing
    // of the file would put the modification time back to the present.
    file.flush();
    // Each write is stamped at least one second after the one before, even on a file system with
    // coarse times. Two writes at 10:00:00.2 get 10:00:01.2 and 10:00:02.2, so after several quick
    // writes the stamp runs ahead of the clock.
    last = qMax(last.addSecs(1), QDateTime::currentDateTime());
    QVERIFY(file.setFileTime(last, QFileDevice::FileModificationTime));
}

void tst_SyncServerAccess::exec(const QString &sql)
{
    {
        // The block ends the life of the handle before removeDatabase is called. Qt warns when a
        // connection is removed while a QSqlDatabase object still refers to it.
        QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
        QString error;
        QVERIFY2(TestDatabase::exec(db, sql, &error), qPrintable(error));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
}

// Returns -1 when the query itself fails, so a broken check cannot pass for "no triggers".
// to_regclass gives NULL for a name it does not find, which counts as 0. The query object sits in
// a block of its own so that it is gone before the connection closes.
int tst_SyncServerAccess::triggersOn(const QString &table)
{
    int count = -1;
    {
        QSqlDatabase db = TestDatabase::open(QStringLiteral("triggers"), dbName);
        {
            QSqlQuery query(db);
            query.prepare("SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass(?)");
            query.addBindValue(table);
            if (query.exec() && query.next())
                count = query.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("triggers"));
    return count;
}

void tst_SyncServerAccess::combineFilters_data()
{
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("combined"); // null: refused

    // The literal "" becomes an empty but non-null string, which means accepted with no filter at
    // all. Only QString() stands for a refusal.
    QTest::newRow("neither") << ""
                             << ""
                             << "";
    QTest::newRow("served only") << "branch = 1"
                                 << " "
                                 << "branch = 1";
    QTest::newRow("peer only") << ""
                               << "id < 3"
                               << "id < 3";
    // The parentheses keep the peer's OR inside the served filter. Without them "branch = 1 AND id
    // < 3 OR id > 5" would also match id 6, whose branch is 0.
    QTest::newRow("both") << "branch = 1"
                          << "id < 3 OR id > 5"
                          << "(branch = 1) AND (id < 3 OR id > 5)";
    // Pasted between the parentheses, this would read "(branch = 1) AND (id < 3) OR (1 = 1)":
    // balanced, valid and true for every row. Checking only the joined text would not catch it.
    QTest::newRow("peer closing the parenthesis") << "branch = 1"
                                                  << "id < 3) OR (1 = 1" << QString();
    QTest::newRow("peer opening a string") << "branch = 1"
                                           << "name = 'x" << QString();
    QTest::newRow("served filter broken") << "branch = = 1"
                                          << "id < 3" << QString();
}

void tst_SyncServerAccess::combineFilters()
{
    QFETCH(QString, served);
    QFETCH(QString, peer);
    QFETCH(QString, combined);

    QString result;
    QString error;
    QCOMPARE(SyncServerTables::combineFilters(served, peer, result, error), !combined.isNull());
    if (!combined.isNull())
        QCOMPARE(result, combined);
    else
        QVERIFY(!error.isEmpty());
}

void tst_SyncServerAccess::servedList_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("refusedTable"); // empty: served
    QTest::addColumn<QVariant>("ids"); // null: the answer of a failed export

    const QVariant failed;
    const QList<QVariant> odd {1, 3, 5};
    for (const QString &path :
        {QStringLiteral("/GetTableData"), QStringLiteral("/GetDeletedData")}) {
        // The same targets run against both paths. Nothing was ever deleted from items, so a
        // served request for its deleted keys expects an empty list, which is not the null of a
        // failed export.
        const bool rows = path == QLatin1String("/GetTableData");
        auto row = [&path](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(path + QLatin1Char(' ') + QLatin1String(name)));
        };
        row("unlisted table") << path + "?table=secrets"
                              << "secrets" << failed;
        row("unlisted ttable") << path + "?table=items&ttable=secrets"
                               << "secrets" << failed;
        row("namesake in another schema") << path + "?table=hr.items"
                                          << "hr.items" << failed;
        row("namesake as ttable") << path + "?table=items&ttable=hr.items"
                                  << "hr.items" << failed;
        row("listed table, served filter")
            << path + "?table=items"
            << "" << (rows ? QVariant(odd) : QVariant(QList<QVariant>()));
        // Names are matched to the list without regard to case, and the served filter must still
        // apply: the ids stay 1, 3 and 5.
        row("listed table in other case")
            << path + "?table=ITEMS&ttable=Items"
            << "" << (rows ? QVariant(odd) : QVariant(QList<QVariant>()));
        if (rows) {
            // The filter decodes to "id < 5", which leaves 1 to 4, and the served "branch = 1"
            // reduces that to 1 and 3.
            row("peer filter ANDed") << path + "?table=items&filter=id%20%3C%205"
                                     << "" << QVariant(QList<QVariant> {1, 3});
            row("peer filter escaping the served one")
                << path + "?table=items&filter=id%20%3C%205)%20OR%20(1%20%3D%201"
                << "" << failed;
        }
    }
}

void tst_SyncServerAccess::servedList()
{
    QFETCH(QString, target);
    QFETCH(QString, refusedTable);
    QFETCH(QVariant, ids);

    writeConfig(TestDatabase::servedXml({QStringLiteral("items|branch = 1")}));
    takeWarnings();
    bool closed = false;
    const QByteArray answer = SyncServerPeer::exchange(port, get(target), &closed);
    QVERIFY(closed);
    QCOMPARE(answerIds(answer), ids);
    if (!refusedTable.isEmpty()) {
        const QStringList refused = takeWarnings().filter(QStringLiteral("Table not served"));
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused.first().contains(QLatin1String("\"127.0.0.1\""))
                && refused.first().contains('"' + refusedTable + '"'),
            qPrintable(refused.first()));
    }
    // Refused tables must be left as they were in the database. The tables are shared by all rows,
    // so a trigger created by an earlier row would show here as well.
    QCOMPARE(triggersOn(QStringLiteral("secrets")), 0);
    QCOMPARE(triggersOn(QStringLiteral("hr.items")), 0);
}

void tst_SyncServerAccess::withoutServedList_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QVariant>("ids");

    const QVariant failed;
    QTest::newRow("table with both triggers")
        << "/GetTableData?table=manual&filter=id%20%3C%203" << QVariant(QList<QVariant> {1, 2});
    QTest::newRow("its deleted keys")
        << "/GetDeletedData?table=manual" << QVariant(QList<QVariant> {6});
    QTest::newRow("table without triggers") << "/GetTableData?table=plain" << failed;
    QTest::newRow("deleted keys of one without") << "/GetDeletedData?table=secrets" << failed;
    // The triggers on the ttable do not make up for those missing on the table itself.
    QTest::newRow("through a ttable with triggers")
        << "/GetTableData?table=secrets&ttable=manual" << failed;
    QTest::newRow("not a table name") << "/GetTableData?table=a%20b" << failed;
}

// Only what an operator has set up is served, and no trigger is created.
void tst_SyncServerAccess::withoutServedList()
{
    QFETCH(QString, target);
    QFETCH(QVariant, ids);

    writeConfig(QString());
    const QByteArray answer = SyncServerPeer::exchange(port, get(target));
    QCOMPARE(answerIds(answer), ids);
    QCOMPARE(triggersOn(QStringLiteral("plain")), 0);
    QCOMPARE(triggersOn(QStringLiteral("secrets")), 0);
}

void tst_SyncServerAccess::signedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("reason"); // empty: answered

    const QString target = QStringLiteral("/GetTableData?table=items&filter=id%20%3C%204");
    QTest::newRow("correct") << get(target, signatureHeaders(target, "b-secret")) << QString();
    QTest::newRow("unsigned") << get(target) << "request not signed";
    QTest::newRow("wrong secret") << get(target, signatureHeaders(target, "guess"))
                                  << "signature does not match";
    // The added digit turns "id < 4" into "id < 40" while the signature still covers the shorter
    // query, so a peer cannot widen a request after signing it.
    QTest::newRow("signed for another query")
        << get(target + "0", signatureHeaders(target, "b-secret")) << "signature does not match";
    QTest::newRow("unsigned, unknown path") << get("/index.html") << "request not signed";
    QTest::newRow("unsigned POST")
        << QByteArray("POST /GetTableData?table=items HTTP/1.0\r\n\r\n") << "request not signed";
    const QString unserved = QStringLiteral("/GetTableData?table=secrets");
    QTest::newRow("signed, table not served")
        << get(unserved, signatureHeaders(unserved, "b-secret")) << "table not served";
}

// With peers configured, a request that does not verify gets nothing back, not even an error,
// unless it comes from a peer that signs: that one is told why, in a status line and one header
// line.
void tst_SyncServerAccess::signedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, reason);

    writeConfig(TestDatabase::servedXml({QStringLiteral("items")})
        + "<DataSet name=\"peers\"><DataSet name=\"siteB\">"
          "<DataParam name=\"secret\" value=\"b-secret\"/></DataSet></DataSet>");
    takeWarnings();
    bool closed = false;
    const QByteArray answer = SyncServerPeer::exchange(port, request, &closed);
    QVERIFY(closed);
    if (reason.isEmpty()) {
        QCOMPARE(answerIds(answer), QVariant(QList<QVariant> {1, 2, 3}));
        return;
    }
    // The header alone decides which refusal is expected. A wrong secret still gets the 403 with
    // its reason, while a request without the header gets an empty answer and a closed connection.
    const bool signedRequest = request.contains("X-Sync-Peer:");
    QCOMPARE(answer,
        signedRequest
            ? "HTTP/1.0 403 Forbidden\r\nX-Sync-Refused: " + reason.toLatin1() + "\r\n\r\n"
            : QByteArray());
    // An unserved table is logged with a text of its own, while the other refusals share "Request
    // refused". The comparison below ignores case because that text starts with a capital and the
    // reason sent to the peer does not.
    const QStringList refused = takeWarnings().filter(reason == QLatin1String("table not served")
            ? QStringLiteral("Table not served")
            : QStringLiteral("Request refused"));
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.first().contains(reason, Qt::CaseInsensitive)
            && refused.first().contains("127.0.0.1") && !refused.first().contains("b-secret"),
        qPrintable(refused.first()));
}

void tst_SyncServerAccess::replayedSignatures_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QString>("firstReason"); // empty: answered
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QString>("secondReason");

    // Each row asks for a target of its own: the server remembers every signature it admitted.
    const auto target = [](int row) {
        return QStringLiteral("/GetTableData?table=items&filter=id%20%3C%20")
            + QString::number(row);
    };
    // Built once and sent twice, so time stamp and signature are the same bytes both times. Two
    // calls of signatureHeaders could fall in different milliseconds and give two valid requests.
    const QByteArray once = get(target(10), signatureHeaders(target(10), "b-secret"));
    QTest::newRow("the same request again")
        << once << QString() << once << QStringLiteral("signature already used");
    const QByteArray headers = signatureHeaders(target(11), "b-secret");
    QByteArray reordered;
    // The headers end in a line feed, so split returns the three lines, each still with its
    // carriage return, and an empty piece. Prepending reverses them to signature, time, peer. The
    // empty piece leaves a single line feed at the front, which mid(1) removes below.
    for (const QByteArray &line : headers.split('\n')) {
        const int colon = line.indexOf(':');
        reordered.prepend(line.left(colon).toLower() + line.mid(colon) + '\n');
    }
    QTest::newRow("the same signature, header lines in another order and case")
        << get(target(11), headers) << QString() << get(target(11), reordered.mid(1))
        << QStringLiteral("signature already used");
    // The offset of 1 ms makes the two time stamps differ even when both calls read the same
    // millisecond.
    QTest::newRow("a retry signed anew")
        << get(target(12), signatureHeaders(target(12), "b-secret")) << QString()
        << get(target(12), signatureHeaders(target(12), "b-secret", 1)) << QString();
    // If failed signatures were remembered, the second answer would be "signature already used",
    // and anyone could fill the memory without knowing a secret.
    const QByteArray guessed = get(target(13), signatureHeaders(target(13), "guess"));
    QTest::newRow("a signature that does not verify is not remembered")
        << guessed << QStringLiteral("signature does not match") << guessed
        << QStringLiteral("signature does not match");
}

// A signed request captured and sent again within the accepted clock skew is refused with one
// warning; a puller's own retry, signed with a new time stamp, is answered.
void tst_SyncServerAccess::replayedSignatures()
{
    QFETCH(QByteArray, first);
    QFETCH(QString, firstReason);
    QFETCH(QByteArray, second);
    QFETCH(QString, secondReason);

    writeConfig(TestDatabase::servedXml({QStringLiteral("items")})
        + "<DataSet name=\"peers\"><DataSet name=\"siteB\">"
          "<DataParam name=\"secret\" value=\"b-secret\"/></DataSet></DataSet>");
    // Both requests go to the same running server, in this order, since the second outcome depends
    // on what the first left in its memory. Warnings are dropped at the start of each pass so that
    // each refusal is counted on its own.
    for (const auto &exchange : {qMakePair(first, firstReason), qMakePair(second, secondReason)}) {
        takeWarnings();
        bool closed = false;
        const QByteArray answer = SyncServerPeer::exchange(port, exchange.first, &closed);
        QVERIFY(closed);
        const QStringList refused = takeWarnings().filter(QStringLiteral("Request refused"));
        if (exchange.second.isEmpty()) {
            QVERIFY2(answerIds(answer).isValid(), answer.left(100).constData());
            QCOMPARE(refused, QStringList());
            continue;
        }
        // These requests are all signed: the peer is told why.
        QCOMPARE(answer,
            "HTTP/1.0 403 Forbidden\r\nX-Sync-Refused: " + exchange.second.toLatin1() + "\r\n\r\n");
        QCOMPARE(refused,
            QStringList {
                QStringLiteral("Request refused, peer \"127.0.0.1\" name \"siteB\" reason: \"%1\"")
                    .arg(exchange.second)});
    }
}

void tst_SyncServerAccess::replayMemory_data()
{
    using Outcome = SyncServerReplayGuard::Outcome;
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QList<ReplayStep>>("steps");

    const QByteArray a(64, 'a'), b(64, 'b'), c(64, 'c');
    QTest::newRow("repeated before it expires")
        << 10 << QList<ReplayStep> {{a, 100, 0, Outcome::New}, {a, 100, 99, Outcome::Seen}};
    // The time of expiry is exclusive: a signature that expires at 100 is still seen at 99 and is
    // new again at 100.
    QTest::newRow("repeated once expired")
        << 10 << QList<ReplayStep> {{a, 100, 0, Outcome::New}, {a, 400, 100, Outcome::New}};
    // With room for two, c is turned away at 50 because a lasts until 100 and b until 200.
    // Dropping an unexpired entry to make room would allow that signature to be used again, so a
    // and b must both still be known at 60.
    QTest::newRow("full: refused, nothing unexpired forgotten")
        << 2
        << QList<ReplayStep> {{a, 100, 0, Outcome::New}, {b, 200, 0, Outcome::New},
               {c, 300, 50, Outcome::Full}, {a, 100, 60, Outcome::Seen},
               {b, 200, 60, Outcome::Seen}};
    // b is stored first but a expires first. At 100 only a has expired, and c takes its place, so
    // room is made by expiry and not by order of arrival; b and c are both known at 150.
    QTest::newRow("full: room once the earliest has expired")
        << 2
        << QList<ReplayStep> {{b, 200, 0, Outcome::New}, {a, 100, 0, Outcome::New},
               {c, 300, 100, Outcome::New}, {b, 200, 150, Outcome::Seen},
               {c, 300, 150, Outcome::Seen}};
}

// The signatures are kept until they expire, and at most capacity of them.
void tst_SyncServerAccess::replayMemory()
{
    QFETCH(int, capacity);
    QFETCH(QList<ReplayStep>, steps);

    SyncServerReplayGuard seen(capacity);
    for (int i = 0; i < steps.size(); ++i) {
        const ReplayStep &step = steps.at(i);
        QVERIFY2(seen.remember(step.signature, step.expiresMs, step.nowMs) == step.outcome,
            qPrintable(QStringLiteral("step %1").arg(i)));
        QVERIFY(seen.size() <= capacity);
    }
}

void tst_SyncServerAccess::refusalsOpenNoDatabase_data()
{
    QTest::addColumn<QString>("extraXml");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("warning");

    const QString served = TestDatabase::servedXml({QStringLiteral("items")});
    QTest::newRow("unsigned, peers configured")
        << served
            + "<DataSet name=\"peers\"><DataSet name=\"siteB\"><DataParam name=\"secret\" "
              "value=\"b\"/></DataSet></DataSet>"
        << get("/GetTableData?table=items") << "Request refused";
    // An empty peers list is not the same as an absent one: without the element unsigned requests
    // are answered, with an empty one none are.
    QTest::newRow("empty peers list: no peer may pull")
        << served + "<DataSet name=\"peers\"/>" << get("/GetTableData?table=items")
        << "reason: \"no peer may pull (empty peers list)\"";
    QTest::newRow("unlisted table")
        << served << get("/GetTableData?table=secrets") << "Table not served";
    QTest::newRow("unlisted ttable")
        << served << get("/GetDeletedData?table=items&ttable=x") << "Table not served";
}

// The database settings point at a port where nothing listens: a refused request never tries.
void tst_SyncServerAccess::refusalsOpenNoDatabase()
{
    QFETCH(QString, extraXml);
    QFETCH(QByteArray, request);
    QFETCH(QString, warning);

    writeConfig(extraXml, 1);
    takeWarnings();
    SyncServerPeer::exchange(port, request);
    const QStringList logged = takeWarnings();
    QCOMPARE(logged.filter(warning).size(), 1);
    // Any attempt to connect would fail on this port, so the absence of a LastError line is taken
    // as proof that none was made. The answer itself is not looked at here.
    QCOMPARE(logged.filter(QStringLiteral("LastError")), QStringList());
}

void tst_SyncServerAccess::listenAddress_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");

    QTest::newRow("absent") << "" << true << QHostAddress(QHostAddress::Any).toString();
    QTest::newRow("empty") << "<DataParam name=\"listen\" value=\"\"/>" << true
                           << QHostAddress(QHostAddress::Any).toString();
    // The leading blank is deliberate input: it must be accepted and not appear in the address
    // read back.
    QTest::newRow("loopback") << "<DataParam name=\"listen\" value=\" 127.0.0.1\"/>" << true
                              << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << "<DataParam name=\"listen\" value=\"::1\"/>" << true
                          << QStringLiteral("::1");
    // Only literal addresses are accepted; a name is refused, not resolved, and the address is
    // then not compared.
    QTest::newRow("host name") << "<DataParam name=\"listen\" value=\"localhost\"/>" << false
                               << QString();
}

void tst_SyncServerAccess::listenAddress()
{
    QFETCH(QString, xml);
    QFETCH(bool, valid);
    QFETCH(QString, address);

    writeConfig(xml);
    QHostAddress read;
    QCOMPARE(SyncServerAccess::listenAddress(TestConfig::settings()->server, read), valid);
    if (valid)
        QCOMPARE(read.toString(), address);
}

void tst_SyncServerAccess::startLines_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("othersRead");
    QTest::addColumn<QStringList>("expected"); // start of each warning or info line, in order

    const QString served = TestDatabase::servedXml({QStringLiteral("items")});
    const QString peers = QStringLiteral("<DataSet name=\"peers\"><DataSet name=\"siteB\">"
                                         "<DataParam name=\"secret\" value=\"b-secret\"/>"
                                         "</DataSet></DataSet>");
    const QString noList = QStringLiteral("No \"served\" list");
    const QString noPeers = QStringLiteral("No \"peers\"");
    const QString readable = QStringLiteral("The configuration file holds secrets");
    // The file is readable by others here but holds no secret, so no line about that is expected.
    // That line needs both conditions, as the rows below show one at a time.
    QTest::newRow("bare") << "" << true << QStringList {noList, noPeers};
    QTest::newRow("served list and peers, file private")
        << served + peers << false << QStringList {};
    QTest::newRow("peer secret, file readable") << served + peers << true << QStringList {readable};
    QTest::newRow("client secret, file readable") << served
            + "<DataSet name=\"servers\"><DataSet "
              "name=\"a\"><DataParam name=\"secret\" value=\"x\"/></DataSet></DataSet>"
                                                  << true << QStringList {noPeers, readable};
    QTest::newRow("no secrets, file readable") << served << true << QStringList {noPeers};
    QTest::newRow("empty peers list: refuses every request")
        << served + "<DataSet name=\"peers\"/>" << false
        << QStringList {QStringLiteral("The \"peers\" list is empty: no peer may pull")};
    QTest::newRow("empty served list: serves nothing, still a list")
        << "<DataSet name=\"served\"/>" + peers << false << QStringList {};
    QTest::newRow("half a TLS set-up")
        << served + peers + "<DataParam name=\"tls_cert\" value=\"/nonexistent.pem\"/>" << false
        << QStringList {QStringLiteral("Only one of \"tls_cert\" and \"tls_key\"")};
}

void tst_SyncServerAccess::startLines()
{
    QFETCH(QString, xml);
    QFETCH(bool, othersRead);
    QFETCH(QStringList, expected);

    writeConfig(xml);
    // Truncating a file keeps its mode, so each row sets the permissions outright and does not
    // inherit those of the row before. The owner keeps write access because the next writeConfig
    // opens the same file again.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (othersRead)
        permissions |= QFile::ReadGroup | QFile::ReadOther;
    QVERIFY(QFile::setPermissions(configPath, permissions));
    {
        // The lock is held only for the clearing. logSettings logs through captureMessage, which
        // takes the same mutex, so holding it across that call would hang the test.
        const std::lock_guard<std::mutex> locker(logMutex);
        warnings.clear();
        infos.clear();
    }
    SyncServerAccess::logSettings(*TestConfig::settings());
    const std::lock_guard<std::mutex> locker(logMutex);
    // The lists are joined with the info lines first, so the order between the two kinds is lost.
    // The checks go by the number of lines and by each expected text being found, which also
    // catches an extra line.
    const QStringList lines = infos + warnings;
    QCOMPARE(lines.size(), expected.size());
    for (const QString &start : expected)
        QVERIFY2(!lines.filter(start).isEmpty(), qPrintable(lines.join('\n')));
    QVERIFY(!lines.join(' ').contains("b-secret"));
}

QTEST_GUILESS_MAIN(tst_SyncServerAccess)
#include "tst_syncserveraccess.moc"
