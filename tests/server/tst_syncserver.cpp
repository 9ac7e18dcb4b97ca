/*
 * Runs a SyncServer inside the test process against a database made for the run, sends it raw HTTP
 * over loopback and compares the exact bytes that come back. The set-up creates the tables, writes
 * the configuration, captures log messages and starts one server that most tests share; tests that
 * need other limits or a stop start their own. Besides the answers, tests watch the server's
 * counters, thread count, database connection names and the messages logged since a mark. The
 * server accepts connections on the test's own thread, so waits there must keep the event loop
 * running, and blocking clients need threads of their own.
 */
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/appconfig.h"
#include "hostilerequests.h"
#include "server/answers.h"
#include "server/connection.h"
#include "server/server.h"
#include "syncserverpeer.h"
#include "testconfig.h"
#include "testdatabase.h"

using namespace SyncServer_NS;

namespace {

// A literal with NUL bytes in it, to its end.
template<int N>
QByteArray withNul(const char (&text)[N])
{
    // N includes the literal's closing NUL, which is left off. Building the array from the pointer
    // alone would stop at the first NUL inside.
    return QByteArray(text, N - 1);
}

struct LoggedMessage
{
    QtMsgType type;
    // Taken from the message context, which Qt fills in only where message log contexts are
    // compiled in; handlerWarnings() depends on it.
    QString function;
    QString text;
};

// Messages arrive from the server's threads as well as the test's, so each access to
// loggedMessages holds this lock.
std::mutex logMutex;
// Only ever appended to, so an index taken with loggedCount() stays a valid mark for everything
// logged later.
QList<LoggedMessage> loggedMessages;
// Set once in initTestCase(), before any server thread exists, and called without a null check.
QtMessageHandler previousHandler = nullptr;

// Stores a message and then passes it on, so it still reaches the normal test output. The lock is
// released first, so other threads are not held up while the previous handler writes.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        const std::lock_guard<std::mutex> locker(logMutex);
        loggedMessages.append({type, QString::fromUtf8(context.function), text});
    }
    previousHandler(type, context, text);
}

// Warnings of the request handling (connections and workers) logged since message number from.
QStringList handlerWarnings(int from)
{
    const std::lock_guard<std::mutex> locker(logMutex);
    QStringList texts;
    for (int i = from; i < loggedMessages.size(); ++i) {
        const QString &function = loggedMessages.at(i).function;
        if (loggedMessages.at(i).type == QtWarningMsg
            && (function.contains(QLatin1String("SyncServerConnection::"))
                || function.contains(QLatin1String("SyncServerWorker::"))))
            texts << loggedMessages.at(i).text;
    }
    return texts;
}

// Messages since number from that contain text, whatever their source.
int loggedContaining(int from, const QString &text)
{
    const std::lock_guard<std::mutex> locker(logMutex);
    int count = 0;
    for (int i = from; i < loggedMessages.size(); ++i)
        count += loggedMessages.at(i).text.contains(text) ? 1 : 0;
    return count;
}

// The mark for handlerWarnings() and loggedContaining(): with 40 messages stored it returns 40,
// the index the next one will get. Take it before the action whose messages are to be counted.
int loggedCount()
{
    const std::lock_guard<std::mutex> locker(logMutex);
    return loggedMessages.size();
}

QByteArray bytes(const QString &text)
{
    return text.toUtf8();
}

// The target must be percent-encoded already. arg() replaces markers in the pattern only, so a %20
// inside the target goes out unchanged.
QByteArray get(const QString &target)
{
    return bytes(QStringLiteral("GET %1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n")
                     .arg(target));
}

// One request on a blocking socket, for threads of their own without an event loop.
QByteArray blockingExchange(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::write(fd, request.constData(), size_t(request.size())) == request.size()) {
        char buffer[65536];
        // read() returns 0 once the server closes, which is what ends an answer. There is no time
        // limit here, and a failed connect or a short write gives an empty answer.
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, int(got));
    }
    ::close(fd);
    return answer;
}

// Linux lists one directory per thread of the process here, so this counts the server's threads
// together with the test's own.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// Qt keeps connection names for the whole process, so the workers' connections show up here
// although other threads opened them.
QStringList serverConnectionNames()
{
    return QSqlDatabase::connectionNames().filter(
        QRegularExpression(QStringLiteral("^server_sync_")));
}

// The server under test has few workers, so that requests wait for them, and room for more
// connections than the default.
const int Workers = 4;
// manyConcurrentConnections() holds 120 connections at once; a cap below that would close some of
// them.
const int MaxConnections = 200;

// Local time, as the fixture's timestamps carry no zone. localMsecs(0, 10, 0) is 600 seconds after
// midnight and so equals the modified time of item 600.
qint64 localMsecs(int hour, int minute, int second)
{
    return QDateTime(QDate(2020, 1, 1), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

} // namespace

// The sync server in this process, on loopback, spoken to in raw HTTP.
class tst_SyncServer : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this first, cleanupTestCase() last and the others in the order declared. They
    // share one server, so its growing counters are compared with values read beforehand, and a
    // test that changes a setting has to put it back.
    void initTestCase();
    void cleanupTestCase();

    void protocolAnswers_data();
    void protocolAnswers();
    void splitRequests_data();
    void splitRequests();
    void headTimeout_data();
    void headTimeout();
    void headSizeLimit_data();
    void headSizeLimit();
    void pipelinedRequests_data();
    void pipelinedRequests();

    void dataAnswers_data();
    void dataAnswers();
    void pagesThroughTable();
    void pagesReadAhead();
    void concurrentWalksReadAhead();
    void deletedKeys();
    void failedExport_data();
    void failedExport();
    void hostileRequests_data();
    void hostileRequests();
    void peerClosingAtOnceReleasesConnection();
    void manyConcurrentConnections();
    void lostDatabaseConnectionIsReplaced();
    void connectionCap();
    void lockWaits_data();
    void lockWaits();
    void tableChangedUnderServer();
    void unreachableDatabase();
    void peerClosesDuringLargeBody();
    void peerNotReadingIsCutOff();
    void curlReadsDataAnswer();
    void stoppingServerEndsConnections();

private:
    // The body of a data answer after checking its head; compressed bodies are uncompressed.
    static bool dataBody(const QByteArray &answer, bool compressed, QByteArray *body);
    static QJsonArray dataArray(const QByteArray &answer, bool compressed);

    QTemporaryDir configDir;
    QString dbName;
    // Deleted by hand in cleanupTestCase() although it has a parent: its workers' sessions have to
    // end before the database is dropped, as PostgreSQL does not plainly drop a database in use.
    SyncServer *server = nullptr;
    quint16 port = 0;
};

