#include "syncserverthread.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTimer>

#include "appconfiguris.h"
#include "db/dbmanager.h"
#include "syncserver_ns.h"
#include "syncserverauth.h"
#include "syncserverrequest.h"
#include "syncservertables.h"
#include "syncservertls.h"

using namespace SyncServer_NS;

static bool isEmptyPage(const QJsonDocument &doc)
{
    return doc.isArray() ? doc.array().isEmpty() : doc.isObject() && doc.object().isEmpty();
}

// A peer on IPv4 reaching a listener on all addresses shows as ::ffff:a.b.c.d; log a.b.c.d.
static QString peerAddressText(const QAbstractSocket *socket)
{
    const QHostAddress address = socket->peerAddress();
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4).toString() : address.toString();
}

std::atomic<int> SyncServerThread::headTimeoutMs {SyncServerThread::defaultHeadTimeoutMs};
std::atomic<int> SyncServerThread::answerTimeoutMs {SyncServerThread::defaultAnswerTimeoutMs};

void SyncServerThread::setAnswerTimeout(int milliseconds)
{
    answerTimeoutMs = milliseconds;
}

void SyncServerThread::setHeadTimeout(int milliseconds)
{
    headTimeoutMs = milliseconds;
}

int SyncServerThread::headTimeout()
{
    return headTimeoutMs;
}

SyncServerThread::SyncServerThread(int socketDescriptor, QObject *parent)
    : QThread(parent)
    , socketDescriptor(socketDescriptor)
{ }

SyncServerThread::~SyncServerThread() { }

void SyncServerThread::stop()
{
    stopRequested = true;
    quit();
}

void SyncServerThread::run()
{
    const bool tls = SyncServerTls::isConfigured();
    tcpSocket = tls ? new QSslSocket() : new QTcpSocket();
    if (!tcpSocket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        emit error(tcpSocket->error());
        delete tcpSocket;
        tcpSocket = nullptr;
        return;
    }
    if (tls && !startEncryption()) {
        tcpSocket->abort();
        delete tcpSocket;
        tcpSocket = nullptr;
        return;
    }
    connect(tcpSocket, &QTcpSocket::readyRead, this, &SyncServerThread::readSocket,
        Qt::DirectConnection);
    connect(tcpSocket, &QTcpSocket::disconnected, this, &SyncServerThread::disconnected,
        Qt::DirectConnection);

    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &timer, [this] {
        if (answered && tcpSocket) {
            // The answer is out but the peer has not taken it.
            tcpSocket->abort();
            return;
        }
        answered = true;
        closeConnection();
    });
    headTimer = &timer;
    timer.start(headTimeoutMs);

    exec();

    // Ended by stop() rather than by the connection closing: release here.
    headTimer = nullptr;
    if (tcpSocket)
        tcpSocket->abort();
    if (tcpSocket || dbManager)
        disconnected();
}

// The handshake runs in the event loop, within the head time-out.
bool SyncServerThread::startEncryption()
{
    QSslConfiguration configuration;
    QString problem;
    if (!SyncServerTls::configuration(configuration, problem)) {
        qCritical() << "TLS not available, connection closed:" << problem;
        return false;
    }
    auto *socket = static_cast<QSslSocket *>(tcpSocket);
    socket->setSslConfiguration(configuration);
    connect(
        socket, &QAbstractSocket::errorOccurred, socket,
        [socket](QAbstractSocket::SocketError socketError) {
            if (socketError != QAbstractSocket::SslHandshakeFailedError)
                return;
            qWarning() << "TLS handshake failed, peer" << peerAddressText(socket)
                       << socket->errorString();
            QTimer::singleShot(0, socket, [socket] { socket->abort(); });
        },
        Qt::DirectConnection);
    socket->startServerEncryption();
    return true;
}

void SyncServerThread::disconnected()
{
    if (tcpSocket) {
        disconnect(tcpSocket, &QTcpSocket::readyRead, this, &SyncServerThread::readSocket);
        tcpSocket->deleteLater();
        tcpSocket = nullptr;
    }
    releaseDatabase();
    exit(0);
}

void SyncServerThread::releaseDatabase()
{
    if (!dbManager)
        return;
    const QString name = dbManager->connectionName();
    delete dbManager;
    dbManager = nullptr;
    QSqlDatabase::removeDatabase(name);
}

