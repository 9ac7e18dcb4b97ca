#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <QtTest>
#include <zlib.h>

#include "cannedsite.h"
#include "client/manager.h"
#include "config/appconfig.h"
#include "db/dbmanager.h"
#include "db/schemasetup.h"
#include "siteconfig.h"
#include "tablelock.h"
#include "testconfig.h"
#include "testdatabase.h"

// A remote server that answers every request in one hostile way.
class HostilePeer : public QTcpServer
{
    Q_OBJECT
public:
    enum Mode {
        EndlessBody,
        HugeLength,
        DeclaredBomb,
        InflationBomb,
        Gzip,
        Dripping,
        EndlessPages,
        InfiniteModified,
        CaseVariantKey,
        // Plain servers that a TLS puller reaches: what they do with its first bytes.
        Silent,
        Closing,
        PlainAnswer
    };
    explicit HostilePeer(Mode mode)
        : mode(mode)
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, &HostilePeer::accept);
    }
    int requests = 0;

private:
    void accept()
    {
        while (QTcpSocket *socket = nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                const QByteArray head = socket->property("head").toByteArray() + socket->readAll();
                socket->setProperty("head", head);
                if (mode >= Silent) {
                    answerFirstBytes(socket);
                    return;
                }
                if (head.contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                    socket->setProperty("answered", true);
                    ++requests;
                    answer(socket, head);
                }
            });
        }
    }
    void answer(QTcpSocket *socket, const QByteArray &head);
    void answerFirstBytes(QTcpSocket *socket);
    static QByteArray bomb();

    Mode mode;
};

static const QByteArray jsonHead = "HTTP/1.0 200 Ok\r\nContent-Type: application/json\r\n\r\n";