void tst_SyncServer::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QString error;
    if (!TestDatabase::available(&error))
        QFAIL(qPrintable(error));
    dbName = TestDatabase::uniqueName(QStringLiteral("tst_syncserver"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    {
        // In a block of its own, because every handle to the connection must be gone before
        // removeDatabase().
        QSqlDatabase db = TestDatabase::open(QStringLiteral("fixture"), dbName);
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        // Item g has branch g % 3 and a modified time g seconds after midnight, so order by time
        // is order by id, and 1200 rows make pages of 500, 500 and 200. Each payload in big is 32
        // * 1250 = 40000 characters, about 20 MB over its 500 rows, too much for socket buffers to
        // swallow.
        const QString fixture = QStringLiteral(
            "CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, branch integer NOT "
            "NULL, modified timestamp);"
            "INSERT INTO items SELECT g, 'item ' || g, g % 3, "
            "timestamp '2020-01-01 00:00:00' + g * interval '1 second' "
            "FROM generate_series(1, 1200) g;"
            "CREATE TABLE gone (id integer PRIMARY KEY, modified timestamp DEFAULT "
            "localtimestamp);"
            "INSERT INTO gone SELECT generate_series(1, 10);"
            "CREATE TABLE big (id integer PRIMARY KEY, payload text, modified timestamp DEFAULT "
            "localtimestamp);"
            "INSERT INTO big SELECT g, repeat(md5(g::text), 1250) FROM generate_series(1, 500) g;");
        QVERIFY2(TestDatabase::exec(db, fixture, &error), qPrintable(error));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));

    QVERIFY(configDir.isValid());
    // The served tables include some that do not exist yet: lockWaits() and
    // tableChangedUnderServer() create theirs later. no_such_table is never created, so that
    // asking for it fails in the export.
    const QString config = TestDatabase::writeConfig(configDir.path(), dbName,
        QStringLiteral("  <DataSet name=\"server\">\n"
                       "   <DataParam name=\"workers\" value=\"%1\"/>\n"
                       "   <DataParam name=\"max_connections\" value=\"%2\"/>\n"
                       "  </DataSet>\n")
                .arg(Workers)
                .arg(MaxConnections)
            + TestDatabase::servedXml({QStringLiteral("items"), QStringLiteral("gone"),
                QStringLiteral("big"), QStringLiteral("no_such_table"), QStringLiteral("changing"),
                QStringLiteral("locked_1"), QStringLiteral("other_1"), QStringLiteral("locked_2"),
                QStringLiteral("other_2")}));
    QVERIFY(!config.isEmpty());
    TestConfig::config().setConfigPath(configDir.path());
    TestConfig::config().setConfigFileName(QFileInfo(config).fileName());
    // These limits decide which error lockWaits() sees: a blocked trigger creation ends by the
    // lock time-out, a blocked read by the longer statement time-out.
    QVERIFY(TestConfig::config().setParam(AppConfigUris_NS::DBLockTimeout, 2));
    QVERIFY(TestConfig::config().setParam(AppConfigUris_NS::ServerStatementTimeout, 5));
    // Beyond the statement time-out, which is then what ends a wait for a lock here.
    QVERIFY(TestConfig::config().setParam(AppConfigUris_NS::ServerLockWait, 30));

    server
        = new SyncServer(this, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    // Shows that the written configuration reached the server; later tests count on these numbers.
    QCOMPARE(server->workers(), Workers);
    QCOMPARE(server->maxConnections(), MaxConnections);
    // Port 0 lets the system choose a free port, so it can only be read after listening.
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    port = server->serverPort();
}

void tst_SyncServer::cleanupTestCase()
{
    // Must also work when the set-up stopped early: deleting a null server does nothing, and an
    // empty dbName means there is nothing to drop.
    delete server;
    server = nullptr;
    if (!dbName.isEmpty())
        TestDatabase::drop(dbName);
}

bool tst_SyncServer::dataBody(const QByteArray &answer, bool compressed, QByteArray *body)
{
    // The answer has to begin with exactly the expected head, so a compressed answer where a plain
    // one is due fails as well. On failure *body is left untouched.
    const QByteArray head = bytes(compressed ? HTTP_HEADER_JSON_GZ : HTTP_HEADER_JSON);
    if (!answer.startsWith(head))
        return false;
    *body = answer.mid(head.size());
    if (compressed)
        *body = qUncompress(*body);
    return true;
}

// A wrong head, unreadable JSON and an empty page all give an empty array, so callers check the
// size or the rows, not just that the call returned.
QJsonArray tst_SyncServer::dataArray(const QByteArray &answer, bool compressed)
{
    QByteArray body;
    if (!dataBody(answer, compressed, &body))
        return QJsonArray();
    return QJsonDocument::fromJson(body).array();
}

void tst_SyncServer::protocolAnswers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray notFound = bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND);
    const QByteArray notAllowed = bytes(HTML_NOT_ALLOWED_METHOD_ERROR);
    const QByteArray missingTable = bytes(HTTP_HEADER) + "Missing table parameter";

    QTest::newRow("path in other case") << get("/gettabledata?table=items") << notFound;
    QTest::newRow("trailing slash") << get("/GetTableData/?table=items") << notFound;
    QTest::newRow("root") << get("/") << notFound;
    // An encoded question mark is part of the path and starts no query, so the path matches
    // nothing.
    QTest::newRow("encoded query mark") << get("/GetTableData%3Ftable=items") << notFound;
    QTest::newRow("absolute target, other path")
        << get("http://127.0.0.1/GetTables?table=items") << notFound;
    QTest::newRow("HTTP/1.0, no headers")
        << QByteArray("GET /index.html HTTP/1.0\r\n\r\n") << notFound;

    // replace() is case-sensitive and changes only the method; the "Get" in the path stays as it
    // is.
    QTest::newRow("lower-case method")
        << get("/GetTableData?table=items").replace("GET", "get") << notAllowed;
    QTest::newRow("PUT") << QByteArray("PUT /GetTableData?table=items HTTP/1.0\r\n\r\n")
                         << notAllowed;
    // The same path by GET is not found, so this answer shows that the method is judged before the
    // path.
    QTest::newRow("HEAD") << QByteArray("HEAD / HTTP/1.0\r\n\r\n") << notAllowed;

    QTest::newRow("no query") << get("/GetTableData") << missingTable;
    // An empty table value counts as a missing one.
    QTest::newRow("empty table") << get("/GetTableData?table=&compress=true") << missingTable;
    // ttable does not stand in for table.
    QTest::newRow("deleted data without table")
        << get("/GetDeletedData?ttable=items") << missingTable;
    QTest::newRow("absolute target without table")
        << get("http://example.org:8080/GetDeletedData") << missingTable;
    // The line ends at the NUL, so the query behind it is lost and so is the table.
    QTest::newRow("NUL cuts the request line")
        << withNul("GET /GetTableData\0?table=items HTTP/1.0\r\n\r\n") << missingTable;

    // From here on the connection is closed without a byte in answer: for POST, unlike PUT above,
    // and for request lines that are empty or name no target.
    QTest::newRow("POST") << QByteArray(
        "POST /GetTableData?table=items HTTP/1.0\r\nContent-Length: "
        "5\r\n\r\nhello\r\n")
                          << QByteArray();
    QTest::newRow("blank line first")
        << QByteArray("\r\nGET /GetTableData HTTP/1.0\r\n\r\n") << QByteArray();
    QTest::newRow("method only") << QByteArray("GET\r\n\r\n") << QByteArray();
    QTest::newRow("spaces only") << QByteArray("     \r\n\r\n") << QByteArray();
}

// Every answer is complete when the server closes the connection.
void tst_SyncServer::protocolAnswers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    bool closed = false;
    QCOMPARE(SyncServerPeer::exchange(port, request, &closed), answer);
    QVERIFY(closed);
}

void tst_SyncServer::splitRequests_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray notFound = bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND);
    QTest::newRow("request line, headers, blank line")
        << QList<QByteArray> {"GET /nothing HTTP/1.1\r\n", "Host: a\r\nAccept: */*\r\n", "\r\n"}
        << notFound;
    // The blank line that ends the head is itself spread over three pieces, so its end cannot be
    // found by looking at one piece alone.
    QTest::newRow("inside the line ends")
        << QList<QByteArray> {"GET /nothing HTTP/1.0\r", "\n\r", "\n"} << notFound;
    QTest::newRow("inside the target") << QList<QByteArray> {"GET /GetTab", "leData?tab",
        "le= HTTP/1.0\r\n\r\n"} << bytes(HTTP_HEADER) + "Missing table parameter";

    QList<QByteArray> single;
    // Iterating over the QByteArray leaves out the literal's closing NUL. The head makes 28 pieces
    // of one byte, about half a second at 20 ms each.
    for (char c : QByteArray("GET /x HTTP/1.0\r\nHost: a\r\n\r\n"))
        single << QByteArray(1, c);
    QTest::newRow("byte by byte") << single << notFound;
}

