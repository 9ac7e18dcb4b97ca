// Row filters as a peer may send them. Whatever the parser accepts must come out as SQL built
// only from quoted column names, "?" placeholders, the grammar's keywords and operators, with one
// bound value per placeholder; whatever it rejects must carry a reason and no SQL.
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include "db/filterparser.h"
#include "fuzzcommon.h"

namespace {

bool isIdentifierStart(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_');
}

bool isIdentifierPart(QChar c)
{
    return isIdentifierStart(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

bool isWordChar(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

// Walks the generated condition token by token. Returns the number of placeholders, or -1 when
// something appears that the parser must never write.
int checkedPlaceholders(const QString &sql, const QVariantList &values)
{
    static const QSet<QString> words
        = {QStringLiteral("AND"), QStringLiteral("OR"), QStringLiteral("NOT"), QStringLiteral("IS"),
            QStringLiteral("NULL"), QStringLiteral("IN"), QStringLiteral("BETWEEN"),
            QStringLiteral("LIKE"), QStringLiteral("ILIKE"), QStringLiteral("TRUE"),
            QStringLiteral("FALSE"), QStringLiteral("CAST"), QStringLiteral("AS"),
            QStringLiteral("numeric"), QStringLiteral("integer"), QStringLiteral("bigint")};
    static const QRegularExpression number(
        QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    int placeholders = 0;
    int depth = 0;
    const int n = sql.size();
    for (int i = 0; i < n;) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char(' ')) {
            ++i;
        } else if (c == QLatin1Char('"')) {
            const int close = sql.indexOf(QLatin1Char('"'), i + 1);
            if (close < 0 || close == i + 1 || !isIdentifierStart(sql.at(i + 1)))
                return -1;
            for (int j = i + 1; j < close; ++j) {
                if (!isIdentifierPart(sql.at(j)))
                    return -1;
            }
            i = close + 1;
        } else if (c == QLatin1Char('?')) {
            if (placeholders >= values.size())
                return -1;
            const QVariant &value = values.at(placeholders);
            if (value.userType() != QMetaType::QString || value.toString().contains(QChar()))
                return -1;
            // A number is bound inside CAST(? AS type) and must be a plain decimal number.
            if (sql.midRef(qMax(0, i - 5), qMin(i, 5)) == QLatin1String("CAST(")
                && !number.match(value.toString()).hasMatch())
                return -1;
            ++placeholders;
            ++i;
        } else if (isWordChar(c)) {
            int j = i;
            while (j < n && isWordChar(sql.at(j)))
                ++j;
            if (!words.contains(sql.mid(i, j - i)))
                return -1;
            i = j;
        } else if (c == QLatin1Char('(')) {
            if (++depth > FilterParser::MaxDepth + 2)
                return -1;
            ++i;
        } else if (c == QLatin1Char(')')) {
            if (--depth < 0)
                return -1;
            ++i;
        } else if (QStringLiteral("=<>,").contains(c)) {
            ++i;
        } else {
            return -1;
        }
    }
    return depth == 0 ? placeholders : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString filter = QString::fromUtf8(fuzzBytes(data, size));
    const FilterParser::Result result = FilterParser::parse(filter);
    if (!result.ok) {
        FUZZ_CHECK(!result.error.isEmpty());
        FUZZ_CHECK(result.sql.isEmpty() && result.values.isEmpty());
        return 0;
    }
    FUZZ_CHECK(filter.size() <= FilterParser::MaxLength);
    FUZZ_CHECK(result.error.isEmpty());
    FUZZ_CHECK(!result.sql.isEmpty());
    FUZZ_CHECK(checkedPlaceholders(result.sql, result.values) == result.values.size());

    const FilterParser::Result again = FilterParser::parse(filter);
    FUZZ_CHECK(again.ok && again.sql == result.sql && again.values == result.values);
    return 0;
}
