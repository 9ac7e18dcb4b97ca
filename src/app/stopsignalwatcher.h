#ifndef APP_STOPSIGNALWATCHER_H
#define APP_STOPSIGNALWATCHER_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a signal on the main thread: the handler only writes the
// signal's number into a socket pair, which a QSocketNotifier reads in the event loop. After the
// first signal a second one ends the process at once, as if nothing were watching.
class StopSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit StopSignalWatcher(QObject *parent);
    ~StopSignalWatcher() override;

    bool isWatching() const { return notifier != nullptr; }

signals:
    void stopRequested(const QString &signalName);

private:
    Q_DISABLE_COPY(StopSignalWatcher)

    static void handle(int signalNumber);
    void readSignal();

    static int writeEnd;
    int readEnd = -1;
    QSocketNotifier *notifier = nullptr;
};

#endif // APP_STOPSIGNALWATCHER_H