// However TCP splits the head, it is answered once its blank line arrives, not before.
void tst_SyncServer::splitRequests()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, answer);

    SyncServerPeer peer(port);
    QVERIFY(peer.waitForConnected());
    for (const QByteArray &piece : qAsConst(pieces)) {
        // Checked before each piece goes out, after the wait for the one before, so an answer to
        // an unfinished head is caught at the piece that drew it.
        QVERIFY2(peer.received().isEmpty() && !peer.isClosed(), peer.received().constData());
        peer.send(piece);
        // Flushing and then waiting keeps the pieces apart on the wire. The wait also runs the
        // event loop that the server accepts on.
        peer.socket()->flush();
        QTest::qWait(20);
    }
    QVERIFY(peer.waitForClosed());
    QCOMPARE(peer.received(), answer);
}

void tst_SyncServer::headTimeout_data()
{
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("request line only") << QByteArray("GET /GetTableData?table=items HTTP/1.0\r\n");
    // Only CRLF CRLF ends a head for the connection. Two bare line feeds do not, so this request
    // waits until the time runs out.
    QTest::newRow("line feeds only") << QByteArray("GET /nothing HTTP/1.0\nHost: a\n\n");
    QTest::newRow("no line end") << QByteArray("GET /GetTableData?table=items");
}

// A head that does not end in time is closed without an answer.
void tst_SyncServer::headTimeout()
{
    QFETCH(QByteArray, sent);

    QCOMPARE(SyncServerConnection::defaultHeadTimeoutMs, 30000);
    QCOMPARE(SyncServerConnection::headTimeout(), SyncServerConnection::defaultHeadTimeoutMs);
    // The setting is shared by all connections, so it is made before connecting, and the guard
    // restores it even when a check below returns early.
    SyncServerConnection::setHeadTimeout(300);
    const auto restore = qScopeGuard(
        [] { SyncServerConnection::setHeadTimeout(SyncServerConnection::defaultHeadTimeoutMs); });
    SyncServerPeer peer(port);
    QVERIFY(peer.waitForConnected());
    QElapsedTimer timer;
    timer.start();
    peer.send(sent);
    QVERIFY(peer.waitForClosed(10000));
    // 250 rather than 300, since the timer starts after the connection is made and Qt timers may
    // fire slightly early.
    QVERIFY2(timer.elapsed() >= 250, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(peer.received(), QByteArray());
}

void tst_SyncServer::headSizeLimit_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("answered");

    const QByteArray start("GET /nothing HTTP/1.0\r\nX-Filler: ");
    const QByteArray end("\r\n\r\n");
    const int limit = SyncServerConnection::maxHeadSize;
    QCOMPARE(limit, 65536);
    // The limit counts the whole head with its blank line: start has 33 bytes and end 4, so 65499
    // filler bytes give exactly 65536. The next row is one byte longer and gets no answer.
    QTest::newRow("exactly the limit")
        << start + QByteArray(limit - start.size() - end.size(), 'f') + end << true;
    QTest::newRow("one byte more")
        << start + QByteArray(limit + 1 - start.size() - end.size(), 'f') + end << false;
    QByteArray lines;
    // Many short lines add up to more than the limit, so this shows that it holds for the whole
    // head, not for a single line.
    while (lines.size() <= limit)
        lines += "X-Header: value\r\n";
    QTest::newRow("header lines beyond the limit") << start + lines + end << false;
    QTest::newRow("one MiB without a line end") << QByteArray(1 << 20, 'A') << false;
}

void tst_SyncServer::headSizeLimit()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, answered);

    bool closed = false;
    const QByteArray answer = SyncServerPeer::exchange(port, request, &closed);
    QVERIFY(closed);
    QCOMPARE(answer, answered ? bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND) : QByteArray());
}

void tst_SyncServer::pipelinedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("two not found")
        << get("/first") + get("/second") << bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND);
    QTest::newRow("missing table, then not found")
        << get("/GetTableData") + get("/second") << bytes(HTTP_HEADER) + "Missing table parameter";
    // The row that offset 1199 leaves: 1200 seconds are 20 minutes, and 1200 % 3 is 0. QJsonObject
    // sorts its keys, so the order of insertion does not affect the expected bytes.
    QJsonObject last;
    last.insert(QStringLiteral("id"), 1200);
    last.insert(QStringLiteral("name"), QStringLiteral("item 1200"));
    last.insert(QStringLiteral("branch"), 0);
    last.insert(QStringLiteral("modified"), QStringLiteral("2020-01-01 00:20:00.000"));
    QTest::newRow("two data requests")
        << get("/GetTableData?table=items&offset=1199") + get("/GetTableData?table=items")
        << bytes(HTTP_HEADER_JSON)
            + QJsonDocument(QJsonArray {last}).toJson(QJsonDocument::Indented);
    QTest::newRow("method, then a second blank line")
        << QByteArray("PUT /x HTTP/1.0\r\n\r\n\r\n") << bytes(HTML_NOT_ALLOWED_METHOD_ERROR);
}

// One request per connection: what follows the first head is never answered.
void tst_SyncServer::pipelinedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    bool closed = false;
    QCOMPARE(SyncServerPeer::exchange(port, request, &closed), answer);
    QVERIFY(closed);
}

void tst_SyncServer::dataAnswers_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QList<int>>("ids"); // first and last id, count

    QTest::newRow("compressed") << "/GetTableData?table=items&compress=true" << true
                                << QList<int> {1, 500, 500};
    QTest::newRow("uncompressed") << "/GetTableData?table=items" << false
                                  << QList<int> {1, 500, 500};
    // Neither True nor 1 turns compression on; the rows that get it send exactly true.
    QTest::newRow("compress True")
        << "/GetTableData?table=items&compress=True" << false << QList<int> {1, 500, 500};
    QTest::newRow("compress 1") << "/GetTableData?table=items&compress=1" << false
                                << QList<int> {1, 500, 500};
    // The since-time is inclusive: item 600 was modified at 00:10:00 sharp, and a page of 500 from
    // there ends at 1099.
    QTest::newRow("since a time") << QStringLiteral(
        "/GetTableData?table=items&timestamp=%1&compress=true")
                                         .arg(localMsecs(0, 10, 0))
                                  << true << QList<int> {600, 1099, 500};
    // The offset counts within the rows since that time: 600 to 1200 are 601 rows, and skipping
    // 500 leaves 1100 to 1200, which is 101. The order of the parameters does not matter.
    QTest::newRow("since a time, last page")
        << QStringLiteral("/GetTableData?timestamp=%1&table=items&offset=500")
               .arg(localMsecs(0, 10, 0))
        << false << QList<int> {1100, 1200, 101};
    QTest::newRow("empty timestamp: from the epoch")
        << "/GetTableData?table=items&timestamp=&offset=1100" << false
        << QList<int> {1101, 1200, 100};
    QTest::newRow("timestamp not a number: from the epoch")
        << "/GetTableData?table=items&timestamp=abc&offset=1100" << false
        << QList<int> {1101, 1200, 100};
    // The filter reads "branch = 1 AND id < 11" and leaves ids 1, 4, 7 and 10.
    QTest::newRow("filter fully decoded")
        << "/GetTableData?table=items&filter=branch%20%3D%201%20AND%20id%20%3C%2011" << false
        << QList<int> {1, 10, 4};
    // A plus must stay a plus. No name equals 'item+1', so ids 1 and 2 both remain; read as a
    // blank it would exclude 'item 1' and leave only id 2.
    QTest::newRow("plus in the filter")
        << "/GetTableData?table=items&filter=name%20%3C%3E%20%27item+1%27%20AND%20id%20%3C%203"
           "&compress=true"
        << true << QList<int> {1, 2, 2};
    QTest::newRow("trigger table") << "/GetTableData?table=items&ttable=items&offset=1195" << false
                                   << QList<int> {1196, 1200, 5};
    // Past the end the answer is an empty JSON array, not the empty body of a failed export.
    QTest::newRow("offset beyond the end")
        << "/GetTableData?table=items&offset=5000&compress=true" << true << QList<int> {0, 0, 0};
    QTest::newRow("absolute target") << "http://example.org:1/GetTableData?table=items&offset=1190"
                                     << false << QList<int> {1191, 1200, 10};
    // %54 is T and %44 is D, so the path is compared after decoding.
    QTest::newRow("encoded path") << "/Get%54able%44ata?table=items&offset=1199" << false
                                  << QList<int> {1200, 1200, 1};
}

