#ifndef MESSAGECAPTURE_H
#define MESSAGECAPTURE_H

#include <QStringList>
#include <QtGlobal>

// Collects every log message while it lives, as "Level: text" lines, and
// passes none on. One at a time.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();

    QStringList lines() const;

private:
    Q_DISABLE_COPY(MessageCapture)

    QtMessageHandler previous = nullptr;
};

#endif // MESSAGECAPTURE_H