// One request per connection: whatever follows the first head is never looked at.
void SyncServerThread::readSocket()
{
    if (!tcpSocket || answered)
        return;
    if (tcpSocket->state() != QAbstractSocket::ConnectedState) {
        closeConnection();
        return;
    }
    const int scanned = head.size();
    head += tcpSocket->read(maxHeadSize + 1 - scanned);
    const int length = SyncServerRequest::headLength(head, scanned);
    if (length == 0 && head.size() <= maxHeadSize)
        return;

    answered = true;
    if (headTimer)
        headTimer->stop();
    QJsonDocument doc;
    bool compress = false;
    const bool dataAnswer = length > 0 && length <= maxHeadSize
        && answerRequest(SyncServerRequest(head.left(length)), doc, compress);
    head.clear();
    // The answer is built: the database connection is not needed while a slow peer reads it.
    releaseDatabase();
    const QDeadlineTimer deadline(answerTimeoutMs.load());
    if (dataAnswer) {
        QByteArray body;
        if (!doc.isNull())
            body = doc.toJson(QJsonDocument::Indented);
        if (compress)
            body = qCompress(body);

        // In pieces, each waited for, so a peer that stops reading is noticed.
        const qint64 size = body.size();
        for (qint64 sent = 0; sent < size && !stopRequested;) {
            if (deadline.hasExpired()) {
                qWarning() << "Answer not taken by the peer in time, closing";
                tcpSocket->abort();
                break;
            }
            const qint64 piece = qMin<qint64>(1024, size - sent);
            const qint64 written = tcpSocket->write(body.constData() + sent, piece);
            if (written < 0) {
                qWarning() << written << tcpSocket->errorString();
                break;
            }
            const bool done = tcpSocket->waitForBytesWritten(1000);
            if (!tcpSocket) {
                qWarning() << QStringLiteral("tcpSocket = 0");
                break;
            }
            if (!done && tcpSocket->error() != QAbstractSocket::SocketTimeoutError) {
                qWarning() << tcpSocket->errorString();
                break;
            }
            sent += piece;
        }
    }
    closeConnection();
    // close() waits for the peer to take what is still buffered; not for ever.
    if (tcpSocket && headTimer)
        headTimer->start(qMax<qint64>(0, deadline.remainingTime()));

    if (dataAnswer) {
        // The binary form's validation catches documents it cannot carry; a null one (failed
        // export) always fails it. An empty page has no binary form in Qt 5.15 either, but is
        // no fault. The answer does not depend on the check, so the peer does not wait for it.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        const QByteArray binary = doc.toBinaryData();
        if (!isEmptyPage(doc)
            && QJsonDocument::fromBinaryData(binary, QJsonDocument::Validate).isNull()) {
            qWarning() << "problem with binary data !!!";
            qWarning() << binary;
        }
        QT_WARNING_POP
    }
}

// Writes every answer but the body of a data answer. True for a data request: the export has
// filled doc (or left it null on failure) and the data head is written.
bool SyncServerThread::answerRequest(
    const SyncServerRequest &request, QJsonDocument &doc, bool &compress)
{
    // Without a valid signature, when one is asked for, no answer at all.
    if (!request.isValid() || !SyncServerAuth::admits(request, peerAddressText(tcpSocket)))
        return false;
    if (request.method() != HTTP_METHOD_GET) {
        // POST is accepted but does nothing.
        if (request.method() != HTTP_METHOD_POST
            && tcpSocket->state() == QAbstractSocket::ConnectedState)
            tcpSocket->write(HTML_NOT_ALLOWED_METHOD_ERROR.toUtf8());
        return false;
    }
    const QString path = request.path();
    const bool updated = path == AppConfigUris_NS::PATH_UPDATED;
    if (!updated && path != AppConfigUris_NS::PATH_DELETED) {
        tcpSocket->write(HTTP_HEADER_NOT_FOUND.toUtf8());
        tcpSocket->write(HTML_NOT_FOUND.toUtf8());
        return false;
    }
    if (!request.hasTable()) {
        tcpSocket->write(HTTP_HEADER.toUtf8());
        tcpSocket->write("Missing table parameter");
        return false;
    }

    const QDateTime since = request.since();
    const QString table = request.table();
    const QString triggerTable = request.triggerTable();
    const long offset = request.offset();
    const QString after = request.after();
    compress = request.compress();
    QString filter;
    if (!SyncServerTables::admits(
            request, updated, peerAddressText(tcpSocket), [this] { return openDatabase(); },
            filter)) {
        // The answer of a failed export: the head and no body.
        tcpSocket->write(compress ? HTTP_HEADER_JSON_GZ.toUtf8() : HTTP_HEADER_JSON.toUtf8());
        return true;
    }
    openDatabase();
    if (updated)
        dbManager->getTableContent(doc, table, triggerTable, since, filter, offset, after);
    else
        dbManager->getDeletedTableContent(doc, table, triggerTable, since, offset, after);
    tcpSocket->write(compress ? HTTP_HEADER_JSON_GZ.toUtf8() : HTTP_HEADER_JSON.toUtf8());
    return true;
}

// Opened only for a request that passed the peer check and names a table.
DbManager *SyncServerThread::openDatabase()
{
    if (!dbManager)
        dbManager = new DbManager(QString::number(socketDescriptor), false);
    return dbManager;
}

// Lets the socket send what it still holds; disconnected() follows, at once when nothing is
// left. The database connection goes first: once the socket is closed its descriptor number
// can be handed to a new connection, whose database connection takes the name from it.
void SyncServerThread::closeConnection()
{
    releaseDatabase();
    if (!tcpSocket)
        return;
    tcpSocket->flush();
    if (tcpSocket)
        tcpSocket->close();
}
