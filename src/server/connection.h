#ifndef SERVER_CONNECTION_H
#define SERVER_CONNECTION_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <atomic>
#include <memory>

#include "config/settings.h"

class QTimer;
class SyncServerAnswerStream;
class SyncServerConnectionHost;
class SyncServerRequest;

// One accepted sync connection on the server's I/O thread, without a thread or a database
// connection of its own: reads the request head without blocking, answers what needs no data at
// once, hands a data request to the pool through its host (the dispatcher) and sends the answer
// as the peer takes it. One request per connection; the object deletes itself when the connection
// ends.
class SyncServerConnection : public QObject
{
    Q_OBJECT
public:
    // A connection whose request head has not ended within this time, or has grown beyond
    // maxHeadSize bytes, is closed without an answer.
    static constexpr int defaultHeadTimeoutMs = 30000;
    static constexpr int maxHeadSize = 64 * 1024;
    // Apply to connections accepted afterwards; for tests.
    static void setHeadTimeout(int milliseconds);
    static int headTimeout();
    // A peer that has not taken the whole answer within this time, from the end of its request
    // head, is cut off, so one that stops reading cannot hold its connection for ever.
    static constexpr int defaultAnswerTimeoutMs = 120000;
    static void setAnswerTimeout(int milliseconds);

    // peerAddress: as the log names it (SyncServerAddressLimits::textOf).
    SyncServerConnection(
        quint64 id, const QString &peerAddress, SyncServerConnectionHost &host, QObject *parent);

    // False when the descriptor cannot be taken over; it is closed then. handshakeCounted: the
    // listener counted a TLS handshake for it, which lasts until the connection is encrypted.
    bool adopt(qintptr descriptor, bool handshakeCounted);
    quint64 id() const { return connectionId; }
    const QString &peerAddress() const { return peer; }
    bool isReadingHead() const { return state == State::Head; }
    // Bytes have come that the connection has not read yet: its request is on its way.
    bool hasUnreadBytes() const;
    // The peer of a connected socket has sent bytes not read yet. Any thread.
    static bool bytesWaiting(qintptr descriptor);
    // Its handshake is still counted for its address.
    bool countsHandshake() const { return handshaking; }
    // The answer to the data request handed to the pool.
    void sendAnswer(const QByteArray &answer);
    // The same, as the worker writes it into stream; the connection is closed once the stream
    // has ended whole, cut off when it ends otherwise.
    void sendStream(const std::shared_ptr<SyncServerAnswerStream> &stream);
    // The stream has more, or has ended.
    void streamMoved();
    // The request waits for a change (long poll): it counts against the wait cap from now on,
    // until the connection ends.
    bool waits() const { return inWaitClass; }
    void startWaiting() { inWaitClass = true; }
    // The request is parked until deadline (QDeadlineTimer's milliseconds), then the host is told
    // (waitEnded). answer: its answer then, or when the server stops first.
    void hold(const QByteArray &answer, qint64 deadline);
    bool holdsAnswer() const { return !heldAnswer.isEmpty(); }
    void sendHeld();
    // Closes at once, without a word to the peer.
    void abort();

private:
    Q_DISABLE_COPY(SyncServerConnection)

    enum class State { Head, Waiting, Sending, Closing, Closed };

    void readHead();
    void handle(const SyncServerRequest &request);
    void writeMore();
    void close();
    void dropStream();
    void timedOut();
    void socketError();
    void ended();
    bool fixedAnswer(const SyncServerRequest &request, QByteArray &answer) const;
    bool startEncryption(const ServerSettings &settings);
    void endHandshake();

    const quint64 connectionId;
    SyncServerConnectionHost &host;
    QTcpSocket *socket = nullptr;
    QTimer *timer = nullptr;
    State state = State::Head;
    const QString peer;
    bool handshaking = false;
    QByteArray head;
    QByteArray pending; // the answer, freed once handed to the socket in whole
    int handedOver = 0;
    std::shared_ptr<SyncServerAnswerStream> stream; // the rest of the answer, when streamed
    bool dataAnswer = false;
    bool inWaitClass = false;
    bool deadlinePending = false; // the timer runs to the end of the wait
    QByteArray heldAnswer;

    static std::atomic<int> headTimeoutMs;
    static std::atomic<int> answerTimeoutMs;
};

#endif // SERVER_CONNECTION_H
