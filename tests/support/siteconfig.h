#ifndef SITECONFIG_H
#define SITECONFIG_H

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Builds the "servers" part of a site's configuration file.
class SiteConfig
{
public:
    using Params = QList<QPair<QString, QString>>;

    // <DataParam name=".." value=".."/> for each pair, in order.
    static QString params(const Params &params);
    // A table's DataSet: its DataParams, then any inner DataSets (sync_from_modified, columns).
    static QString table(
        const QString &name, const Params &tableParams = {}, const QString &innerXml = {});
    // A server's DataSet with id, ip and port and a "tables" DataSet holding tablesXml.
    static QString server(const QString &key, const QString &id, const QString &ip,
        const QString &port, const QString &tablesXml);
    static QString servers(const QStringList &serverXml);

    // Writes dir/config.xml for database name (TestDatabase::writeConfig) and gives it a
    // modification time later than any earlier file written this way, so that a configuration
    // reader that compares modification times always sees the new file.
    static QString writeFresh(const QString &dir, const QString &name, const QString &extraXml);
};

#endif // SITECONFIG_H
