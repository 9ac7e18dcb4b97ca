#ifndef HOSTILEREQUESTS_H
#define HOSTILEREQUESTS_H

#include <QByteArray>
#include <QList>
#include <QString>

// Request heads of hostile or broken peers, shared by the server test and the load test, each
// with the start of the answer the sync server gives it (empty: no answer at all). Those that
// name a table name the one given, whose rows the server exports.
class HostileRequests
{
public:
    struct Request
    {
        QByteArray name;
        QByteArray request;
        QByteArray answerHead;
    };
    static QList<Request> list(const QString &table);
};

#endif // HOSTILEREQUESTS_H
