#ifndef CLIENT_TABLEVERIFY_H
#define CLIENT_TABLEVERIFY_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include "client/transport.h"
#include "config/settings.h"
#include "db/rangedigest.h"

class ClientRangeFetch;
class ClientVerifyLocal;
class DbManager;
class QTimer;

// Compares the local table with a remote server's by key ranges: the digests of the parts of a
// range, here and there, and only where they differ the parts of that part, down to ranges of at
// most Protocol_NS::RangeLeafRows rows at the server, whose rows' hashes are compared. With
// repair, each such range is made equal to the server's: its rows fetched and applied where they
// differ, the local rows that the server lacks deleted, in one transaction a range. Ends with
// finished, after which summary() holds the outcome.
class ClientTableVerify : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QString serverId;
        QString ip;
        quint16 port = 0;
        ClientTransport transport;
        QString serverTable; // as the server names it
        QString localTable;
        QString filter; // the pull's own row filter
        bool repair = false;
        int requestDeadline = 300000; // msecs a request may take
        int deadline = 3600000; // msecs the whole compare may take
        qint64 maxAnswerBytes = 256 * 1024 * 1024;
    };
    struct Summary
    {
        enum class Outcome { Equal, Different, Failed };
        Outcome outcome = Outcome::Failed;
        QString error;
        bool unsupported = false; // the server does not know the compare
        qint64 rowsHere = 0;
        qint64 rowsThere = 0;
        int rangesCompared = 0;
        int rangesDiffering = 0; // ranges whose rows were found to differ
        qint64 missingHere = 0;
        qint64 missingThere = 0;
        qint64 different = 0;
        qint64 inserted = 0;
        qint64 replaced = 0;
        qint64 deleted = 0;
        int requests = 0;
        qint64 bytesReceived = 0;
        qint64 bytesSent = 0;
    };

    ClientTableVerify(QObject *parent, const DbManager *source, const Settings &settings);
    // The settings of a compare of table against server, within the pulling side's limits.
    static Settings settingsFor(const RemoteServerSettings &server,
        const PulledTableSettings &table, const PullSettings &limits, bool repair);

    // Returns at once.
    void start();
    const Summary &summary() const { return result; }
    // What the verify command prints: a line with the outcome, then the figures.
    QStringList summaryLines() const;

signals:
    void finished();

private:
    enum class Step { Parts, Hashes, Rows };
    struct Task
    {
        Step step;
        RangeDigest::Range range;
        QList<QStringList> extraKeys; // Rows: the local keys the server lacks
        qint64 missing = 0; // Rows: the rows missing here
        qint64 different = 0; // Rows: the rows that differ
    };
    // Local rows a range's hashes are read for at most; a range with more is cut locally first.
    static const int LocalLeafRows = 100000;
    // Requests a compare sends at most, whatever the server answers.
    static const int MaxRequests = 1000000;
    // Ranges waiting to be compared at most: a server whose parts do not shrink cannot make the
    // list grow without end.
    static const int MaxPendingRanges = 100000;

    void openLocal();
    void startRoot();
    void next();
    void request(const Task &task);
    QUrl urlOf(const Task &task) const;
    void answered(int status, const QByteArray &text, const QString &error);
    bool readObject(const QByteArray &text, QJsonObject &object);
    bool checkShape(const QJsonObject &answer);
    bool readBound(const QJsonValue &value, QStringList &bound) const;
    void takeParts(const Task &task, const QJsonObject &answer);
    bool readParts(const Task &task, const QJsonObject &answer, QVector<RangeDigest::Part> &parts);
    void compareParts(const Task &task, const QVector<RangeDigest::Part> &there,
        const QVector<RangeDigest::Part> &here);
    void takeHashes(const Task &task, const QJsonObject &answer);
    bool readHashes(const QJsonObject &answer, QMap<QStringList, QString> &hashes);
    void compareRows(const Task &task, const QMap<QStringList, QString> &there,
        const QVector<RangeDigest::RowHash> &here);
    void takeRows(const Task &task, const QByteArray &text);
    void repaired(const Task &task);
    QString localFilter() const;
    QString rangeText(const RangeDigest::Range &range) const;
    static QString xorOf(const QVector<RangeDigest::Part> &parts);
    bool localFailed(bool opened, const QString &error);
    void fail(const QString &error);
    void end();

    Settings settings;
    ClientRangeFetch *fetch;
    ClientVerifyLocal *local;
    QTimer *deadlineTimer;
    Summary result;
    QStringList columns; // of the local table, in name order
    QStringList keys; // its key columns, in key order
    QString servedFilter; // what the server limits its answers to, from its first answer
    QString site; // the server's name, the origin of repaired rows
    QList<Task> tasks; // last first
    Task current;
    bool localTotalKnown = false;
    RangeDigest::Part localTotal;
    // The first answer, when it came before the local table was looked at.
    bool held = false;
    int heldStatus = 0;
    QByteArray heldText;
    bool ended = false;
};

#endif // CLIENT_TABLEVERIFY_H