// 64 MiB of blanks deflated to some 64 KiB, declared in qCompress's way as 1,000 bytes.
QByteArray HostilePeer::bomb()
{
    z_stream stream {};
    deflateInit(&stream, 9);
    const QByteArray blanks(1024 * 1024, ' ');
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(1000, out.data());
    char chunk[64 * 1024];
    for (int i = 0; i < 64; ++i) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(blanks.constData()));
        stream.avail_in = blanks.size();
        const int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof(chunk);
            deflate(&stream, flush);
            out.append(chunk, int(sizeof(chunk) - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

void HostilePeer::answer(QTcpSocket *socket, const QByteArray &head)
{
    switch (mode) {
    case EndlessBody: {
        socket->write(jsonHead);
        auto more = [socket] {
            while (socket->bytesToWrite() < 1024 * 1024)
                socket->write(QByteArray(256 * 1024, '['));
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        return;
    }
    case HugeLength:
        socket->write("HTTP/1.0 200 Ok\r\nContent-Length: 1000000000000\r\n\r\n[");
        return;
    case DeclaredBomb: {
        QByteArray body = qCompress(QByteArray("[]"));
        qToBigEndian<quint32>(0x7fffffff, body.data());
        socket->write(jsonHead + body);
        break;
    }
    case InflationBomb: {
        static const QByteArray body = bomb(); // made once: deflating 64 MiB takes a while
        socket->write(jsonHead + body);
        break;
    }
    case Gzip:
        socket->write("HTTP/1.0 200 Ok\r\nContent-Type: application/json\r\nContent-Encoding: "
                      "gzip\r\n\r\n\x1f\x8b\x08\x00");
        break;
    case Dripping: {
        socket->write(jsonHead);
        auto *drip = new QTimer(socket);
        connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
        drip->start(50);
        return;
    }
    case InfiniteModified:
    case CaseVariantKey: {
        // A row pinned for ever beside an honest one; a second key member that PostgreSQL
        // would fold onto the key column.
        const QJsonArray rows = mode == InfiniteModified
            ? QJsonArray {QJsonObject {{"id", 1}, {"name", "pinned"}, {"modified", "infinity"}},
                QJsonObject {{"id", 2}, {"name", "fine"}, {"modified", "2024-01-01 10:00:00"}}}
            : QJsonArray {QJsonObject {{"id", 4}, {"ID", 99999}, {"name", "rekeyed"},
                {"modified", "2030-01-01 00:00:00"}}};
        const bool deleted = head.startsWith("GET /GetDeletedData");
        socket->write(CannedSite::jsonAnswer(deleted ? QJsonArray() : rows));
        break;
    }
    case EndlessPages: {
        // A full page after any continuation: the pass never reaches its end.
        const int page = requests;
        QJsonArray rows;
        for (int i = 0; i < 500; ++i)
            rows.append(QJsonObject {{"id", page * 500 + i}, {"name", "endless"},
                {"modified", "2024-01-01 10:00:00.000"}});
        const bool deleted = head.startsWith("GET /GetDeletedData");
        socket->write(CannedSite::jsonAnswer(deleted ? QJsonArray() : rows));
        break;
    }
    case Silent:
    case Closing:
    case PlainAnswer: // answered on their first bytes
        return;
    }
    socket->disconnectFromHost();
}

// A TLS client hello is no request head: these answer whatever arrives first, as a plain server
// would, or never.
void HostilePeer::answerFirstBytes(QTcpSocket *socket)
{
    if (socket->property("answered").toBool())
        return;
    socket->setProperty("answered", true);
    ++requests;
    if (mode == Silent)
        return;
    if (mode == PlainAnswer)
        socket->write("HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html></html>");
    socket->disconnectFromHost();
}

// A hostile peer on a thread of its own: it writes as fast as loopback takes its bytes, however
// busy the puller's thread is.
class PeerThread : public QThread
{
public:
    explicit PeerThread(HostilePeer::Mode mode)
        : mode(mode)
    { }
    ~PeerThread() override
    {
        quit();
        wait();
    }
    quint16 listen()
    {
        start();
        ready.acquire();
        return port;
    }

protected:
    void run() override
    {
        HostilePeer peer(mode);
        port = peer.serverPort();
        ready.release();
        exec();
    }

private:
    HostilePeer::Mode mode;
    quint16 port = 0;
    QSemaphore ready;
};

// The pulling side against a hostile server beside an honest one: each hostile answer fails
// its pass with a warning naming the server and the limit, memory stays bounded, and the
// honest server's table keeps being pulled on its own schedule.
class tst_HostilePeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void hostileAnswer_data();
    void hostileAnswer();
    void endlessBodyAtLineRate_data();
    void endlessBodyAtLineRate();
    void largePage_data();
    void largePage();
    void tlsAgainstPlainServer_data();
    void tlsAgainstPlainServer();

private:
    void exec(const QString &sql);
    QString scalar(const QString &sql);
    void configure(const SiteConfig::Params &pull, const QString &serversXml);

    QTemporaryDir dir;
    QString dbName;
    DbManager *db = nullptr;
};

static QStringList logLines;
static QtMessageHandler previousHandler = nullptr;

// Keeps every line; warnings are checked by the test itself.
static void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    logLines << QLatin1String(type == QtInfoMsg ? "I: "
                        : type == QtWarningMsg  ? "W: "
                                                : "C: ")
            + text;
    if (type != QtInfoMsg && type != QtWarningMsg)
        previousHandler(type, context, text);
}

static int honestPasses()
{
    return logLines.filter(QRegularExpression("^I: clientFinished \"honest\" \"extra\" 0 ")).size();
}

static qint64 statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Restarts the peak resident size from here and returns the resident size.
static qint64 restartPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
    clearRefs.close();
    return statusKib("VmRSS:");
}

static QString hostileServer(quint16 port, const QString &table, const QString &transportXml = {})
{
    QString xml = SiteConfig::server("bad", "hostile", "127.0.0.1", QString::number(port),
        SiteConfig::table(table, {{"sync_time", "0"}}));
    return xml.replace(QLatin1String("<DataSet name=\"tables\">"),
        transportXml + QLatin1String("<DataSet name=\"tables\">"));
}

static QString failure(const QString &table, const QString &error)
{
    return QStringLiteral(
        "W: ERROR: syncronization failed! Table: \"%1\" Client: \"hostile\" Error: \"%2\"")
        .arg(table, error);
}

