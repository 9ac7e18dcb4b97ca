#ifndef CANNEDSITE_H
#define CANNEDSITE_H

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>
#include <functional>

// A tiny HTTP server on loopback that records every request and answers it with whatever the
// test's responder returns, then closes the connection (or, when stalled, never answers).
class CannedSite : public QTcpServer
{
    Q_OBJECT
public:
    struct Request
    {
        QString requestLine;
        QString path;
        QUrlQuery query;
        QMap<QByteArray, QByteArray> headers; // names in lower case
    };
    using Responder = std::function<QByteArray(const Request &)>;

    explicit CannedSite(QObject *parent = nullptr);

    void setResponder(const Responder &responder) { m_responder = responder; }
    // Stalled: requests are read and recorded, but no byte is ever answered.
    void setStalled(bool stalled) { m_stalled = stalled; }
    // A site of the original protocol answers the bulk form's paths (/GetTableRanges,
    // /GetTableCopy) as not found, which this one does unless told to hand them to the responder;
    // such requests are kept apart from requests().
    void setBulkForm(bool served) { m_bulkForm = served; }
    int bulkRequestCount() const { return m_bulkRequests; }
    // Every answer goes out this long after its request has arrived: a slow peer.
    void setAnswerDelay(int msecs) { m_answerDelay = msecs; }
    QList<Request> requests() const { return m_requests; }
    int requestCount() const { return m_requests.size(); }
    void clearRequests() { m_requests.clear(); }

    // A data answer as the sync server sends it: the JSON head and the qCompress'ed body.
    static QByteArray jsonAnswer(const QByteArray &json);
    static QByteArray jsonAnswer(const QJsonArray &array);
    // Answers /GetTableData with rows(offset, count) in pages of 500 and /GetDeletedData with
    // deleted(offset, count) in pages of 500 (an empty array when deleted is not given).
    static Responder pagedRows(int total, const std::function<QJsonObject(int)> &row,
        int deletedTotal = 0, const std::function<QJsonObject(int)> &deleted = {});

private:
    void answer(QTcpSocket *socket, const QByteArray &head);

    Responder m_responder;
    bool m_stalled = false;
    bool m_bulkForm = false;
    int m_bulkRequests = 0;
    int m_answerDelay = 0;
    QList<Request> m_requests;
};

#endif // CANNEDSITE_H
