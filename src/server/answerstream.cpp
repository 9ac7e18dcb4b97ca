/*
 * Passes pieces of bytes from a writing thread to a reading one through a queue under one mutex.
 * write() blocks while the queue is over its window and wakes the reader only when the queue was
 * empty, so the reader has to keep taking until it gets nothing. take() signals the room it made,
 * and end() wakes the reader once more so that it can see isFinished() turn true.
 */
#include "server/answerstream.h"

#include <chrono>

void SyncServerAnswerStream::setWake(const std::function<void()> &wakeReader)
{
    const std::lock_guard<std::mutex> locker(mutex);
    wake = wakeReader;
}

bool SyncServerAnswerStream::write(const QByteArray &bytes, const QDeadlineTimer &deadline)
{
    if (bytes.isEmpty())
        return true;
    bool first = false;
    {
        std::unique_lock<std::mutex> locker(mutex);
        // Tested before the append, so one write may overshoot: with one byte less than Window
        // waiting, a piece of any size still goes in.
        while (!cancelled && waiting >= Window) {
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                return false;
            // A negative remaining time means a deadline that never expires.
            if (left < 0)
                roomMade.wait(locker);
            else
                roomMade.wait_for(locker, std::chrono::milliseconds(left));
        }
        if (cancelled)
            return false;
        first = pieces.isEmpty();
        pieces.append(bytes);
        waiting += bytes.size();
    }
    if (first)
        wakeReader();
    return true;
}

void SyncServerAnswerStream::end(bool complete)
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        if (ended)
            return;
        ended = true;
        whole = complete;
    }
    wakeReader();
}

void SyncServerAnswerStream::wakeReader()
{
    // Copied under the lock but called without it, so that the callback may itself call take() or
    // cancel() without a deadlock.
    std::function<void()> call;
    {
        const std::lock_guard<std::mutex> locker(mutex);
        call = wake;
    }
    if (call)
        call();
}

QByteArray SyncServerAnswerStream::take(int most)
{
    QByteArray taken;
    {
        const std::lock_guard<std::mutex> locker(mutex);
        while (!pieces.isEmpty()
            && (taken.isEmpty() || taken.size() + pieces.first().size() <= most)) {
            if (taken.isEmpty())
                taken = pieces.takeFirst();
            else
                taken += pieces.takeFirst();
        }
        waiting -= taken.size();
    }
    if (!taken.isEmpty())
        roomMade.notify_all();
    return taken;
}

bool SyncServerAnswerStream::isFinished(bool &complete)
{
    const std::lock_guard<std::mutex> locker(mutex);
    complete = whole;
    return ended && pieces.isEmpty();
}

void SyncServerAnswerStream::cancel()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        cancelled = true;
        pieces.clear();
        waiting = 0;
        wake = nullptr;
    }
    roomMade.notify_all();
}
