#ifndef SERVER_RANGEANSWER_H
#define SERVER_RANGEANSWER_H

#include <QByteArray>
#include <QString>

#include "db/rangedigest.h"

class DbManager;
class SyncServerRequest;

// The answers of the table compare: the digests of a key range's parts or its rows' hashes
// (Protocol_NS::PATH_RANGE_DIGEST), and the rows of a key range (PATH_RANGE_ROWS), for a table
// that the request may be served. Everything the peer sends is checked before it reaches a
// statement, and a request that fails a check is refused with one warning.
class SyncServerRangeAnswer
{
public:
    // filter: the condition the answer is limited to (served and peer filters combined);
    // servedFilter: the served list's own, which the peer applies to its side as well.
    SyncServerRangeAnswer(DbManager &db, const SyncServerRequest &request, const QString &filter,
        const QString &servedFilter, const QString &siteName);

    // The JSON of the answer; false, json empty and one warning logged, when the request is
    // refused or a statement fails (why in refusal()).
    bool build(QByteArray &json);
    const QString &refusal() const { return why; }

private:
    Q_DISABLE_COPY(SyncServerRangeAnswer)

    bool refuse(const QString &reason);
    bool readParts(int &parts);
    bool digestAnswer(RangeDigest &digest, const RangeDigest::Range &range, QByteArray &json);
    bool hashesAnswer(RangeDigest &digest, const RangeDigest::Range &range, QByteArray &json);
    bool rowsAnswer(RangeDigest &digest, const RangeDigest::Range &range, QByteArray &json);
    QJsonObject head(const RangeDigest &digest) const;

    DbManager &db;
    const SyncServerRequest &request;
    const QString filter;
    const QString servedFilter;
    const QString siteName;
    QString why;
};

#endif // SERVER_RANGEANSWER_H
