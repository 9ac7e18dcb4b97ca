/*
 * Signs outgoing sync requests and compares signatures. Signing takes path and query from the
 * request's URL, hashes them with method and time under the shared secret, and puts peer name,
 * time and signature into three headers. The checking side has to build the same message from what
 * it received, so a single differing byte in any part gives another signature.
 */
#include "protocol/requestsigner.h"

#include <QMessageAuthenticationCode>
#include <QNetworkRequest>
#include <QUrl>

const QString RequestSigner::PeerHeader = QStringLiteral("X-Sync-Peer");
const QString RequestSigner::TimeHeader = QStringLiteral("X-Sync-Time");
const QString RequestSigner::SignatureHeader = QStringLiteral("X-Sync-Signature");

RequestSigner::RequestSigner(const QString &peer, const QString &secret)
    : peer(peer)
    , secret(secret.toUtf8())
{ }

void RequestSigner::sign(QNetworkRequest &request, qint64 nowMs) const
{
    // The request target exactly as the HTTP layer writes it into the request line.
    const QUrl url = request.url();
    QUrl::FormattingOptions format = QUrl::RemoveScheme | QUrl::RemoveAuthority
        | QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded;
    if (!url.path().isEmpty())
        format |= QUrl::NormalizePathSegments;
    QUrl copy = url;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    const QString target = QString::fromLatin1(copy.toEncoded(format));
    // Only the first question mark separates path from query; later ones belong to the query.
    const int mark = target.indexOf(QLatin1Char('?'));
    const QString path = mark < 0 ? target : target.left(mark);
    const QString query = mark < 0 ? QString() : target.mid(mark + 1);
    // The same text goes into the header and the message, so the checker can use the header as it
    // stands.
    const QString time = QString::number(nowMs);

    request.setRawHeader(PeerHeader.toLatin1(), peer.toUtf8());
    request.setRawHeader(TimeHeader.toLatin1(), time.toLatin1());
    request.setRawHeader(
        SignatureHeader.toLatin1(), signature(secret, QStringLiteral("GET"), path, query, time));
}

QByteArray RequestSigner::signature(const QByteArray &secret, const QString &method,
    const QString &path, const QString &query, const QString &time)
{
    const QString message
        = method + QLatin1Char('\n') + path + QLatin1Char('\n') + query + QLatin1Char('\n') + time;
    return QMessageAuthenticationCode::hash(message.toUtf8(), secret, QCryptographicHash::Sha256)
        .toHex();
}

bool RequestSigner::sameSignature(const QByteArray &expected, const QByteArray &given)
{
    // The length is no secret: every signature has 64 digits.
    if (expected.size() != given.size())
        return false;
    unsigned char difference = 0;
    // The loop has no early exit. Each XOR is 0 only for equal bytes and the OR keeps every set
    // bit: 'a' against 'b' leaves 3. Upper-case hex therefore does not match lower-case.
    for (int i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected.at(i) ^ given.at(i));
    return difference == 0;
}
