/*
 * Assembles configuration XML from nested text pieces: params() makes the innermost elements,
 * table() and server() wrap them, and servers() joins the result. Names and values are escaped
 * here, whereas arguments that are XML already go in as they are. writeFresh() stores the text
 * through TestDatabase and then sets the file's time.
 */
#include "siteconfig.h"

#include <QDateTime>
#include <QFile>

#include "testdatabase.h"

static QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

QString SiteConfig::params(const Params &params)
{
    QString xml;
    for (const auto &param : params)
        xml += QStringLiteral("<DataParam name=\"%1\" value=\"%2\"/>\n")
                   .arg(escaped(param.first), escaped(param.second));
    return xml;
}

QString SiteConfig::table(const QString &name, const Params &tableParams, const QString &innerXml)
{
    // The arg() form with several arguments fills all markers in one pass, so a "%1" inside a name
    // or a value is not taken for a marker.
    return QStringLiteral("<DataSet name=\"%1\">\n%2%3</DataSet>\n")
        .arg(escaped(name), params(tableParams), innerXml);
}

QString SiteConfig::server(const QString &key, const QString &id, const QString &ip,
    const QString &port, const QString &tablesXml)
{
    return QStringLiteral("<DataSet name=\"%1\">\n%2<DataSet name=\"tables\">\n%3</DataSet>\n"
                          "</DataSet>\n")
        .arg(escaped(key),
            params({{QStringLiteral("id"), id}, {QStringLiteral("ip"), ip},
                {QStringLiteral("port"), port}}),
            tablesXml);
}

QString SiteConfig::servers(const QStringList &serverXml)
{
    return QStringLiteral("<DataSet name=\"servers\">\n%1</DataSet>\n")
        .arg(serverXml.join(QString()));
}

QString SiteConfig::writeFresh(const QString &dir, const QString &name, const QString &extraXml)
{
    static QDateTime last = QDateTime::currentDateTime();
    const QString path = TestDatabase::writeConfig(dir, name, extraXml);
    // Moves on by at least one second per call, even when the clock has not. If last starts at
    // 10:00:00, two quick writes get 10:00:01 and 10:00:02, so a file's time can lie slightly in
    // the future.
    last = qMax(last.addSecs(1), QDateTime::currentDateTime());
    QFile file(path);
    // Setting the time needs an open file, and ReadWrite keeps the content just written. If
    // writeConfig() failed, the path is empty, the open fails and the empty path is returned.
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(last, QFileDevice::FileModificationTime);
    return path;
}
