/*
 * Gathers an answer's bytes under a size limit and turns them into text. The caller checks the
 * headers with takeHead, calls readFrom as data arrives and ends with takeText, which empties the
 * buffer for the next answer. Declared sizes only allow an early refusal or reserve room; the
 * bytes that really arrive or inflate are counted again.
 */
#include "client/answerbody.h"

#include <QIODevice>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtEndian>
#include <zlib.h>

ClientAnswerBody::ClientAnswerBody(qint64 limit)
    : limit(limit)
{ }

void ClientAnswerBody::clear()
{
    bytes = QByteArray();
}

void ClientAnswerBody::expect(qint64 length)
{
    if (length > bytes.size() && length <= limit)
        bytes.reserve(int(length));
}

QString ClientAnswerBody::takeHead(const QNetworkReply &reply)
{
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return QStringLiteral("Refused Content-Encoding %1").arg(QString::fromLatin1(encoding));
    // Stays false when the header is missing or not a number; then only readFrom enforces the
    // limit.
    bool known = false;
    const qint64 length = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && length > limit)
        return QStringLiteral("Answer larger than the limit of %1 bytes").arg(limit);
    if (known)
        expect(length);
    return QString();
}

bool ClientAnswerBody::readFrom(QIODevice *device)
{
    const qint64 available = device->bytesAvailable();
    if (available <= 0)
        return true;
    // With a limit of 100 and 90 bytes held, 20 more are refused and the 90 stay.
    if (bytes.size() + available > limit)
        return false;
    // Straight into the body: no buffer of its own per read.
    const int held = bytes.size();
    // Grown for all that is available, then cut to what was read: 90 held and 6 of 10 read leave
    // 96. A read error of -1 counts as 0.
    bytes.resize(held + int(available));
    const qint64 read = device->read(bytes.data() + held, available);
    bytes.resize(held + int(qMax<qint64>(read, 0)));
    return true;
}

ClientAnswerBody::Text ClientAnswerBody::takeText(bool compressed, QByteArray &text)
{
    QByteArray body;
    body.swap(bytes);
    if (!compressed) {
        text.swap(body);
        return Text::Ok;
    }
    return inflate(body, limit, text);
}

// qCompress's format: the inflated size in 4 bytes, big-endian, then a zlib stream. qUncompress
// itself would grow its buffer until the stream ends, whatever size is declared.
ClientAnswerBody::Text ClientAnswerBody::inflate(
    const QByteArray &body, qint64 limit, QByteArray &out)
{
    if (body.size() < 4)
        return Text::Corrupt;
    const quint32 declared = qFromBigEndian<quint32>(body.constData());
    if (declared > limit)
        return Text::TooLarge;
    if (declared == 0) // the failed export's answer
        return Text::Ok;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return Text::Corrupt;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData() + 4));
    stream.avail_in = static_cast<uInt>(body.size() - 4);
    // The declared size is only a claim, so at most 16 MiB is reserved on its word; longer text
    // grows by appending.
    out.reserve(static_cast<int>(qMin<qint64>(declared, 16 * 1024 * 1024)));
    char chunk[64 * 1024];
    Text result = Text::Ok;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof(chunk);
        // Once a cut-off stream has no input left, zlib returns Z_BUF_ERROR here, which ends the
        // loop as Corrupt.
        status = ::inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            result = Text::Corrupt; // truncated or not zlib
            break;
        }
        out.append(chunk, static_cast<int>(sizeof(chunk) - stream.avail_out));
        // Checked after each chunk, so out exceeds the limit by at most 64 KiB before it is
        // dropped.
        if (out.size() > limit) {
            result = Text::TooLarge;
            break;
        }
    }
    inflateEnd(&stream);
    if (result != Text::Ok)
        out.clear();
    return result;
}
