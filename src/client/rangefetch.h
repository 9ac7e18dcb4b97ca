#ifndef CLIENT_RANGEFETCH_H
#define CLIENT_RANGEFETCH_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include "client/answerbody.h"
#include "client/transport.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The requests of a table compare, one at a time: each within a deadline and a bound on its bytes
// (received and again inflated), signed and over TLS as the transport says. Counts the requests
// and the bytes they moved.
class ClientRangeFetch : public QObject
{
    Q_OBJECT
public:
    ClientRangeFetch(
        QObject *parent, const ClientTransport &transport, int deadlineMs, qint64 maxAnswerBytes);

    // Returns at once; answered follows. The URL's "compress" item says whether the body is in
    // qCompress form.
    void get(const QUrl &url);

    int requests() const { return sent; }
    qint64 bytesReceived() const { return received; }
    // The request lines and header lines this side set, without what Qt adds (a few dozen bytes).
    qint64 bytesSent() const { return sentBytes; }

signals:
    // status: the HTTP status, 0 without an answer; text: the body, inflated; error: why the
    // request failed, empty when an answer came whatever its status.
    void answered(int status, const QByteArray &text, const QString &error);

private slots:
    void checkHead();
    void readAnswer();
    void replyFinished();
    void tooSlow();

private:
    Q_DISABLE_COPY(ClientRangeFetch)

    void abortWith(const QString &error);

    QNetworkAccessManager *manager;
    QNetworkReply *reply = nullptr;
    QTimer *timer;
    const int deadlineMs;
    const qint64 maxAnswerBytes;
    ClientAnswerBody body;
    QString abortError;
    int sent = 0;
    qint64 received = 0;
    qint64 sentBytes = 0;
};

#endif // CLIENT_RANGEFETCH_H