void tst_SyncServer::dataAnswers()
{
    QFETCH(QString, target);
    QFETCH(bool, compressed);
    QFETCH(QList<int>, ids);

    const int logged = loggedCount();
    bool closed = false;
    const QByteArray answer = SyncServerPeer::exchange(port, get(target), &closed);
    QVERIFY(closed);
    QByteArray body;
    QVERIFY2(dataBody(answer, compressed, &body), answer.left(200).constData());
    // No warning once the connection is gone.
    QTRY_COMPARE(server->counters().openConnections.load(), 0);
    QCOMPARE(handlerWarnings(logged), QStringList());
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    QVERIFY2(doc.isArray(), body.left(200).constData());
    // The export's document, indented.
    QCOMPARE(body, doc.toJson(QJsonDocument::Indented));
    const QJsonArray rows = doc.array();
    QCOMPARE(rows.size(), ids.at(2));
    // An empty page has no first row to look at.
    if (rows.isEmpty())
        return;
    QCOMPARE(rows.first().toObject().value(QLatin1String("id")).toInt(), ids.at(0));
    QCOMPARE(rows.last().toObject().value(QLatin1String("id")).toInt(), ids.at(1));
    const QJsonObject row = rows.first().toObject();
    const int id = ids.at(0);
    QCOMPARE(row.value(QLatin1String("name")).toString(), QStringLiteral("item %1").arg(id));
    QCOMPARE(row.value(QLatin1String("branch")).toInt(), id % 3);
    QCOMPARE(row.value(QLatin1String("modified")).toString(),
        QDateTime(QDate(2020, 1, 1), QTime(0, 0))
            .addSecs(id)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
}

// As the puller does: offset by 500 while full pages come back.
void tst_SyncServer::pagesThroughTable()
{
    QList<int> ids;
    QList<int> pageSizes;
    for (int offset = 0;; offset += 500) {
        const QJsonArray page = dataArray(SyncServerPeer::exchange(port,
                                              get(QStringLiteral("/GetTableData?table=items&"
                                                                 "compress=true&offset=%1")
                                                      .arg(offset))),
            true);
        pageSizes << page.size();
        for (const QJsonValue &row : page)
            ids << row.toObject().value(QLatin1String("id")).toInt();
        // A short page ends the walk. The bound on the offset stops the loop if full pages kept
        // coming, for instance because the offset was ignored.
        if (page.size() < 500 || offset > 5000)
            break;
    }
    QCOMPARE(pageSizes, (QList<int> {500, 500, 200}));
    QList<int> expected;
    for (int id = 1; id <= 1200; ++id)
        expected << id;
    QCOMPARE(ids, expected);
}

// A walk by continuation gets the later pages built ahead of it, byte for byte as they are when
// asked for; a walk by offset alone (a plain peer) gets none.
void tst_SyncServer::pagesReadAhead()
{
    // Builds the request for one page. after holds the id and modified time of the last row
    // received, as compact JSON that must be percent-encoded to fit in the query.
    auto target = [](int offset, const QJsonObject &after) {
        QString text
            = QStringLiteral("/GetTableData?table=items&compress=true&offset=%1").arg(offset);
        if (!after.isEmpty())
            text += QStringLiteral("&after=")
                + QString::fromLatin1(
                    QUrl::toPercentEncoding(QJsonDocument(after).toJson(QJsonDocument::Compact)));
        return text;
    };
    const quint64 builtBefore = server->counters().readAheadBuilt;
    for (int offset = 0; offset < 1200; offset += 500)
        QVERIFY(
            !dataArray(SyncServerPeer::exchange(port, get(target(offset, {}))), true).isEmpty());
    QCOMPARE(server->counters().readAheadBuilt, builtBefore);

    const quint64 usedBefore = server->counters().readAheadUsed;
    QList<int> ids;
    QJsonObject after;
    QList<QByteArray> answers;
    // The first request has no after yet and is no continuation. The second has one, and the third
    // page gets built ahead of its request. As that is the last page, the counters of pages built
    // and used rise by just one.
    for (int offset = 0; offset < 1200; offset += 500) {
        const QByteArray answer = SyncServerPeer::exchange(port, get(target(offset, after)));
        answers << answer;
        const QJsonArray page = dataArray(answer, true);
        QVERIFY(!page.isEmpty());
        for (const QJsonValue &row : page)
            ids << row.toObject().value(QLatin1String("id")).toInt();
        const QJsonObject last = page.last().toObject();
        after = QJsonObject {{"id", last.value("id")}, {"modified", last.value("modified")}};
    }
    QCOMPARE(ids.size(), 1200);
    QCOMPARE(ids.last(), 1200);
    // The third page came built ahead; asked for again, it is built anew, with the same bytes.
    QCOMPARE(server->counters().readAheadUsed, usedBefore + 1);
    QTRY_COMPARE(server->counters().readAheadBuilt, builtBefore + 1);
    const QJsonArray second = dataArray(answers.at(1), true);
    const QJsonObject secondLast = second.last().toObject();
    // Repeats the third request with the same continuation, taken from the last row of the second
    // page. The unchanged use counter shows that a page built ahead is handed out once only.
    const QByteArray again = SyncServerPeer::exchange(port,
        get(target(
            1000, {{"id", secondLast.value("id")}, {"modified", secondLast.value("modified")}})));
    QCOMPARE(server->counters().readAheadUsed, usedBefore + 1);
    QCOMPARE(again, answers.at(2));
}

// More pullers walking by continuation than there are workers: the pages built ahead and the
// requests that wait for them share the workers, and every walk gets every row once.
void tst_SyncServer::concurrentWalksReadAhead()
{
    // Twelve walks on four workers, so requests have to wait while pages are built ahead.
    const int walkers = 3 * Workers;
    // Sized before the threads start, and each thread writes only to its own element, so no lock
    // is needed.
    std::vector<QList<int>> ids(walkers);
    std::vector<std::thread> threads;
    std::atomic<int> done {0};
    for (int w = 0; w < walkers; ++w) {
        threads.emplace_back([this, w, &ids, &done] {
            // Counts the walk as done on the early return too; otherwise the wait below would run
            // to its full time-out.
            const auto finished = qScopeGuard([&done] { ++done; });
            QJsonObject after;
            for (int offset = 0; offset < 1200; offset += 500) {
                QString target = QStringLiteral("/GetTableData?table=items&offset=%1").arg(offset);
                if (!after.isEmpty())
                    target += QStringLiteral("&after=")
                        + QString::fromLatin1(QUrl::toPercentEncoding(
                            QJsonDocument(after).toJson(QJsonDocument::Compact)));
                const QJsonArray page = dataArray(blockingExchange(port, get(target)), false);
                // A failed or empty page ends this walk; the comparison of ids at the end then
                // shows what is missing.
                if (page.isEmpty())
                    return;
                for (const QJsonValue &row : page)
                    ids[w] << row.toObject().value(QLatin1String("id")).toInt();
                const QJsonObject last = page.last().toObject();
                after = {{"id", last.value("id")}, {"modified", last.value("modified")}};
            }
        });
    }
    // The server accepts on this thread.
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), walkers, 120000);
    // Joined only after every walk has finished. Joining sooner would stop this thread's event
    // loop, and with it the accepting that the walks need.
    for (std::thread &thread : threads)
        thread.join();
    QList<int> expected;
    for (int id = 1; id <= 1200; ++id)
        expected << id;
    for (int w = 0; w < walkers; ++w)
        QCOMPARE(ids[w], expected);
}

