#ifndef CLIENT_ANSWERBODY_H
#define CLIENT_ANSWERBODY_H

#include <QByteArray>

class QIODevice;
class QNetworkReply;

// The body of one answer while it arrives: held once, in one buffer, and never beyond the
// limit, which bounds the body inflated as well. The bytes beyond the limit are never read.
class ClientAnswerBody
{
public:
    enum class Text { Ok, Corrupt, TooLarge };

    explicit ClientAnswerBody(qint64 limit = 0);

    // Empty again, for the next answer.
    void clear();
    // Room for the declared length of a body, when the limit allows it.
    void expect(qint64 length);
    // What refuses the answer whose head reply has received: an encoding other than identity
    // (Qt would inflate it on its own, without limit), or a declared length beyond the limit;
    // empty when the body may be read, with room made for its declared length.
    QString takeHead(const QNetworkReply &reply);
    // Appends what device holds; false, reading nothing, when that would pass the limit.
    bool readFrom(QIODevice *device);
    // The JSON text: the body itself, or inflated from qCompress's format (TooLarge beyond the
    // limit, Corrupt when it is not that format). The body is released either way.
    Text takeText(bool compressed, QByteArray &text);

private:
    static Text inflate(const QByteArray &body, qint64 limit, QByteArray &out);

    qint64 limit;
    QByteArray bytes;
};

#endif // CLIENT_ANSWERBODY_H
