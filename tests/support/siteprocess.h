#ifndef SITEPROCESS_H
#define SITEPROCESS_H

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One site: the built program run as a process with -p and -c, its log (standard error)
// collected as it comes. Stopped when destroyed.
class SiteProcess : public QObject
{
    Q_OBJECT
public:
    explicit SiteProcess(const QString &name, QObject *parent = nullptr);
    ~SiteProcess() override;

    // A port that nothing listens on right now.
    static quint16 freePort();

    // Starts the program and waits until it accepts connections on port.
    bool start(const QString &configPath, quint16 port, QString *error = nullptr);
    void stop();
    // Sends the running program a signal (SIGTERM, SIGINT, ...).
    void signal(int number);
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    quint16 port() const { return m_port; }
    // Of the last run, once stopped: whether it exited by itself, and with which status.
    bool exitedNormally() const { return process.exitStatus() == QProcess::NormalExit; }
    int exitCode() const { return process.exitCode(); }

    QString log();
    // The log lines that contain text.
    QStringList lines(const QString &text);
    int count(const QString &text) { return lines(text).size(); }

private:
    static bool accepts(quint16 port);

    QString name;
    quint16 m_port = 0;
    QTemporaryDir home;
    QProcess process;
    QByteArray err;
};

#endif // SITEPROCESS_H
