#ifndef PROTOCOL_REQUESTSIGNER_H
#define PROTOCOL_REQUESTSIGNER_H

#include <QByteArray>
#include <QString>

class QNetworkRequest;

// The signature of a sync request, shared by the side that signs and the side that checks:
// lower-case hex of HMAC-SHA256(secret, method "\n" path "\n" query "\n" time), with path and
// query exactly as they stand in the request target and time in milliseconds since the epoch.
class RequestSigner
{
public:
    static const QString PeerHeader;
    static const QString TimeHeader;
    static const QString SignatureHeader;

    RequestSigner() = default;
    RequestSigner(const QString &peer, const QString &secret);

    bool isActive() const { return !secret.isEmpty(); }
    // Sets the three header lines for a GET of the request's URL, signed at nowMs.
    void sign(QNetworkRequest &request, qint64 nowMs) const;

    static QByteArray signature(const QByteArray &secret, const QString &method,
        const QString &path, const QString &query, const QString &time);
    // Constant time in the contents, so that a peer cannot find the signature byte by byte.
    static bool sameSignature(const QByteArray &expected, const QByteArray &given);

private:
    QString peer;
    QByteArray secret;
};

#endif // PROTOCOL_REQUESTSIGNER_H