void tst_SyncServer::deletedKeys()
{
    // GIVEN the delete trigger, created by a first request
    const QByteArray first = SyncServerPeer::exchange(port, get("/GetDeletedData?table=gone"));
    QByteArray body;
    QVERIFY2(dataBody(first, false, &body), first.constData());
    QCOMPARE(QJsonDocument::fromJson(body).array().size(), 0);

    // WHEN two rows are deleted
    {
        QSqlDatabase db = TestDatabase::open(QStringLiteral("deleter"), dbName);
        QString error;
        QVERIFY2(
            TestDatabase::exec(db, QStringLiteral("DELETE FROM gone WHERE id IN (3, 5)"), &error),
            qPrintable(error));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("deleter"));

    // THEN their keys are served, the filter is ignored, and a later since-time hides them
    const QJsonArray records = dataArray(SyncServerPeer::exchange(port,
                                             get("/GetDeletedData?table=gone&filter=no%20sql%20"
                                                 "at%20all&compress=true")),
        true);
    QCOMPARE(records.size(), 2);
    // A set, because the order in which the deleted keys arrive is not part of what is tested.
    QSet<int> keys;
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        QCOMPARE(record.value(QLatin1String("table")).toString(), QStringLiteral("gone"));
        QCOMPARE(record.value(QLatin1String("schema")).toString(), QStringLiteral("public"));
        QVERIFY(record.contains(QLatin1String("deleted")));
        // The record carries the key columns only, not the rest of the deleted row.
        QCOMPARE(record.value(QLatin1String("keys")).toObject().keys(), QStringList {"id"});
        keys << record.value(QLatin1String("keys")).toObject().value(QLatin1String("id")).toInt();
    }
    QCOMPARE(keys, (QSet<int> {3, 5}));

    // An hour ahead of the clock, and so later than the deletions just made.
    const qint64 later = QDateTime::currentDateTime().addSecs(3600).toMSecsSinceEpoch();
    const QByteArray none = SyncServerPeer::exchange(
        port, get(QStringLiteral("/GetDeletedData?table=gone&timestamp=%1").arg(later)));
    QVERIFY2(dataBody(none, false, &body), none.constData());
    QCOMPARE(QJsonDocument::fromJson(body).array().size(), 0);
}

void tst_SyncServer::failedExport_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("compressed");

    QTest::newRow("no such table, compressed")
        << "/GetTableData?table=no_such_table&compress=true" << true;
    // The table itself exists; the missing trigger table alone makes the export fail.
    QTest::newRow("no such table") << "/GetDeletedData?table=items&ttable=no_such_table" << false;
    // %3B is a semicolon, so the table value reads "items;drop table items" and has to fail as a
    // name, not run as a second statement.
    QTest::newRow("not a table name")
        << "/GetTableData?table=items%3Bdrop%20table%20items" << false;
    QTest::newRow("faulty filter")
        << "/GetTableData?table=items&filter=id%20%3D%3D&compress=true" << true;
    QTest::newRow("negative offset") << "/GetTableData?table=items&offset=-1" << false;
}

// The data head goes out whatever the export did; a failed export leaves an empty body and
// one warning that says which request's export failed.
void tst_SyncServer::failedExport()
{
    QFETCH(QString, target);
    QFETCH(bool, compressed);

    const int logged = loggedCount();
    bool closed = false;
    const QByteArray answer = SyncServerPeer::exchange(port, get(target), &closed);
    QVERIFY(closed);
    const QByteArray head = bytes(compressed ? HTTP_HEADER_JSON_GZ : HTTP_HEADER_JSON);
    // qCompress() turns empty input into four zero bytes, its length prefix, so a compressed empty
    // body is not zero bytes long.
    QCOMPARE(answer, compressed ? head + QByteArray(4, '\0') : head);
    // Polled, since the client may see the connection close before the warning is logged.
    QTRY_COMPARE(handlerWarnings(logged).size(), 1);
    const QString line = handlerWarnings(logged).first();
    QVERIFY2(QRegularExpression(QStringLiteral("^problem with binary data !!! no page to check: "
                                               "the export for /Get(Table|Deleted)Data of table "
                                               "\".+\" failed$"))
                 .match(line)
                 .hasMatch(),
        qPrintable(line));
}

void tst_SyncServer::hostileRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answerHead"); // empty: no answer at all

    for (const HostileRequests::Request &hostile : HostileRequests::list(QStringLiteral("items")))
        QTest::newRow(hostile.name.constData()) << hostile.request << hostile.answerHead;
}

// Hostile heads draw an ordinary answer or none, always end with the server closing, and
// leave the server serving.
void tst_SyncServer::hostileRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answerHead);

    bool closed = false;
    const QByteArray answer = SyncServerPeer::exchange(port, request, &closed, 30000);
    QVERIFY(closed);
    if (answerHead.isEmpty())
        QCOMPARE(answer, QByteArray());
    else
        QVERIFY2(answer.startsWith(answerHead), answer.left(100).toPercentEncoding().constData());
    // A head that passes may still lead to a failed export, so an empty body is accepted next to a
    // JSON array.
    if (answerHead == bytes(HTTP_HEADER_JSON)) {
        const QByteArray body = answer.mid(answerHead.size());
        QVERIFY(body.isEmpty() || QJsonDocument::fromJson(body).isArray());
    }
    QCOMPARE(
        SyncServerPeer::exchange(port, get("/")), bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND));
}

void tst_SyncServer::peerClosingAtOnceReleasesConnection()
{
    const QStringList databaseConnections = serverConnectionNames();
    for (int i = 0; i < 3; ++i) {
        SyncServerPeer peer(port);
        QVERIFY(peer.waitForConnected());
        // Expects exactly one open connection, so those of earlier tests must have ended. Waiting
        // for it also makes sure that the server has accepted the peer before it goes away.
        QTRY_COMPARE(server->counters().openConnections.load(), 1);
        peer.socket()->disconnectFromHost();
        QTRY_COMPARE(server->counters().openConnections.load(), 0);
        QCOMPARE(server->counters().readingHeads.load(), 0);
    }
    // A connection without a request costs no database connection.
    QCOMPARE(serverConnectionNames(), databaseConnections);
}

