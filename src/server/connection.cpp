#include "server/connection.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QHostAddress>
#include <QSslSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include "ops/metrics.h"
#include "protocol/names.h"
#include "server/answers.h"
#include "server/answerstream.h"
#include "server/auth.h"
#include "server/burstlog.h"
#include "server/connectionhost.h"
#include "server/counters.h"
#include "server/request.h"
#include "server/tls.h"

using namespace SyncServer_NS;

namespace {

// At most this much of an answer waits in the socket's buffer at a time, so that the answer is
// held once, not twice, while a slow peer reads it.
const int SendPiece = 64 * 1024;

} // namespace

std::atomic<int> SyncServerConnection::headTimeoutMs {SyncServerConnection::defaultHeadTimeoutMs};
std::atomic<int> SyncServerConnection::answerTimeoutMs {
    SyncServerConnection::defaultAnswerTimeoutMs};

void SyncServerConnection::setHeadTimeout(int milliseconds)
{
    headTimeoutMs = milliseconds;
}

int SyncServerConnection::headTimeout()
{
    return headTimeoutMs;
}

void SyncServerConnection::setAnswerTimeout(int milliseconds)
{
    answerTimeoutMs = milliseconds;
}

SyncServerConnection::SyncServerConnection(
    quint64 id, const QString &peerAddress, SyncServerConnectionHost &host, QObject *parent)
    : QObject(parent)
    , connectionId(id)
    , host(host)
    , peer(peerAddress)
{ }

bool SyncServerConnection::adopt(qintptr descriptor, bool handshakeCounted)
{
    const ServerSettings settings = host.settings();
    const bool tls = settings.tlsConfigured();
    handshaking = handshakeCounted;
    socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(
            descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(int(descriptor));
        return false;
    }
    // The listener counted under settings read a moment earlier.
    if (!tls)
        endHandshake();
    if (tls && !startEncryption(settings)) {
        socket->abort();
        return false;
    }
    // What a peer sends beyond its head is never read: do not buffer more of it than a head.
    socket->setReadBufferSize(maxHeadSize + 1);
    timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &SyncServerConnection::timedOut);
    timer->start(headTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this, &SyncServerConnection::readHead);
    connect(socket, &QTcpSocket::bytesWritten, this, &SyncServerConnection::writeMore);
    connect(socket, &QTcpSocket::disconnected, this, &SyncServerConnection::ended);
    // A peer's request has mostly arrived with the connection: read it now, so that the
    // connection does not count as idle (and may be closed to make room) while connections
    // accepted after it are taken over. Finding nothing yet sets a time-out error, which is
    // none: the error signal is connected afterwards.
    if (!tls)
        socket->waitForReadyRead(0);
    if (state != State::Closed)
        connect(socket, &QTcpSocket::errorOccurred, this, &SyncServerConnection::socketError);
    return true;
}

bool SyncServerConnection::hasUnreadBytes() const
{
    return socket && (socket->bytesAvailable() > 0 || bytesWaiting(socket->socketDescriptor()));
}

