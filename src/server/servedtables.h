#ifndef SERVER_SERVEDTABLES_H
#define SERVER_SERVEDTABLES_H

#include <QMap>
#include <QString>

#include <functional>

#include "config/settings.h"

class DbManager;
class SyncServerRequest;

// The tables this site serves, each with the row filter its answers are limited to. Names
// compare as PostgreSQL reads them unquoted (A to Z folded); a schema-qualified name is another
// name than the bare one. Pure.
class SyncServerTables
{
public:
    // No list: hasList() is false and nothing is served by name.
    SyncServerTables() = default;
    static SyncServerTables fromSettings(const ServerSettings &settings);

    void add(const QString &table, const QString &filter = QString());
    bool hasList() const { return listed; }
    bool isServed(const QString &table) const;
    QString filter(const QString &table) const;

    // The condition an answer is limited to: both filters when both are set, "(served) AND
    // (peer)". False with error when either does not parse as a filter on its own, which is
    // what keeps a peer's text from closing the parenthesis around it.
    static bool combineFilters(
        const QString &served, const QString &peer, QString &combined, QString &error);

    // Whether the request's table and trigger table may be served, by this list,
    // with one warning naming the peer's address and the table when not; filter becomes the
    // condition an export of changed rows is limited to. Without a list only tables that an
    // operator has given both sync triggers are served, and the database that openDb gives
    // (called only then) creates none.
    // reason: set to why, when refused.
    bool admits(const SyncServerRequest &request, bool changedRows, const QString &peerAddress,
        const std::function<DbManager *()> &openDb, QString &filter,
        QString *reason = nullptr) const;

private:
    bool listed = false;
    QMap<QString, QString> filters; // folded name to filter
};

#endif // SERVER_SERVEDTABLES_H
