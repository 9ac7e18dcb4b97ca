/*
 * Decides whether a request may pass, from its signature headers, the configured secrets and the
 * clock. check() does the stateless part and stops at the first failing test, with the reason in
 * its Result. admits() runs it with the current time, then enters a verified signature in the
 * replay guard, which can still turn the pass into a refusal. Only admits() logs, and only
 * refusals.
 */
#include "server/auth.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>

#include "protocol/requestsigner.h"
#include "server/replayguard.h"
#include "server/request.h"

namespace {

// The single value of a header line; empty when it is missing or given more than once.
QString singleHeader(const SyncServerRequest &request, const QString &name)
{
    const QStringList values = request.headerValues(name);
    return values.size() == 1 ? values.first() : QString();
}

// Decimal digits only, few enough to fit a qint64 with room to spare.
bool parseTime(const QString &text, qint64 &time)
{
    // Fifteen digits reach at most 999999999999999, so neither the conversion nor adding windowMs
    // to the result can overflow.
    if (text.isEmpty() || text.size() > 15)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    time = text.toLongLong();
    return true;
}

SyncServerAuth::Result refused(const QString &peer, const QString &reason)
{
    SyncServerAuth::Result result;
    result.peer = peer;
    result.reason = reason;
    return result;
}

} // namespace

SyncServerAuth::SyncServerAuth(const QMap<QString, QByteArray> &peers, bool listed)
    : peers(peers)
    , listed(listed)
{ }

SyncServerAuth SyncServerAuth::fromSettings(const ServerSettings &settings)
{
    QMap<QString, QByteArray> peers;
    // A peer without a secret could never sign; it still switches checking on.
    for (const PeerSettings &peer : settings.peers)
        peers.insert(peer.name, peer.secret.toUtf8());
    return SyncServerAuth(peers, settings.peersListed);
}

bool SyncServerAuth::admits(const SyncServerRequest &request, const QString &peerAddress,
    SyncServerReplayGuard &seen, QString *reason) const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Result result = check(request, now);
    // Only a signature that verified is remembered: one that does not cannot fill the memory.
    if (result.ok && !result.signature.isEmpty()) {
        // The signature is kept until its own time stamp leaves the window, not for a fixed span
        // from now: a stamp two minutes ahead of the clock is remembered for seven minutes. After
        // that check() refuses the request as too old, so the entry is no longer needed.
        switch (seen.remember(result.signature, result.time + windowMs, now)) {
        case SyncServerReplayGuard::Outcome::New:
            break;
        case SyncServerReplayGuard::Outcome::Seen:
            result = refused(result.peer, QStringLiteral("signature already used"));
            break;
        case SyncServerReplayGuard::Outcome::Full:
            result = refused(result.peer, QStringLiteral("too many signatures to remember"));
            break;
        }
    }
    // The name comes from the request and may be of any length, so the log takes 64 characters of
    // it.
    if (!result.ok)
        qWarning() << "Request refused, peer" << peerAddress << "name" << result.peer.left(64)
                   << "reason:" << result.reason;
    if (!result.ok && reason)
        *reason = result.reason;
    return result.ok;
}

SyncServerAuth::Result SyncServerAuth::check(const SyncServerRequest &request, qint64 nowMs) const
{
    if (!isRequired()) {
        // The signature stays empty here, which tells admits() that there is nothing to remember.
        Result result;
        result.ok = true;
        return result;
    }
    const QString peer = singleHeader(request, RequestSigner::PeerHeader);
    if (peers.isEmpty())
        return refused(peer, QStringLiteral("no peer may pull (empty peers list)"));
    const QString timeText = singleHeader(request, RequestSigner::TimeHeader);
    const QString signature = singleHeader(request, RequestSigner::SignatureHeader);
    if (peer.isEmpty() || timeText.isEmpty() || signature.isEmpty())
        return refused(peer, QStringLiteral("request not signed"));
    const auto known = peers.constFind(peer);
    // A peer configured without a secret is refused like one that is not listed, before a
    // signature is computed with an empty key.
    if (known == peers.constEnd() || known.value().isEmpty())
        return refused(peer, QStringLiteral("unknown peer"));
    qint64 time = 0;
    if (!parseTime(timeText, time))
        return refused(peer, QStringLiteral("time stamp not a number"));
    // Both limits are inclusive: with the clock at 1000000, stamps from 700000 to 1300000 pass.
    if (time < nowMs - windowMs)
        return refused(peer, QStringLiteral("time stamp too old"));
    if (time > nowMs + windowMs)
        return refused(peer, QStringLiteral("time stamp in the future"));
    // The time goes in as the text the peer sent, not as the parsed number: leading zeros would be
    // lost in the number and change the signature.
    const QByteArray expected = RequestSigner::signature(
        known.value(), request.method(), request.rawPath(), request.rawQuery(), timeText);
    if (!RequestSigner::sameSignature(expected, signature.toLatin1()))
        return refused(peer, QStringLiteral("signature does not match"));
    Result result;
    result.ok = true;
    result.peer = peer;
    result.signature = expected;
    result.time = time;
    return result;
}
