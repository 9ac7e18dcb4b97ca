#ifndef SERVER_BULKANSWER_H
#define SERVER_BULKANSWER_H

#include <QByteArray>
#include <QString>

class DbManager;
class SyncServerRequest;

// The answers of the bulk form of a first pull, built on a worker's database connection once the
// request has passed the checks of every data request: the key ranges of a table with the feed's
// snapshot (Protocol_NS::PATH_RANGES), and the rows of one range in COPY text
// (Protocol_NS::PATH_COPY), compressed when asked. A range is built whole, within
// BulkExport::MaxRangeBytes, and sent as the pages are.
class SyncServerBulkAnswer
{
public:
    static bool isBulkPath(const QString &path);

    // filter: the condition the answer is limited to (served and peer filters); siteName: the
    // site's name in the feed.
    SyncServerBulkAnswer(DbManager &db, const SyncServerRequest &request, const QString &filter,
        const QString &siteName);

    // The whole answer. Without the feed, or when the export fails, the data head alone: the
    // puller then takes the table, or the range, by pages.
    QByteArray build();

    // The head of an answer that holds nothing, as for a refused request of a plain peer.
    static QByteArray emptyAnswer(const SyncServerRequest &request);

private:
    Q_DISABLE_COPY(SyncServerBulkAnswer)

    QByteArray ranges();
    QByteArray rows();

    DbManager &db;
    const SyncServerRequest &request;
    const QString filter;
    const QString siteName;
};

#endif // SERVER_BULKANSWER_H
