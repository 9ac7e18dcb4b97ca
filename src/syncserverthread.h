#ifndef SYNCSERVERTHREAD_H
#define SYNCSERVERTHREAD_H

#include <QByteArray>
#include <QTcpSocket>
#include <QThread>

#include <atomic>

class DbManager;
class QJsonDocument;
class QTimer;
class SyncServerRequest;

// One accepted sync connection: adopts the socket descriptor, opens its own database
// connection and answers one request in its own thread. The object itself lives in the thread
// that created it; readSocket and disconnected run in the connection's thread.
class SyncServerThread : public QThread
{
    Q_OBJECT
public:
    // A connection whose request head has not ended within this time, or has grown beyond
    // maxHeadSize bytes, is closed without an answer.
    static constexpr int defaultHeadTimeoutMs = 30000;
    static constexpr int maxHeadSize = 64 * 1024;
    // Applies to connections started afterwards; for tests.
    static void setHeadTimeout(int milliseconds);
    static int headTimeout();
    // A peer that has not taken the whole answer within this time, from the end of its request
    // head, is cut off, so one that stops reading cannot hold its thread for ever.
    static constexpr int defaultAnswerTimeoutMs = 120000;
    static void setAnswerTimeout(int milliseconds);

    SyncServerThread(int socketDescriptor, QObject *parent);
    ~SyncServerThread() override;

    // Any thread: closes the connection without waiting for the peer and ends the thread soon.
    void stop();

signals:
    void error(QTcpSocket::SocketError socketError);

public slots:
    void readSocket();
    void disconnected();

protected:
    void run() override;

private:
    Q_DISABLE_COPY(SyncServerThread)

    bool answerRequest(const SyncServerRequest &request, QJsonDocument &doc, bool &compress);
    bool startEncryption();
    DbManager *openDatabase();
    void closeConnection();
    void releaseDatabase();

    int socketDescriptor;
    QTcpSocket *tcpSocket = nullptr;
    DbManager *dbManager = nullptr;

    QByteArray head;
    QTimer *headTimer = nullptr;
    bool answered = false;
    std::atomic<bool> stopRequested {false};

    static std::atomic<int> headTimeoutMs;
    static std::atomic<int> answerTimeoutMs;
};

#endif // SYNCSERVERTHREAD_H