void tst_HostilePeer::initTestCase()
{
    QString error;
    dbName = TestDatabase::uniqueName(QStringLiteral("hostilepeer"));
    QVERIFY2(TestDatabase::create(dbName, &error), qPrintable(error));
    QVERIFY(dir.isValid());
    SiteConfig::writeFresh(dir.path(), dbName, QString());
    TestConfig::config().setConfigPath(dir.path());
    TestConfig::config().setConfigFileName(QStringLiteral("config.xml"));
    db = new DbManager(QStringLiteral("hostile"), false, TestConfig::database());
    QVERIFY(db->isDBOpen());
    QVERIFY(SchemaSetup(*db).checkCreateSyncTable());
    exec("CREATE TABLE items (id integer PRIMARY KEY, name text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
    exec("CREATE TABLE extra (LIKE items INCLUDING ALL)");
    exec("CREATE TABLE docs (k text PRIMARY KEY, body text, "
         "modified timestamp NOT NULL DEFAULT localtimestamp)");
    previousHandler = qInstallMessageHandler(captureMessage);
}

void tst_HostilePeer::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    delete db;
    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("server_sync_hostile"));
    TestDatabase::drop(dbName);
}

void tst_HostilePeer::exec(const QString &sql)
{
    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec(sql));
}

QString tst_HostilePeer::scalar(const QString &sql)
{
    QSqlQuery query(*db);
    if (!query.exec(sql) || !query.next())
        return QStringLiteral("error: ") + query.lastError().text();
    return query.value(0).toString();
}

void tst_HostilePeer::configure(const SiteConfig::Params &pull, const QString &serversXml)
{
    SiteConfig::writeFresh(dir.path(), dbName,
        "<DataSet name=\"pull\">" + SiteConfig::params(pull) + "</DataSet>"
            + SiteConfig::servers({serversXml}));
}

void tst_HostilePeer::hostileAnswer_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("warning"); // a pattern for the whole log line
    QTest::addColumn<QString>("error"); // of the failed pass; empty when the pass succeeds
    QTest::addColumn<bool>("slow"); // the hostile pass lasts long enough for honest ones
    QTest::addColumn<QString>("rows"); // the local ids afterwards, empty for any

    const QString pulling
        = QStringLiteral("^W: Pulling items from server hostile \\(127\\.0\\.0\\.1:\\d+\\): ");
    const QString tooLarge = QStringLiteral("Answer larger than the limit of 8388608 bytes");
    const QString inflated
        = QStringLiteral("Inflated answer larger than the limit of 8388608 bytes");
    const QString gzip = QStringLiteral("Refused Content-Encoding gzip");
    const QString drip = QStringLiteral("No complete answer within 2 s");
    const QString endless = QStringLiteral("Pass not finished within 4 s");
    QTest::newRow("endless body") << int(HostilePeer::EndlessBody) << pulling + tooLarge + "$"
                                  << tooLarge << false << "4";
    QTest::newRow("huge Content-Length")
        << int(HostilePeer::HugeLength) << pulling + tooLarge + "$" << tooLarge << false << "4";
    QTest::newRow("declared inflated size")
        << int(HostilePeer::DeclaredBomb) << pulling + inflated + "$" << inflated << false << "4";
    QTest::newRow("inflation bomb")
        << int(HostilePeer::InflationBomb) << pulling + inflated + "$" << inflated << false << "4";
    QTest::newRow("gzip Content-Encoding")
        << int(HostilePeer::Gzip) << pulling + gzip + "$" << gzip << false << "4";
    QTest::newRow("dripping body")
        << int(HostilePeer::Dripping) << pulling + drip + "$" << drip << true << "4";
    QTest::newRow("endless full pages")
        << int(HostilePeer::EndlessPages) << pulling + endless + "$" << endless << true << "";
    QTest::newRow("modified infinity")
        << int(HostilePeer::InfiniteModified) << "^W: Row not applied: its modified is missing"
        << QString() << false << "2,4";
    QTest::newRow("case-variant key member")
        << int(HostilePeer::CaseVariantKey) << "^W: Row refused, the page is not applied"
        << QStringLiteral("DB Error") << false << "4";
}

