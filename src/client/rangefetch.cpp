/*
 * Sends one GET at a time and turns whatever becomes of it into the answered signal. The head and
 * the body are checked as they arrive; a refused head, too many bytes or the deadline all go
 * through abortWith, and replyFinished then reports the stored reason. Since reply, body and
 * abortError belong to the current request, get may be called again only after answered.
 */
#include "client/rangefetch.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include "client/passmanager.h"
#include "protocol/names.h"
#include "protocol/printabletext.h"

ClientRangeFetch::ClientRangeFetch(
    QObject *parent, const ClientTransport &transport, int deadlineMs, qint64 maxAnswerBytes)
    : QObject(parent)
    , manager(new ClientPassManager(transport, this))
    , timer(new QTimer(this))
    , deadlineMs(deadlineMs)
    , maxAnswerBytes(maxAnswerBytes)
    , body(maxAnswerBytes)
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &ClientRangeFetch::tooSlow);
}

void ClientRangeFetch::get(const QUrl &url)
{
    QNetworkRequest request(url);
    // Asked for nothing else, so Qt does not inflate a gzip body on its own and without limit.
    request.setRawHeader("Accept-Encoding", "identity");
    // This limit ends a transfer that makes no progress; the timer started below also ends one
    // that keeps trickling in past the deadline.
    request.setTransferTimeout(deadlineMs);
    body.clear();
    abortError.clear();
    ++sent;
    sentBytes += url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority).size() + 16;
    reply = manager->get(request);
    // Read from the reply's request, not the local one, since the manager prepares a copy. The 4
    // stands for the colon, space and line end of a header line.
    for (const QByteArray &name : reply->request().rawHeaderList())
        sentBytes += name.size() + reply->request().rawHeader(name).size() + 4;
    connect(reply, &QNetworkReply::metaDataChanged, this, &ClientRangeFetch::checkHead);
    connect(reply, &QNetworkReply::readyRead, this, &ClientRangeFetch::readAnswer);
    connect(reply, &QNetworkReply::finished, this, &ClientRangeFetch::replyFinished);
    timer->start(deadlineMs);
}

void ClientRangeFetch::checkHead()
{
    // A signal that comes after replyFinished has cleared the reply is ignored.
    if (!reply)
        return;
    const QString refused = body.takeHead(*reply);
    if (!refused.isEmpty())
        abortWith(refused);
}

void ClientRangeFetch::readAnswer()
{
    if (!reply)
        return;
    // Measured before readFrom takes the bytes out of the reply.
    const qint64 before = reply->bytesAvailable();
    if (!body.readFrom(reply))
        abortWith(tr("Answer larger than the limit of %1 bytes").arg(maxAnswerBytes));
    else
        received += before;
}

void ClientRangeFetch::tooSlow()
{
    abortWith(tr("No complete answer within %1 s").arg(deadlineMs / 1000));
}

void ClientRangeFetch::abortWith(const QString &error)
{
    if (!reply)
        return;
    // Stored before abort(), which can emit finished before it returns: replyFinished must already
    // find the reason.
    abortError = error;
    reply->abort();
}

void ClientRangeFetch::replyFinished()
{
    QNetworkReply *done = qobject_cast<QNetworkReply *>(sender());
    if (!done || done != reply)
        return;
    // Cleared before answered is emitted, so a slot can start the next request from within the
    // signal.
    reply = nullptr;
    timer->stop();
    done->deleteLater();
    for (const QNetworkReply::RawHeaderPair &header : done->rawHeaderPairs())
        received += header.first.size() + header.second.size() + 4;
    const int status = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A server that knows signing says why it refused; its text is shown printable only.
    const QByteArray refusal
        = PrintableText::ascii(done->rawHeader(QByteArrayLiteral("X-Sync-Refused")), 200);
    // A local abort reason comes first, then the server's refusal, then Qt's error text when no
    // HTTP status arrived.
    QString error = abortError;
    if (error.isEmpty() && !refusal.isEmpty())
        error = tr("refused: %1").arg(QString::fromLatin1(refusal));
    // A status that is not 200 is an answer too: the caller tells what it means.
    if (error.isEmpty() && done->error() != QNetworkReply::NoError && status == 0)
        error = done->errorString();
    QByteArray text;
    if (error.isEmpty() && status == 200) {
        // Bytes that readAnswer has not yet taken are counted here and read below.
        received += done->bytesAvailable();
        const bool compressed
            = QUrlQuery(done->request().url()).queryItemValue(Protocol_NS::QI_COMPRESS)
            == QLatin1String("true");
        if (!body.readFrom(done)
            || body.takeText(compressed, text) == ClientAnswerBody::Text::TooLarge)
            error = tr("Answer larger than the limit of %1 bytes").arg(maxAnswerBytes);
    }
    body.clear();
    // Any error forces the status to 0. A plain 404 without a refusal header arrives as status 404
    // with empty text and empty error.
    emit answered(error.isEmpty() ? status : 0, text, error);
}