// More requests at once than workers: they wait for a worker, and every one is answered on
// the workers' database connections.
void tst_SyncServer::manyConcurrentConnections()
{
    // The update trigger exists before the crowd arrives.
    QCOMPARE(dataArray(SyncServerPeer::exchange(port, get("/GetTableData?table=items&offset=1199")),
                 false)
                 .size(),
        1);

    const int logged = loggedCount();
    const int threadsBefore = threadCount();
    const int count = 120;
    std::vector<std::unique_ptr<SyncServerPeer>> peers;
    // Each peer asks for a different offset, so mixed-up answers would show. Peer 70 starts at row
    // 701 and still gets 500 rows, peer 71 gets 490 and peer 119 the last 10.
    for (int i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<SyncServerPeer>(port));
        peers.back()->send(
            get(QStringLiteral("/GetTableData?table=items&compress=true&offset=%1").arg(i * 10)));
    }
    int mostQueued = 0, mostBusy = 0, mostDatabaseConnections = 0;
    // qWaitFor() runs the event loop between calls, so the predicate both samples the counters and
    // ends the wait once every peer is closed.
    QVERIFY(QTest::qWaitFor(
        [&] {
            mostQueued = qMax(mostQueued, server->counters().queued.load());
            mostBusy = qMax(mostBusy, server->counters().busy.load());
            mostDatabaseConnections = qMax(mostDatabaseConnections, serverConnectionNames().size());
            for (const auto &peer : peers) {
                if (!peer->isClosed())
                    return false;
            }
            return true;
        },
        120000));
    for (int i = 0; i < count; ++i) {
        const QJsonArray rows = dataArray(peers[i]->received(), true);
        QCOMPARE(rows.size(), qMin(500, 1200 - i * 10));
        QCOMPARE(rows.first().toObject().value(QLatin1String("id")).toInt(), i * 10 + 1);
    }
    qInfo() << "at most" << mostBusy << "busy and" << mostQueued << "waiting of" << count;
    QVERIFY(mostQueued > 0);
    QVERIFY(mostBusy <= Workers);
    QVERIFY(mostDatabaseConnections <= Workers);
    // 120 open connections add no thread; they share the ones that the server started with.
    QCOMPARE(threadCount(), threadsBefore);
    QTRY_COMPARE(server->counters().openConnections.load(), 0);
    QCOMPARE(server->counters().queued.load(), 0);
    QCOMPARE(loggedContaining(logged, QStringLiteral("exists! using:")), 0);
}

// At the connection cap an idle connection makes room for a new one; when every open connection
// has a request, a new one is closed at once. One warning tells of each burst.
void tst_SyncServer::connectionCap()
{
    AppConfig *config = &TestConfig::config();
    QVERIFY(config->setParam(AppConfigUris_NS::ServerMaxConnections, 2));
    // The peers of this test share one address, whose own cap is left beyond the overall one.
    QVERIFY(config->setParam(AppConfigUris_NS::ServerAddressConnections, MaxConnections));
    // Declared before the capped server, so the settings go back only after that server is gone,
    // and also when a check fails.
    const auto restore = qScopeGuard([config] {
        config->setParam(AppConfigUris_NS::ServerMaxConnections, MaxConnections);
        config->setParam(AppConfigUris_NS::ServerAddressConnections, QString());
    });
    SyncServer capped(nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QCOMPARE(capped.maxConnections(), 2);
    QVERIFY(capped.listen(QHostAddress::LocalHost, 0));
    const quint16 cappedPort = capped.serverPort();
    // Asks for a large answer and takes none of it.
    auto slowReader = [cappedPort] {
        auto socket = std::make_unique<QTcpSocket>();
        // Both Qt's buffer and the kernel's are kept small, so most of the 20 MB answer stays with
        // the server and its connection stays open.
        socket->setReadBufferSize(1024);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        socket->connectToHost(QHostAddress::LocalHost, cappedPort);
        socket->write(get("/GetTableData?table=big"));
        return socket;
    };
    const QByteArray notFound = bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND);
    const int logged = loggedCount();

    // GIVEN a slow reader and an idle connection
    auto firstReader = slowReader();
    // Once the answer is counted, this connection has had its request and no longer counts as
    // idle, so it cannot be the one that makes room.
    QTRY_COMPARE_WITH_TIMEOUT(capped.counters().updatedAnswered.load(), quint64(1), 20000);
    SyncServerPeer idle(cappedPort);
    QVERIFY(idle.waitForConnected());
    QTRY_COMPARE(capped.counters().readingHeads.load(), 1);
    // WHEN a request arrives THEN the idle connection is closed to make room for it
    QCOMPARE(SyncServerPeer::exchange(cappedPort, get("/")), notFound);
    QVERIFY(idle.waitForClosed());
    QCOMPARE(idle.received(), QByteArray());
    // The cap of 2 was filled by the reader and the idle peer, so the third connection cost the
    // idle one its place.
    QCOMPARE(capped.counters().idleEvicted.load(), quint64(1));

    // GIVEN two slow readers WHEN more connections arrive THEN each is closed at once
    auto secondReader = slowReader();
    QTRY_COMPARE_WITH_TIMEOUT(capped.counters().updatedAnswered.load(), quint64(2), 20000);
    QTRY_COMPARE(capped.counters().openConnections.load(), 2);
    for (int i = 0; i < 5; ++i) {
        bool closed = false;
        QCOMPARE(SyncServerPeer::exchange(cappedPort, get("/"), &closed), QByteArray());
        QVERIFY(closed);
    }
    // All five were turned away, yet the log is expected to hold a single line for them and a
    // single one for the eviction before.
    QCOMPARE(capped.counters().refusedByCap.load(), quint64(5));
    QCOMPARE(
        loggedContaining(logged, QStringLiteral("reached: closing new connections at once")), 1);
    QCOMPARE(
        loggedContaining(logged, QStringLiteral("reached: closing the connections that wait")), 1);

    // WHEN the readers go THEN new connections are answered again
    firstReader.reset();
    secondReader.reset();
    QTRY_COMPARE(capped.counters().openConnections.load(), 0);
    QCOMPARE(SyncServerPeer::exchange(cappedPort, get("/")), notFound);
}

// A worker whose database connection the database has ended takes a new one for its next
// request; no request fails for it.
void tst_SyncServer::lostDatabaseConnectionIsReplaced()
{
    // Sends all requests before waiting for any, so that they spread over the workers. Returns the
    // start of each wrong answer, which the comparison with an empty list then prints.
    auto exchangeAll = [this](int count) {
        std::vector<std::unique_ptr<SyncServerPeer>> peers;
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<SyncServerPeer>(port));
            peers.back()->send(get("/GetTableData?table=items&offset=1190"));
        }
        QStringList wrong;
        for (const auto &peer : peers) {
            if (!peer->waitForClosed(60000) || dataArray(peer->received(), false).size() != 10)
                wrong << QString::fromUtf8(peer->received().left(100));
        }
        return wrong;
    };
    // GIVEN every worker with its database connection open
    QCOMPARE(exchangeAll(4 * Workers), QStringList());
    QTRY_COMPARE(server->counters().busy.load(), 0);
    QSqlDatabase monitor = TestDatabase::open(QStringLiteral("monitor"), dbName);
    // Assigning an empty QSqlDatabase drops the last handle before the connection is removed. The
    // query declared later is destroyed before this guard runs.
    const auto closeMonitor = qScopeGuard([&monitor] {
        monitor.close();
        monitor = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("monitor"));
    });
    // Leaves out the monitor's own session, which would otherwise be counted and then ended along
    // with the workers'.
    const QString backends
        = QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                         " AND pid <> pg_backend_pid()");
    QSqlQuery query(monitor);
    QVERIFY_SQL(query, exec("SELECT count(*) FROM (" + backends + ") b"));
    QVERIFY(query.next());
    const int before = query.value(0).toInt();
    QVERIFY2(before >= 1 && before <= Workers, qPrintable(QString::number(before)));

    // WHEN the database ends them all
    QVERIFY_SQL(query, exec("SELECT pg_terminate_backend(pid) FROM (" + backends + ") b"));
    // pg_terminate_backend() only signals the sessions, so the test polls until they are really
    // gone.
    QTRY_VERIFY(query.exec("SELECT count(*) FROM (" + backends + ") b") && query.next()
        && query.value(0).toInt() == 0);

    // THEN the next requests are answered in full, on new connections, and nothing is logged
    const int logged = loggedCount();
    QCOMPARE(exchangeAll(4 * Workers), QStringList());
    QCOMPARE(loggedContaining(logged, QStringLiteral("Error")), 0);
    QVERIFY_SQL(query, exec("SELECT count(*) FROM (" + backends + ") b"));
    QVERIFY(query.next());
    QVERIFY2(query.value(0).toInt() >= 1 && query.value(0).toInt() <= Workers,
        qPrintable(query.value(0).toString()));
}