bool SyncServerConnection::bytesWaiting(qintptr descriptor)
{
    char byte = 0;
    return ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The handshake runs in the event loop, within the head time-out.
bool SyncServerConnection::startEncryption(const ServerSettings &settings)
{
    QSslConfiguration configuration;
    QString problem;
    if (!SyncServerTls::configuration(settings, configuration, problem)) {
        qCritical() << "TLS not available, connection closed:" << problem;
        return false;
    }
    auto *tlsSocket = static_cast<QSslSocket *>(socket);
    tlsSocket->setSslConfiguration(configuration);
    connect(tlsSocket, &QAbstractSocket::errorOccurred, this,
        [this, tlsSocket](QAbstractSocket::SocketError socketError) {
            if (socketError != QAbstractSocket::SslHandshakeFailedError)
                return;
            qWarning() << "TLS handshake failed, peer" << peer << tlsSocket->errorString();
            QTimer::singleShot(0, this, [this] { abort(); });
        });
    connect(tlsSocket, &QSslSocket::encrypted, this, &SyncServerConnection::endHandshake);
    tlsSocket->startServerEncryption();
    return true;
}

void SyncServerConnection::endHandshake()
{
    if (!handshaking)
        return;
    handshaking = false;
    host.handshakeEnded(this);
}

// One request per connection: whatever follows the first head is never looked at.
void SyncServerConnection::readHead()
{
    if (state != State::Head)
        return;
    const int scanned = head.size();
    head += socket->read(maxHeadSize + 1 - scanned);
    const int length = SyncServerRequest::headLength(head, scanned);
    if (length == 0 && head.size() <= maxHeadSize)
        return;

    host.headEnded(this);
    timer->start(answerTimeoutMs);
    if (length == 0 || length > maxHeadSize) {
        ++host.counters().headRefused;
        close();
        return;
    }
    const SyncServerRequest request(head.left(length));
    head = QByteArray();
    handle(request);
}

void SyncServerConnection::handle(const SyncServerRequest &request)
{
    QByteArray answer;
    if (fixedAnswer(request, answer)) {
        ++host.counters().otherAnswered;
        state = State::Sending;
        pending = answer;
        writeMore();
        return;
    }
    state = State::Waiting;
    dataAnswer = true;
    host.submit(this, request);
}

// Every answer but that of a data request, which needs the database: true with the answer
// (empty for a request that draws none).
bool SyncServerConnection::fixedAnswer(const SyncServerRequest &request, QByteArray &answer) const
{
    const ServerSettings settings = host.settings();
    // A scraper cannot sign: the metrics have an address list of their own.
    if (request.isValid() && request.method() == HTTP_METHOD_GET && request.path() == Metrics::Path
        && Metrics::servesTo(settings, socket->peerAddress())) {
        answer = host.metrics().httpAnswer();
        host.metrics().countScrape();
        return true;
    }
    // Without a valid signature, when one is asked for, no answer at all; a peer that signs
    // is told why.
    if (!request.isValid())
        return true;
    QString refusal;
    if (!SyncServerAuth::fromSettings(settings).admits(
            request, peer, host.seenSignatures(), &refusal)) {
        if (request.isSigned())
            answer = refusedAnswer(refusal);
        return true;
    }
    if (request.method() != HTTP_METHOD_GET) {
        // POST is accepted but does nothing.
        if (request.method() != HTTP_METHOD_POST)
            answer = HTML_NOT_ALLOWED_METHOD_ERROR.toUtf8();
        return true;
    }
    const QString path = request.path();
    if (path != Protocol_NS::PATH_UPDATED && path != Protocol_NS::PATH_DELETED
        && path != Protocol_NS::PATH_RANGE_DIGEST && path != Protocol_NS::PATH_RANGE_ROWS
        && path != Protocol_NS::PATH_RANGES && path != Protocol_NS::PATH_COPY) {
        answer = HTTP_HEADER_NOT_FOUND.toUtf8() + HTML_NOT_FOUND.toUtf8();
        return true;
    }
    if (!request.hasTable()) {
        answer = HTTP_HEADER.toUtf8() + "Missing table parameter";
        return true;
    }
    return false;
}

void SyncServerConnection::sendAnswer(const QByteArray &answer)
{
    if (state != State::Waiting)
        return;
    state = State::Sending;
    pending = answer;
    // A request that waited has the whole answer time to be taken.
    if (inWaitClass) {
        deadlinePending = false;
        heldAnswer = QByteArray();
        timer->start(answerTimeoutMs);
    }
    writeMore();
}

void SyncServerConnection::hold(const QByteArray &answer, qint64 deadline)
{
    if (state != State::Waiting)
        return;
    heldAnswer = answer;
    deadlinePending = true;
    timer->start(int(qBound<qint64>(0, deadline - QDeadlineTimer::current().deadline(),
        qint64(Protocol_NS::MaxWaitSeconds) * 1000)));
}

void SyncServerConnection::sendHeld()
{
    if (holdsAnswer())
        sendAnswer(heldAnswer);
}

void SyncServerConnection::sendStream(const std::shared_ptr<SyncServerAnswerStream> &answer)
{
    if (state != State::Waiting) {
        answer->cancel();
        return;
    }
    stream = answer;
    sendAnswer(QByteArray());
}

void SyncServerConnection::streamMoved()
{
    writeMore();
}

// Hands the answer to the socket a piece at a time as the peer takes it; what is handed over
// is freed at once. A streamed answer is taken from its stream as the socket empties.
void SyncServerConnection::writeMore()
{
    if (state != State::Sending)
        return;
    for (;;) {
        while (handedOver < pending.size() && socket->bytesToWrite() < SendPiece) {
            const int piece = qMin(SendPiece, pending.size() - handedOver);
            const qint64 written = socket->write(pending.constData() + handedOver, piece);
            if (written < 0) {
                qWarning() << written << socket->errorString();
                abort();
                return;
            }
            handedOver += int(written);
        }
        if (handedOver < pending.size() || !stream || socket->bytesToWrite() >= SendPiece)
            break;
        pending = stream->take(SendPiece);
        handedOver = 0;
        if (pending.isEmpty())
            break;
    }
    if (handedOver < pending.size())
        return;
    bool complete = true;
    if (stream && !stream->isFinished(complete))
        return;
    if (!complete) {
        // The peer sees the answer end without its end: the worker's export failed.
        abort();
        return;
    }
    close();
}

// A worker still writing the stream stops.
void SyncServerConnection::dropStream()
{
    if (!stream)
        return;
    stream->cancel();
    stream.reset();
}

// Lets the socket send what it still holds; ended() follows, at once when nothing is left.
void SyncServerConnection::close()
{
    state = State::Closing;
    pending = QByteArray();
    dropStream();
    socket->disconnectFromHost();
}

void SyncServerConnection::timedOut()
{
    switch (state) {
    case State::Head:
        // The peer gets no answer and has the rest of the answer time to take the close.
        host.headEnded(this);
        ++host.counters().headRefused;
        timer->start(answerTimeoutMs);
        close();
        return;
    case State::Waiting:
        if (deadlinePending) {
            // A request built anew when its wait ends is answered as it is built, within the
            // answer time.
            deadlinePending = false;
            timer->start(answerTimeoutMs);
            host.waitEnded(this);
            return;
        }
        ++host.counters().answerTimedOut;
        if (host.waitLog().opens())
            qWarning() << "No worker free to answer in time, closing";
        abort();
        return;
    case State::Sending:
        ++host.counters().answerTimedOut;
        qWarning() << "Answer not taken by the peer in time, closing";
        abort();
        return;
    case State::Closing:
    case State::Closed:
        abort();
        return;
    }
}

void SyncServerConnection::socketError()
{
    if (state == State::Sending && dataAnswer)
        qWarning() << socket->errorString();
    abort();
}

void SyncServerConnection::abort()
{
    if (state == State::Closed)
        return;
    if (socket)
        socket->abort();
    ended();
}

void SyncServerConnection::ended()
{
    if (state == State::Closed)
        return;
    if (state == State::Head)
        host.headEnded(this);
    else if (state == State::Waiting)
        host.cancel(this);
    state = State::Closed;
    pending = QByteArray();
    head = QByteArray();
    dropStream();
    if (timer)
        timer->stop();
    host.remove(this);
    deleteLater();
}
