#ifndef DB_PAGECONTINUATION_H
#define DB_PAGECONTINUATION_H

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

// Where the next page of an export starts: the sort key of the last row of the previous page, as
// the JSON object a puller sends in the query item "after". Parsing only; the values are texts
// for binding as parameters, and member names never become SQL.
class PageContinuation
{
public:
    static const int MaxLength = 64 * 1024;

    // text: the decoded value of the query item. An empty text is no continuation.
    explicit PageContinuation(const QString &text);

    bool isEmpty() const { return empty; }
    bool isValid() const { return !empty && reason.isEmpty(); }
    // Why the continuation was refused; empty when it is valid or empty.
    const QString &error() const { return reason; }

    // The values in the order of columns. False, with why, when the member names are not exactly
    // the names of columns (none missing, none more).
    bool valuesFor(const QStringList &columns, QStringList &values, QString &why) const;

    // The continuation for a page whose last row had these sort-key members, as the value of a
    // query item: compact JSON with every byte but letters, digits and "-._~" percent-encoded, so
    // that it survives the server's decoding unchanged.
    static QString queryValue(const QJsonObject &sortKey);

private:
    bool readMember(const QString &name, const QJsonValue &value);

    bool empty = true;
    QString reason;
    QMap<QString, QString> members; // name → value text
};

#endif // DB_PAGECONTINUATION_H