void tst_SyncServer::lockWaits_data()
{
    QTest::addColumn<QString>("lock"); // run in a transaction left open meanwhile
    QTest::addColumn<bool>("warm"); // the table's triggers exist before the lock is taken
    QTest::addColumn<QString>("statementLine");
    QTest::addColumn<QString>("reason");

    // Creating a trigger needs a lock that an open write transaction holds against it.
    QTest::newRow("trigger creation, lock time-out")
        << "INSERT INTO %1 VALUES (2, localtimestamp)" << false << "Error creating trigger: "
        << "lock timeout";
    // Reading needs a lock only an explicit one holds against it.
    QTest::newRow("export, statement time-out")
        << "LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE" << true << "Error executing query: "
        << "statement timeout";
}

// A request waiting for a lock fails after its time-out as a failed export and holds up no
// request for another table meanwhile, not even one that creates triggers; the next request
// after the lock is gone is answered.
void tst_SyncServer::lockWaits()
{
    QFETCH(QString, lock);
    QFETCH(bool, warm);
    QFETCH(QString, statementLine);
    QFETCH(QString, reason);

    // GIVEN two new tables (in the served list), a transaction left open holding a lock on one
    // of them
    static int number = 0;
    // Counts on over the data rows, giving locked_1 and other_1, then locked_2 and other_2. These
    // names are in the served list that initTestCase() writes, so a further row needs two more
    // names there.
    const QString locked = QStringLiteral("locked_%1").arg(++number);
    const QString other = QStringLiteral("other_%1").arg(number);
    QSqlDatabase holder = TestDatabase::open(QStringLiteral("holder"), dbName);
    // Rolls back first, so a check that fails does not leave the lock in place for later tests.
    const auto closeHolder = qScopeGuard([&holder] {
        holder.rollback();
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    });
    QString error;
    QVERIFY2(TestDatabase::exec(holder,
                 QStringLiteral("CREATE TABLE %1 (id integer PRIMARY KEY, modified timestamp);"
                                "CREATE TABLE %2 (id integer PRIMARY KEY, modified timestamp);"
                                "INSERT INTO %1 VALUES (1, localtimestamp);"
                                "INSERT INTO %2 VALUES (1, localtimestamp)")
                     .arg(locked, other),
                 &error),
        qPrintable(error));
    const QByteArray lockedRequest = get(QStringLiteral("/GetTableData?table=%1").arg(locked));
    // With the triggers already made, the next request gets as far as reading and waits there.
    // Without this step it waits while creating them.
    if (warm)
        QCOMPARE(dataArray(SyncServerPeer::exchange(port, lockedRequest), false).size(), 1);
    QVERIFY(holder.transaction());
    QVERIFY2(TestDatabase::exec(holder, lock.arg(locked), &error), qPrintable(error));

    // WHEN the locked table is asked for, then the other one
    const int logged = loggedCount();
    SyncServerPeer waiting(port);
    waiting.send(lockedRequest);
    // Makes sure a worker has taken up the blocked request before the other table is asked for.
    QTRY_COMPARE(server->counters().busy.load(), 1);
    const QByteArray answer
        = SyncServerPeer::exchange(port, get(QStringLiteral("/GetTableData?table=%1").arg(other)));

    // THEN the other one is answered while the first still waits
    QCOMPARE(dataArray(answer, false).size(), 1);
    QVERIFY(!waiting.isClosed());
    // and the first fails after its time-out, as a failed export
    QVERIFY(waiting.waitForClosed(30000));
    // The plain data head with no body, the same answer as for any other failed export.
    QCOMPARE(waiting.received(), bytes(HTTP_HEADER_JSON));
    QTRY_COMPARE(loggedContaining(logged, statementLine), 1);
    QCOMPARE(loggedContaining(logged, reason), 1);

    // WHEN the transaction ends THEN the next request is answered
    QVERIFY(holder.rollback());
    QCOMPARE(dataArray(SyncServerPeer::exchange(port, lockedRequest), false).size(), 1);
    // Still one: the request after the rollback logged no further failure.
    QCOMPARE(loggedContaining(logged, statementLine), 1);
}

// What a worker remembers of a table is looked up again once an export of it fails: a table
// made anew under the server with another key is served after at most one failed answer, and
// gets its triggers.
void tst_SyncServer::tableChangedUnderServer()
{
    QSqlDatabase db = TestDatabase::open(QStringLiteral("changer"), dbName);
    const auto closeDb = qScopeGuard([&db] {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("changer"));
    });
    QString error;
    QVERIFY2(TestDatabase::exec(db,
                 QStringLiteral("CREATE TABLE changing (a integer PRIMARY KEY, modified timestamp);"
                                "INSERT INTO changing VALUES (1, localtimestamp)"),
                 &error),
        qPrintable(error));
    const QByteArray request = get("/GetTableData?table=changing");
    // Every worker has seen the table.
    for (int i = 0; i < 4 * Workers; ++i)
        QCOMPARE(dataArray(SyncServerPeer::exchange(port, request), false).size(), 1);

    // The new key column is b instead of a, so whatever a worker remembers of the old table no
    // longer fits.
    QVERIFY2(TestDatabase::exec(db,
                 QStringLiteral("DROP TABLE changing;"
                                "CREATE TABLE changing (b integer PRIMARY KEY, modified timestamp);"
                                "INSERT INTO changing VALUES (7, localtimestamp), (8, "
                                "localtimestamp)"),
                 &error),
        qPrintable(error));
    int failed = 0;
    for (int i = 0; i < 4 * Workers; ++i) {
        const QJsonArray rows = dataArray(SyncServerPeer::exchange(port, request), false);
        if (rows.isEmpty()) {
            ++failed;
            continue;
        }
        QCOMPARE(rows.size(), 2);
        // Both rows were inserted by one statement and share the same localtimestamp, so the key
        // has to break the tie for 7 to come first.
        QCOMPARE(rows.first().toObject().value(QLatin1String("b")).toInt(), 7);
    }
    // Each worker may fail once before it looks the table up again: at most 4 of the 16 requests.
    QVERIFY2(failed <= Workers, qPrintable(QString::number(failed)));
    // Dropping the old table removed its triggers as well, so finding both here means they were
    // created anew.
    QSqlQuery triggers(db);
    QVERIFY_SQL(triggers,
        exec("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'changing'::regclass"
             " AND tgname IN ('tg_sync', 'tg_del_public_changing')"));
    QVERIFY(triggers.next());
    QCOMPARE(triggers.value(0).toInt(), 2);
}

