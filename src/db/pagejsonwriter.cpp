#include "db/pagejsonwriter.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <cmath>

namespace {

// The indented form: a row's braces four blanks in, its members eight.
const char RowStart[] = "    {\n";
const char RowEnd[] = "    }";
const char MemberIndent[] = "        ";

// Qt writes an integral double up to 2^64 in plain digits and any other in the shorter of the
// plain and the exponent form; up to 2^53 the digits are those of the integer it holds.
const double MaxExactInteger = 9007199254740992.0; // 2^53
const double MaxPlainInteger = 18446744073709551616.0; // 2^64

const char HexDigits[] = "0123456789abcdef";

char *appendHexEscape(char *out, ushort unit)
{
    *out++ = '\\';
    *out++ = 'u';
    *out++ = HexDigits[(unit >> 12) & 0xf];
    *out++ = HexDigits[(unit >> 8) & 0xf];
    *out++ = HexDigits[(unit >> 4) & 0xf];
    *out++ = HexDigits[unit & 0xf];
    return out;
}

// A character below 0x80 that JSON does not take as it is.
char *appendAsciiEscape(char *out, ushort unit)
{
    char letter = 0;
    switch (unit) {
    case '"':
        letter = '"';
        break;
    case '\\':
        letter = '\\';
        break;
    case '\b':
        letter = 'b';
        break;
    case '\f':
        letter = 'f';
        break;
    case '\n':
        letter = 'n';
        break;
    case '\r':
        letter = 'r';
        break;
    case '\t':
        letter = 't';
        break;
    default:
        return appendHexEscape(out, unit);
    }
    *out++ = '\\';
    *out++ = letter;
    return out;
}

// UTF-8 of the character at unit (and the unit after it for a surrogate pair, which next then
// passes). A surrogate without its partner cannot be UTF-8 and is written as an escape.
char *appendNonAscii(char *out, ushort unit, const ushort *&next, const ushort *end)
{
    if (unit < 0x800) {
        *out++ = char(0xc0 | (unit >> 6));
        *out++ = char(0x80 | (unit & 0x3f));
    } else if (!QChar::isSurrogate(unit)) {
        *out++ = char(0xe0 | (unit >> 12));
        *out++ = char(0x80 | ((unit >> 6) & 0x3f));
        *out++ = char(0x80 | (unit & 0x3f));
    } else if (QChar::isHighSurrogate(unit) && next != end && QChar::isLowSurrogate(*next)) {
        const uint code = QChar::surrogateToUcs4(unit, *next++);
        *out++ = char(0xf0 | (code >> 18));
        *out++ = char(0x80 | ((code >> 12) & 0x3f));
        *out++ = char(0x80 | ((code >> 6) & 0x3f));
        *out++ = char(0x80 | (code & 0x3f));
    } else {
        out = appendHexEscape(out, unit);
    }
    return out;
}

// The text in quotes, escaped as Qt escapes it. The buffer grows with the text rather than
// reserving the six bytes per character that the worst case would take.
void appendQuoted(QByteArray &json, const QString &text)
{
    // The longest a character becomes (an escape), and the closing quote.
    const int most = 7;
    const ushort *next = text.utf16();
    const ushort *const end = next + text.size();
    int used = json.size();
    json.resize(used + text.size() + 1 + most);
    char *out = json.data() + used;
    char *limit = json.data() + json.size() - most;
    *out++ = '"';
    while (next != end) {
        if (out > limit) {
            used = int(out - json.constData());
            json.resize(used + 2 * int(end - next) + 4 * most);
            out = json.data() + used;
            limit = json.data() + json.size() - most;
        }
        const ushort unit = *next++;
        if (unit >= 0x20 && unit < 0x80 && unit != '"' && unit != '\\')
            *out++ = char(unit);
        else if (unit < 0x80)
            out = appendAsciiEscape(out, unit);
        else
            out = appendNonAscii(out, unit, next, end);
    }
    *out++ = '"';
    json.resize(int(out - json.constData()));
}

} // namespace

PageJsonWriter::PageJsonWriter(const QVector<QString> &names, int reserve)
{
    json.reserve(qMax(reserve, 16));
    json += "[\n";
    // The order comes from QJsonObject itself, so that it cannot drift from Qt's comparison.
    QJsonObject sorted;
    for (int i = 0; i < names.size(); ++i)
        sorted.insert(names.at(i), i);
    if (sorted.size() != names.size()) {
        fault = true;
        return;
    }
    prefixes.resize(names.size());
    order.reserve(names.size());
    for (auto it = sorted.constBegin(); it != sorted.constEnd(); ++it) {
        const int column = it.value().toInt();
        order << column;
        QByteArray &prefix = prefixes[column];
        prefix = MemberIndent;
        appendQuoted(prefix, names.at(column));
        prefix += ": ";
    }
}

void PageJsonWriter::beginRow()
{
    if (rows++ > 0)
        json += ",\n";
    json += RowStart;
    members = 0;
}

void PageJsonWriter::endRow()
{
    if (members > 0)
        json += '\n';
    json += RowEnd;
}

void PageJsonWriter::beginMember(int column)
{
    if (members++ > 0)
        json += ",\n";
    json += prefixes.at(column);
}

void PageJsonWriter::addValue(int column, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        addNull(column);
        break;
    case QJsonValue::Bool:
        addBool(column, value.toBool());
        break;
    case QJsonValue::Double:
        addNumber(column, value.toDouble());
        break;
    case QJsonValue::String:
        addString(column, value.toString());
        break;
    case QJsonValue::Undefined:
        break;
    default:
        fault = true;
    }
}

// The types QJsonValue::fromVariant turns into plain values; numbers of every type become the
// double they convert to.
void PageJsonWriter::addVariant(int column, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        addNull(column);
        break;
    case QMetaType::Bool:
        addBool(column, value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        addNumber(column, value.toDouble());
        break;
    case QMetaType::QString:
        addString(column, value.toString());
        break;
    default:
        fault = true;
    }
}

void PageJsonWriter::addString(int column, const QString &text)
{
    beginMember(column);
    appendQuoted(json, text);
}

void PageJsonWriter::addNumber(int column, double number)
{
    beginMember(column);
    // JSON has no infinity or NaN; Qt writes them as null.
    if (!std::isfinite(number)) {
        json += "null";
        return;
    }
    const bool integral = std::trunc(number) == number;
    const double magnitude = std::fabs(number);
    if (integral && magnitude <= MaxExactInteger)
        appendInteger(qint64(number));
    else
        json += QByteArray::number(number, integral && magnitude <= MaxPlainInteger ? 'f' : 'g',
            QLocale::FloatingPointShortest);
}

void PageJsonWriter::addBool(int column, bool value)
{
    beginMember(column);
    json += value ? "true" : "false";
}

void PageJsonWriter::addNull(int column)
{
    beginMember(column);
    json += "null";
}

QByteArray PageJsonWriter::take()
{
    if (fault)
        return QByteArray();
    if (rows > 0)
        json += '\n';
    json += "]\n";
    QByteArray page;
    page.swap(json);
    return page;
}

void PageJsonWriter::appendInteger(qint64 value)
{
    char digits[24];
    char *const end = digits + sizeof digits;
    char *first = end;
    quint64 rest = value < 0 ? 0 - quint64(value) : quint64(value);
    do {
        *--first = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        *--first = '-';
    json.append(first, int(end - first));
}
