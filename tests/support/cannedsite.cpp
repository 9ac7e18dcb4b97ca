/*
 * Speaks just enough HTTP for a client under test: bytes gather on each socket until the blank
 * line ending the request head, then the head is parsed, recorded and answered from the responder.
 * All of it is driven by signals, so requests are handled only while an event loop runs in the
 * server's thread. A delayed answer is computed when its request arrives, and only the writing
 * waits.
 */
#include "cannedsite.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

CannedSite::CannedSite(QObject *parent)
    : QTcpServer(parent)
{
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = nextPendingConnection()) {
            // Pending sockets are children of the server, so without this finished ones would pile
            // up until the server itself is destroyed.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // A head may arrive in several pieces, so the bytes so far are kept on the socket
                // between signals.
                QByteArray head = socket->property("head").toByteArray() + socket->readAll();
                socket->setProperty("head", head);
                // The flag keeps bytes that arrive after the head, such as a body, from triggering
                // a second answer.
                if (head.contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                    socket->setProperty("answered", true);
                    answer(socket, head.left(head.indexOf("\r\n\r\n")));
                }
            });
        }
    });
}

void CannedSite::answer(QTcpSocket *socket, const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    Request request;
    request.requestLine = QString::fromUtf8(lines.value(0).trimmed());
    const QUrl url(request.requestLine.section(QLatin1Char(' '), 1, 1));
    request.path = url.path();
    request.query = QUrlQuery(url);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Splitting at the first colon keeps later ones in the value: "Host: localhost:80" gives
        // host and localhost:80.
        if (colon > 0)
            request.headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    if (!m_bulkForm
        && (request.path == QLatin1String("/GetTableRanges")
            || request.path == QLatin1String("/GetTableCopy"))) {
        ++m_bulkRequests;
        socket->write("HTTP/1.0 404 Not Found Ok\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
                      "\r\n<html><body><h1>Page not found</h1></body></html>");
        socket->disconnectFromHost();
        return;
    }
    // Recorded before the stall check, so a test can count requests that get no answer.
    m_requests.append(request);
    if (m_stalled)
        return;
    const QByteArray answer = m_responder ? m_responder(request) : QByteArray();
    if (m_answerDelay <= 0) {
        socket->write(answer);
        socket->disconnectFromHost();
        return;
    }
    // With the socket as context object, the pending write is dropped if the socket is deleted
    // first.
    QTimer::singleShot(m_answerDelay, socket, [socket, answer] {
        socket->write(answer);
        socket->disconnectFromHost();
    });
}

QByteArray CannedSite::jsonAnswer(const QByteArray &json)
{
    return QByteArrayLiteral("HTTP/1.0 200 Ok\r\nContent-Type: application/json; Content-Encoding: "
                             "gzip; charset=UTF-8\r\n\r\n")
        + qCompress(json);
}

QByteArray CannedSite::jsonAnswer(const QJsonArray &array)
{
    return jsonAnswer(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

CannedSite::Responder CannedSite::pagedRows(int total, const std::function<QJsonObject(int)> &row,
    int deletedTotal, const std::function<QJsonObject(int)> &deleted)
{
    // Capturing by value lets the responder outlive the arguments of this call.
    return [=](const Request &request) {
        const int offset = request.query.queryItemValue(QStringLiteral("offset")).toInt();
        // Any path other than /GetTableData is served from the deleted rows.
        const bool rows = request.path == QLatin1String("/GetTableData");
        const int count = rows ? total : deletedTotal;
        QJsonArray page;
        // With total 1200, offset 1000 gives rows 1000 to 1199 and offset 1200 an empty array; a
        // missing offset reads as 0.
        for (int i = offset; i < count && i < offset + 500; ++i)
            page.append(rows ? row(i) : deleted(i));
        return jsonAnswer(page);
    };
}
