#ifndef DB_PAGEJSONWRITER_H
#define DB_PAGEJSONWRITER_H

#include <QByteArray>
#include <QString>
#include <QVector>

class QJsonValue;
class QVariant;

// Writes a page of rows as a JSON array of flat objects, in exactly the bytes that
// QJsonDocument::toJson(QJsonDocument::Indented) gives for the same QJsonArray of QJsonObjects,
// without a QJsonValue or QJsonObject per value: everything is appended to one buffer.
//
// Members are written in the order QJsonObject keeps its keys in, so a row's values are given
// column by column in memberOrder(). A value it does not write (an object, an array, a variant
// of another type than null, bool, number or string) is not guessed at: it fails the writer,
// and the caller builds the page another way.
class PageJsonWriter
{
public:
    // names: the member of each column. A name given twice fails the writer (QJsonObject keeps
    // one member of a name). reserve: the bytes the page is expected to take.
    explicit PageJsonWriter(const QVector<QString> &names, int reserve = 0);

    bool failed() const { return fault; }
    // The columns, as indexes into names, in the order their members are written.
    const QVector<int> &memberOrder() const { return order; }

    void beginRow();
    void endRow();
    // As QJsonObject::insert(name of column, value): Undefined leaves the member out.
    void addValue(int column, const QJsonValue &value);
    // As addValue(column, QJsonValue::fromVariant(value)).
    void addVariant(int column, const QVariant &value);
    void addString(int column, const QString &text);
    void addNumber(int column, double number);
    void addBool(int column, bool value);
    void addNull(int column);

    // The page's bytes; empty when the writer failed. Ends the page: call once.
    QByteArray take();

private:
    void beginMember(int column);
    void appendInteger(qint64 value);

    QByteArray json;
    QVector<QByteArray> prefixes; // per column: indentation, quoted name, colon
    QVector<int> order;
    int rows = 0;
    int members = 0; // of the open row
    bool fault = false;
};

#endif // DB_PAGEJSONWRITER_H