// A request that finds the database unreachable gets the answer of a failed export; one warning
// tells of the whole burst, and the workers connect again once the database can be reached.
void tst_SyncServer::unreachableDatabase()
{
    AppConfig *config = &TestConfig::config();
    const QString realPort = config->getParam(AppConfigUris_NS::DBPort);
    // Listening and closing again yields a port number on which nothing listens, so connecting to
    // it is refused at once.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 nobody = closed.serverPort();
    closed.close();
    QVERIFY(config->setParam(AppConfigUris_NS::DBPort, int(nobody)));
    const auto restore = qScopeGuard([&] { config->setParam(AppConfigUris_NS::DBPort, realPort); });
    // A server of its own, whose workers connect only now.
    SyncServer unreachable(
        nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QVERIFY(unreachable.listen(QHostAddress::LocalHost, 0));

    const int logged = loggedCount();
    for (int i = 0; i < 2 * Workers; ++i) {
        const QByteArray answer = SyncServerPeer::exchange(
            unreachable.serverPort(), get("/GetTableData?table=items&compress=true"));
        QCOMPARE(answer, bytes(HTTP_HEADER_JSON_GZ) + QByteArray(4, '\0'));
    }
    // Every one of the eight requests is counted, although the log tells of the burst only once.
    QCOMPARE(unreachable.counters().databaseUnreachable.load(), quint64(2 * Workers));
    QCOMPARE(loggedContaining(logged, QStringLiteral("Database unreachable")), 1);
    QCOMPARE(loggedContaining(logged, QStringLiteral("problem with binary data")), 0);

    // The server keeps running, so its workers have to pick up the restored port by themselves
    // when they next connect.
    QVERIFY(config->setParam(AppConfigUris_NS::DBPort, realPort));
    QCOMPARE(dataArray(SyncServerPeer::exchange(
                           unreachable.serverPort(), get("/GetTableData?table=items&offset=1199")),
                 false)
                 .size(),
        1);
}

void tst_SyncServer::peerClosesDuringLargeBody()
{
    const int logged = loggedCount();
    SyncServerPeer peer(port);
    peer.send(get("/GetTableData?table=big"));
    // Waits for part of the body beyond the head, so that the peer leaves while the rest of about
    // 20 MB is still on its way.
    QVERIFY(peer.waitForReceived(HTTP_HEADER_JSON.size() + 1024, 60000));
    peer.socket()->abort();

    // The socket's error string, and nothing else.
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().openConnections.load(), 0, 60000);
    const QStringList warnings = handlerWarnings(logged);
    QCOMPARE(warnings.size(), 1);
    // A QString streamed to a Qt warning is printed in quotes, so the leading quote accepts the
    // socket's error text whatever its wording.
    QVERIFY2(warnings.first() == QLatin1String("\"tcpSocket = 0\"")
            || warnings.first().startsWith(QLatin1Char('"')),
        qPrintable(warnings.first()));
    QCOMPARE(
        SyncServerPeer::exchange(port, get("/")), bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND));
}

// A peer that asks for a large answer and stops reading holds no worker or database connection
// while it does, and is cut off when the answer time-out runs out.
void tst_SyncServer::peerNotReadingIsCutOff()
{
    SyncServerConnection::setAnswerTimeout(2000);
    const auto restore = qScopeGuard([] {
        SyncServerConnection::setAnswerTimeout(SyncServerConnection::defaultAnswerTimeoutMs);
    });
    const int logged = loggedCount();
    const quint64 answeredBefore = server->counters().updatedAnswered;
    QTcpSocket peer;
    // Small buffers on this side fill up quickly, after which the server cannot send on and the
    // answer time-out decides.
    peer.setReadBufferSize(1024);
    peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(10000));
    peer.write(get("/GetTableData?table=big"));
    QVERIFY(peer.waitForBytesWritten(10000));

    // The order matters: the answer is built, the workers become free, and the connection is still
    // open at that point. Only then does the time-out close it, so a peer that does not read ties
    // up a connection but no worker.
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().updatedAnswered.load(), answeredBefore + 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().busy.load(), 0, 20000);
    QCOMPARE(server->counters().openConnections.load(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server->counters().openConnections.load(), 0, 30000);
    QCOMPARE(handlerWarnings(logged),
        QStringList {QStringLiteral("Answer not taken by the peer in time, closing")});
    QCOMPARE(
        SyncServerPeer::exchange(port, get("/")), bytes(HTTP_HEADER_NOT_FOUND + HTML_NOT_FOUND));
}

// An ordinary HTTP client reads an answer to its end.
void tst_SyncServer::curlReadsDataAnswer()
{
    QProcess curl;
    // --include writes the head to the output, where dataArray() looks for it. --max-time ends
    // curl before the 40 seconds of the wait below run out.
    curl.start(QStringLiteral("curl"),
        {QStringLiteral("-sS"), QStringLiteral("--include"), QStringLiteral("--max-time"),
            QStringLiteral("30"),
            QStringLiteral("http://127.0.0.1:%1/GetTableData?table=items&offset=1000").arg(port)});
    QVERIFY2(curl.waitForStarted(), qPrintable(curl.errorString()));
    // Polled instead of blocking in waitForFinished(), as the server needs this thread's event
    // loop to accept curl's connection.
    QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 40000);
    QCOMPARE(curl.exitStatus(), QProcess::NormalExit);
    QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
    const QJsonArray rows = dataArray(curl.readAllStandardOutput(), false);
    QCOMPARE(rows.size(), 200);
    QCOMPARE(rows.last().toObject().value(QLatin1String("id")).toInt(), 1200);
}

// Stopping: connections without a complete request are closed at once, an answer in progress
// goes out in full, and the threads and database connections of the server are gone after.
void tst_SyncServer::stoppingServerEndsConnections()
{
    const int threadsBefore = threadCount();
    const QStringList databaseConnections = serverConnectionNames();
    auto other = std::make_unique<SyncServer>(
        nullptr, TestConfig::server(), TestConfig::database(), TestConfig::metrics());
    QVERIFY(other->listen(QHostAddress::LocalHost, 0));
    // The I/O thread, the workers and the watcher of waiting requests.
    QCOMPARE(threadCount(), threadsBefore + 2 + Workers);
    std::vector<std::unique_ptr<SyncServerPeer>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<SyncServerPeer>(other->serverPort()));
        // The blank line is missing, so these connections stay in the state of reading a head
        // until the stop.
        idle.back()->send("GET /GetTableData?table=items HTTP/1.0\r\n");
    }
    QTRY_COMPARE(other->counters().readingHeads.load(), 5);
    // and a reader of a large answer that takes none of it before the stop begins; it reads
    // on a thread of its own while the main thread waits in the stop
    std::atomic<bool> stopping {false};
    std::atomic<bool> sent {false};
    // Written by the reader thread and read here only after the join, so it needs no lock.
    QByteArray answer;
    const quint16 otherPort = other->serverPort();
    std::thread readerThread([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so that the small receive window holds from the start and most of
        // the answer waits at the server.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(otherPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray request = get("/GetTableData?table=big");
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::write(fd, request.constData(), size_t(request.size())) == request.size())
            sent = true;
        while (!stopping)
            QThread::msleep(10);
        // Gives the stop time to begin, so that the answer is really fetched while the server is
        // shutting down.
        QThread::msleep(300);
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, int(got));
        ::close(fd);
    });
    QTRY_VERIFY(sent);
    // Once the answer is counted and no worker is busy, only the sending is left, and that is what
    // the stop has to wait for.
    QTRY_COMPARE_WITH_TIMEOUT(other->counters().updatedAnswered.load(), quint64(1), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(other->counters().busy.load(), 0, 20000);

    // WHEN the server stops with that answer still in progress
    stopping = true;
    // Returns only when the server is gone, so the thread and connection counts below can be
    // compared directly without polling.
    other.reset();
    readerThread.join();

    // THEN the answer in progress went out in full, the idle ones got none, and the server's
    // threads and database connections are gone
    QCOMPARE(dataArray(answer, false).size(), 500);
    QCOMPARE(threadCount(), threadsBefore);
    QCOMPARE(serverConnectionNames(), databaseConnections);
    // The closes are noticed only when this thread runs its event loop again, hence a wait for
    // each peer although the server no longer exists.
    for (const auto &peer : idle) {
        QVERIFY(peer->waitForClosed());
        QCOMPARE(peer->received(), QByteArray());
    }
}

QTEST_GUILESS_MAIN(tst_SyncServer)
#include "tst_syncserver.moc"