void tst_HostilePeer::hostileAnswer()
{
    QFETCH(int, mode);
    QFETCH(QString, warning);
    QFETCH(QString, error);
    QFETCH(bool, slow);
    QFETCH(QString, rows);

    // GIVEN a hostile and an honest server, small limits, one local row
    exec("TRUNCATE items, extra");
    exec("DELETE FROM sync.sync_table");
    exec("INSERT INTO items VALUES (4, 'local', '2024-01-01 09:00:00')");
    HostilePeer hostile {HostilePeer::Mode(mode)};
    CannedSite honest;
    honest.setResponder(CannedSite::pagedRows(3, [](int i) {
        return QJsonObject {{"id", i}, {"name", "honest"}, {"modified", "2024-01-01 10:00:00"}};
    }));
    const QString limits = "<DataSet name=\"pull\">"
        + SiteConfig::params(
            {{"max_answer_bytes", "8388608"}, {"request_deadline", "2"}, {"pass_deadline", "4"}})
        + "</DataSet>";
    SiteConfig::writeFresh(dir.path(), dbName,
        limits
            + SiteConfig::servers({SiteConfig::server("bad", "hostile", "127.0.0.1",
                                       QString::number(hostile.serverPort()),
                                       SiteConfig::table("items", {{"sync_time", "0"}})),
                SiteConfig::server("good", "honest", "127.0.0.1",
                    QString::number(honest.serverPort()),
                    SiteConfig::table("extra", {{"sync_time", "0"}}))}));
    logLines.clear();
    const qint64 restKib = restartPeak();

    // WHEN the scheduler runs
    auto *manager = new ClientManager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTRY_VERIFY_WITH_TIMEOUT(hostile.requests > 0, 10000);
    const int honestBefore = honestPasses();

    // THEN the hostile answer is refused with its warning
    const QRegularExpression expected(warning);
    QTRY_VERIFY_WITH_TIMEOUT(!logLines.filter(expected).isEmpty(), 30000);
    const int honestDuring = honestPasses() - honestBefore;
    if (error.isEmpty()) {
        QTRY_VERIFY(logLines.contains("I: end updateSyncTable \"hostile\" \"items\""));
    } else {
        QTRY_VERIFY(logLines.contains(failure("items", error)));
    }
    // and the honest server's table is pulled throughout, at every tick
    if (slow)
        QVERIFY2(honestDuring >= 3, qPrintable(QString::number(honestDuring)));
    const int honestAfter = honestPasses();
    QTRY_VERIFY_WITH_TIMEOUT(honestPasses() >= honestAfter + 3, 10000);
    delete manager;

    QSqlQuery query(*db);
    QVERIFY_SQL(query, exec("SELECT server_id FROM sync.sync_table ORDER BY 1"));
    QStringList recorded;
    while (query.next())
        recorded << query.value(0).toString();
    const QStringList recordedExpected
        = error.isEmpty() ? QStringList({"honest", "hostile"}) : QStringList({"honest"});
    QCOMPARE(recorded, recordedExpected);
    if (!rows.isEmpty()) {
        QVERIFY_SQL(query, exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM items"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), rows);
    }
    QStringList others;
    for (const QString &line : logLines.filter(QRegularExpression("^[WC]: "))) {
        if (!expected.match(line).hasMatch() && !line.contains("hostile"))
            others << line;
    }
    QVERIFY2(others.isEmpty(), qPrintable(others.join('\n')));

    const qint64 peakKib = statusKib("VmHWM:");
    qDebug("resident at rest %lld KiB, peak %lld KiB", restKib, peakKib);
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer keeps freed memory in quarantine
    QVERIFY2(peakKib - restKib < (8 + 64) * 1024, qPrintable(QString::number(peakKib - restKib)));
#endif
}

void tst_HostilePeer::endlessBodyAtLineRate_data()
{
    QTest::addColumn<int>("cap");
    QTest::newRow("8 MiB cap") << 8 * 1024 * 1024;
    QTest::newRow("32 MiB cap") << 32 * 1024 * 1024;
}

// However fast the body comes, no more than the cap of it is held: the bytes beyond wait in the
// socket until the request is aborted.
void tst_HostilePeer::endlessBodyAtLineRate()
{
    QFETCH(int, cap);

    // GIVEN a server that answers 200 and an endless body from a thread of its own
    exec("DELETE FROM sync.sync_table");
    PeerThread hostile(HostilePeer::EndlessBody);
    configure({{"max_answer_bytes", QString::number(cap)}, {"request_deadline", "60"},
                  {"pass_deadline", "120"}},
        hostileServer(hostile.listen(), "items"));
    logLines.clear();
    const qint64 restKib = restartPeak();

    // WHEN the table is pulled from it pass after pass (a short minute keeps the back-off after
    // each failed pass short)
    ClientManager::setMinuteLength(60);
    auto *manager = new ClientManager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    // THEN each pass fails on the cap, long before its deadline
    const QString tooLarge = QStringLiteral("Answer larger than the limit of %1 bytes").arg(cap);
    QTRY_VERIFY_WITH_TIMEOUT(logLines.filter(tooLarge).size() >= 20, 30000);
    delete manager;
    ClientManager::setMinuteLength(60000);
    QVERIFY(logLines.contains(failure("items", tooLarge)));
    QCOMPARE(
        logLines.filter(QRegularExpression("^[WC]: ")).size(), logLines.filter(tooLarge).size());
    // and the puller holds no more than the cap and 64 MiB
    const qint64 peakKib = statusKib("VmHWM:");
    qDebug("resident at rest %lld KiB, peak %lld KiB", restKib, peakKib);
#ifndef __SANITIZE_ADDRESS__
    QVERIFY2(
        peakKib - restKib < cap / 1024 + 64 * 1024, qPrintable(QString::number(peakKib - restKib)));
#endif
}

void tst_HostilePeer::largePage_data()
{
    QTest::addColumn<QString>("unit"); // of the one large value
    QTest::addColumn<int>("units");
    QTest::addColumn<int>("keyFill"); // characters that lengthen every key of the page

    QTest::newRow("one 40 MB value") << "x" << 40 * 1000 * 1000 << 0;
    QTest::newRow("one 40 MB value, not ASCII")
        << QStringLiteral("\u00e9") << 20 * 1000 * 1000 << 0;
    QTest::newRow("500 keys of 80 kB") << "x" << 10 << 80 * 1000;
}

// A page within the cap but far larger than a page of ordinary rows: decoded, it costs a few
// times its bytes, and it is applied whole. The page waits behind an earlier one that shares a
// key and is held up by a lock, so that what is measured is the puller's part alone.
void tst_HostilePeer::largePage()
{
    QFETCH(QString, unit);
    QFETCH(int, units);
    QFETCH(int, keyFill);

    // GIVEN a server whose second page holds the large value or the long keys
    exec("TRUNCATE docs");
    exec("DELETE FROM sync.sync_table");
    const QByteArray fill(keyFill, 'k');
    const QString large = unit.repeated(units);
    const QByteArray largeMd5
        = QCryptographicHash::hash(large.toUtf8(), QCryptographicHash::Md5).toHex();
    auto page = [&](const char *keyPrefix, bool second) {
        QByteArray json = "[";
        for (int i = 0; i < 500; ++i) {
            const QByteArray key = (i == 0 || second ? fill + "key " : QByteArray(keyPrefix))
                + QByteArray::number(i);
            const QByteArray body = second && i == 0 ? large.toUtf8() : QByteArray("row");
            json += (i ? ",{\"k\":\"" : "{\"k\":\"") + key + "\",\"body\":\"" + body
                + "\",\"modified\":\"" + (second ? "2024-01-02" : "2024-01-01") + " 10:00:00\"}";
        }
        return json + "]";
    };
    const QByteArray firstAnswer = CannedSite::jsonAnswer(page("first ", false));
    QByteArray json = page("", true);
    const qint64 pageKib = json.size() / 1024;
    const QByteArray secondAnswer = CannedSite::jsonAnswer(json);
    json.clear();
    CannedSite site;
    int rowRequests = 0;
    site.setResponder([&](const CannedSite::Request &request) {
        if (request.path != QLatin1String("/GetTableData"))
            return CannedSite::jsonAnswer(QJsonArray());
        ++rowRequests;
        return rowRequests == 1 ? firstAnswer
            : rowRequests == 2  ? secondAnswer
                                : CannedSite::jsonAnswer(QJsonArray());
    });
    configure({{"apply_connections", "2"}, {"max_answer_bytes", "134217728"},
                  {"request_deadline", "120"}, {"pass_deadline", "240"}},
        hostileServer(site.serverPort(), "docs"));
    TableLock lock(*db, QStringLiteral("docs"));
    QVERIFY(lock.isHeld());
    logLines.clear();
    const qint64 restKib = restartPeak();

    // WHEN the second page has been read while the first waits on the lock
    auto *manager = new ClientManager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());
    QTRY_VERIFY_WITH_TIMEOUT(rowRequests >= 3, 60000);
    const qint64 heldKib = statusKib("VmHWM:") - restKib;
    lock.release();

    // THEN both pages are applied, the second's rows over the first's
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines.contains("I: end updateSyncTable \"hostile\" \"docs\""), 120000);
    delete manager;
    QCOMPARE(scalar("SELECT count(*) FROM docs"), QStringLiteral("999"));
    QCOMPARE(scalar(QStringLiteral("SELECT md5(body) FROM docs WHERE k = '%1key 0'")
                        .arg(QString::fromLatin1(fill))),
        QString::fromLatin1(largeMd5));
    QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM docs WHERE k LIKE '%1key %%' AND "
                                   "modified = '2024-01-02 10:00:00'")
                        .arg(QString::fromLatin1(fill))),
        QStringLiteral("500"));
    QCOMPARE(logLines.filter(QRegularExpression("^[WC]: ")), QStringList());
    // and reading the page cost at most two and a half times its bytes
    qDebug("page %lld KiB; read and held %lld KiB, peak after applying %lld KiB", pageKib, heldKib,
        statusKib("VmHWM:") - restKib);
