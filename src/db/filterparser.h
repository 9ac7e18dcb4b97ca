#ifndef DB_FILTERPARSER_H
#define DB_FILTERPARSER_H

#include <QString>
#include <QVariantList>
#include <QVector>

// Turns a row filter received from a peer into an SQL condition that cannot do more than compare
// columns with values. Accepted: column names of identifier form; numbers, '...' strings (''
// escapes), TRUE, FALSE and NULL; = <> != < <= > >=; IS [NOT] NULL; [NOT] IN (literal, ...);
// [NOT] BETWEEN a AND b; [NOT] LIKE / ILIKE; AND, OR, NOT and parentheses; keywords in any case.
// Everything else is rejected. Numbers and strings become "?" placeholders whose values are
// returned for binding; column names are written as quoted lower-case identifiers, the way
// PostgreSQL folds unquoted names.
class FilterParser
{
public:
    static const int MaxLength = 4096;
    static const int MaxDepth = 32;

    struct Result
    {
        bool ok = false;
        QString error; // why the filter was rejected, when ok is false
        QString sql; // the condition, with one "?" per entry of values
        QVariantList values; // the literals as strings, in placeholder order
    };

    static Result parse(const QString &filter);

private:
    enum class TokenType {
        Identifier,
        Number,
        String,
        Operator,
        LeftParen,
        RightParen,
        Comma,
        End
    };
    struct Token
    {
        TokenType type;
        QString text; // as written; the content for strings
        QString keyword; // upper-cased text of identifiers, for keyword matching
        int position; // 1-based character position in the filter
    };

    explicit FilterParser(const QString &filter);

    bool tokenize();
    bool refuseUnaccepted(int i);
    bool lexToken(int &i);
    bool lexString(int &i);
    void lexWord(int &i);
    bool lexNumber(int &i);
    void lexOperator(int &i);
    void lexPunctuation(int &i);

    bool parseOr(QString &out);
    bool parseAnd(QString &out);
    bool parseNot(QString &out);
    bool parsePredicate(QString &out);
    bool parseParenthesised(QString &out);
    bool parseIsNull(QString &out);
    bool parseNegatable(QString &out);
    bool parseOperand(QString &out);
    bool parseLiteral(QString &out);
    bool parseLiteralList(QString &out);

    const Token &peek(int ahead = 0) const;
    bool atKeyword(const char *keyword, int ahead = 0) const;
    bool isLiteral(const Token &token) const;
    bool enter();
    bool fail(const QString &reason, int position);
    bool unexpected();

    const QString text;
    QVector<Token> tokens;
    int current = 0;
    int depth = 0;
    QString error;
    QVariantList values;
};

#endif // DB_FILTERPARSER_H
