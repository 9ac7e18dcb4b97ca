#ifndef SERVER_BULKANSWER_H
#define SERVER_BULKANSWER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include <zlib.h>

class DbManager;
class SyncServerRequest;

// The answers of the bulk form of a first pull, built on a worker's database connection once the
// request has passed the checks of every data request: the key ranges of a table with the feed's
// snapshot (Protocol_NS::PATH_RANGES), and the rows of one range in COPY text
// (Protocol_NS::PATH_COPY), compressed when asked. A range is written as its rows come, so that
// the puller applies its first rows while the last are read.
class SyncServerBulkAnswer
{
public:
    static bool isBulkPath(const QString &path);

    // filter: the condition the answer is limited to (served and peer filters); siteName: the
    // site's name in the feed.
    SyncServerBulkAnswer(DbManager &db, const SyncServerRequest &request, const QString &filter,
        const QString &siteName);

    ~SyncServerBulkAnswer();

    // The whole answer to a request for the ranges. Without the feed, or when the export fails,
    // the data head alone: the puller then takes the table by pages.
    QByteArray build();

    // The answer to a request for a range's rows, handed to write in pieces as they come: the
    // head, then the text (deflated in qCompress's form, with a length of 0 as it is not known
    // ahead, when asked) to its end "\.". write stops the answer by returning false.
    enum class Streamed {
        Nothing, // nothing was written: the export failed before its first row
        Whole,
        Cut // the answer was begun and could not be ended
    };
    using Write = std::function<bool(const QByteArray &bytes)>;
    Streamed stream(const Write &write);

    // The head of an answer that holds nothing, as for a refused request of a plain peer.
    static QByteArray emptyAnswer(const SyncServerRequest &request);

private:
    Q_DISABLE_COPY(SyncServerBulkAnswer)

    // The request's table and trigger table are table names.
    bool namesTables() const;
    QByteArray ranges();
    bool begin(const QStringList &columns);
    bool put(const char *line, int length);
    bool send(bool last);

    // Of the streamed answer.
    Write writer;
    QByteArray text; // lines not deflated or written yet
    z_stream zlib {};
    bool deflating = false;

    DbManager &db;
    const SyncServerRequest &request;
    const QString filter;
    const QString siteName;
};

#endif // SERVER_BULKANSWER_H