#ifndef __SANITIZE_ADDRESS__
    QVERIFY2(heldKib < pageKib * 5 / 2 + 8 * 1024, qPrintable(QString::number(heldKib)));
#endif
}

void tst_HostilePeer::tlsAgainstPlainServer_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("detail"); // after "TLS handshake failed: "

    QTest::newRow("silent") << int(HostilePeer::Silent) << "no TLS answer within 1 s";
    QTest::newRow("closing") << int(HostilePeer::Closing) << "Connection closed";
    QTest::newRow("answering in plain text")
        << int(HostilePeer::PlainAnswer) << "SSL handshake failed";
}

// A plain server never completes a handshake: the pass fails on that, not on its deadline.
void tst_HostilePeer::tlsAgainstPlainServer()
{
    QFETCH(int, mode);
    QFETCH(QString, detail);

    // GIVEN a puller that speaks TLS to a plain server
    exec("DELETE FROM sync.sync_table");
    HostilePeer plain {HostilePeer::Mode(mode)};
    configure({{"request_deadline", "60"}, {"pass_deadline", "120"}, {"handshake_deadline", "1"}},
        hostileServer(plain.serverPort(), "items", SiteConfig::params({{"tls", "true"}})));
    logLines.clear();

    // WHEN the table is pulled
    auto *manager = new ClientManager(nullptr, db, *TestConfig::settings(), TestConfig::metrics());

    // THEN the pass fails on the handshake, with what went wrong in it
    const QString error = QStringLiteral("TLS handshake failed: ") + detail;
    QTRY_VERIFY_WITH_TIMEOUT(logLines.contains(failure("items", error)), 20000);
    delete manager;
    QVERIFY(plain.requests > 0);
    QVERIFY2(!logLines
                  .filter(QRegularExpression(
                      "^W: Pulling items from server hostile \\(127\\.0\\.0\\.1:\\d+\\): "
                      + QRegularExpression::escape(error) + "$"))
                  .isEmpty(),
        qPrintable(logLines.join('\n')));
    QCOMPARE(scalar("SELECT count(*) FROM sync.sync_table"), QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(tst_HostilePeer)
#include "tst_hostilepeer.moc"
