#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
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
        CaseVariantKey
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
                if (head.contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                    socket->setProperty("answered", true);
                    ++requests;
                    answer(socket, head);
                }
            });
        }
    }
    void answer(QTcpSocket *socket, const QByteArray &head);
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
    }
    socket->disconnectFromHost();
}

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

private:
    void exec(const QString &sql);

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
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5"); // restarts the peak resident size from here
    clearRefs.close();
    const qint64 restKib = statusKib("VmRSS:");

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
        QTRY_VERIFY(logLines.contains(QStringLiteral("W: ERROR: syncronization failed! Table: "
                                                     "\"items\" Client: \"hostile\" Error: \"%1\"")
                                          .arg(error)));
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

QTEST_GUILESS_MAIN(tst_HostilePeer)
#include "tst_hostilepeer.moc"
