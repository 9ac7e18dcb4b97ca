#ifndef SERVER_ANSWERSTREAM_H
#define SERVER_ANSWERSTREAM_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <condition_variable>
#include <functional>
#include <mutex>

// An answer handed from a worker to its connection in pieces as the worker produces them, for
// answers too large to be built whole first. The worker writes, the connection takes; a writer
// that gets ahead of the peer by Window bytes waits, so the server holds at most about that much
// of one answer. Shared by both threads (std::shared_ptr); every member may be called from any
// thread.
class SyncServerAnswerStream
{
public:
    static constexpr int Window = 8 * 1024 * 1024;

    // Called, without the stream's lock, when bytes come to an empty stream or it ends; the
    // connection then takes them. Set before the first write.
    void setWake(const std::function<void()> &wake);

    // Writer: appends bytes, waiting while Window bytes are not taken yet. False when the
    // reader has gone or the deadline passes first: the writer stops then.
    bool write(const QByteArray &bytes, const QDeadlineTimer &deadline);
    // Writer: no more bytes; complete: the answer is whole, otherwise it is cut off.
    void end(bool complete);

    // Reader: what is waiting, at most most bytes' worth of pieces (at least one piece).
    QByteArray take(int most);
    // Reader: everything is taken and the writer has ended; complete as it ended.
    bool isFinished(bool &complete);
    // Reader: it takes nothing more; a waiting writer returns at once.
    void cancel();

private:
    void wakeReader();

    std::mutex mutex;
    std::condition_variable roomMade;
    std::function<void()> wake;
    QList<QByteArray> pieces;
    qint64 waiting = 0; // bytes written and not taken
    bool ended = false;
    bool whole = false;
    bool cancelled = false;
};

#endif // SERVER_ANSWERSTREAM_H
