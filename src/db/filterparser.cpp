/*
 * Reads a filter in two passes and rewrites it as SQL. The whole text is split into tokens first,
 * and nothing is parsed when that fails. The parse methods then walk the tokens by recursive
 * descent, from OR through AND and NOT down to a single predicate, sharing one position in the
 * token list. They append to the same SQL string, and a literal's value is stored at the moment
 * its placeholder is written, which keeps the two in step. The first failure records its reason
 * and returns false up the whole call chain.
 */
#include "db/filterparser.h"

#include <limits>

namespace {

// Narrower than QChar::isLetter: a letter outside ASCII starts no token, so lexToken refuses it as
// an unexpected character.
bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isIdentifierChar(QChar c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == QLatin1Char('_');
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
        || c == QLatin1Char('\r') || c == QLatin1Char('\f') || c == QLatin1Char('\v');
}

// The character at index, or a null one past the end.
QChar charAt(const QString &text, int index)
{
    return index < text.size() ? text.at(index) : QChar();
}

// Moves i past the digits there; how many there were.
int skipDigits(const QString &text, int &i)
{
    int digits = 0;
    while (isAsciiDigit(charAt(text, i))) {
        ++i;
        ++digits;
    }
    return digits;
}

// An exponent ("e5", "E-3") is taken only with its digits; a lone e is left to refuse the number.
void skipExponent(const QString &text, int &i)
{
    if (charAt(text, i) != QLatin1Char('e') && charAt(text, i) != QLatin1Char('E'))
        return;
    int j = i + 1;
    if (charAt(text, j) == QLatin1Char('+') || charAt(text, j) == QLatin1Char('-'))
        ++j;
    // i moves only once a digit is certain. For "1e+" it stays on the e, which lexNumber then
    // finds directly after the number and refuses.
    if (isAsciiDigit(charAt(text, j))) {
        i = j;
        skipDigits(text, i);
    }
}

// A digit, or a sign or point before one: 5, -5, +.5, .5.
bool startsNumber(const QString &text, int i)
{
    const QChar c = charAt(text, i);
    const QChar next = charAt(text, i + 1);
    const bool signedNumber = (c == QLatin1Char('-') || c == QLatin1Char('+'))
        && (isAsciiDigit(next) || (next == QLatin1Char('.') && isAsciiDigit(charAt(text, i + 2))));
    return isAsciiDigit(c) || signedNumber || (c == QLatin1Char('.') && isAsciiDigit(next));
}

// A lone ! starts no operator and ends up as an unexpected character.
bool startsOperator(const QString &text, int i)
{
    const QChar c = charAt(text, i);
    return c == QLatin1Char('=') || c == QLatin1Char('<') || c == QLatin1Char('>')
        || (c == QLatin1Char('!') && charAt(text, i + 1) == QLatin1Char('='));
}

// Words with a meaning in the grammar; none of them is taken as a column name.
bool isReserved(const QString &keyword)
{
    static const QStringList words = {QStringLiteral("AND"), QStringLiteral("OR"),
        QStringLiteral("NOT"), QStringLiteral("IS"), QStringLiteral("NULL"), QStringLiteral("IN"),
        QStringLiteral("BETWEEN"), QStringLiteral("LIKE"), QStringLiteral("ILIKE"),
        QStringLiteral("TRUE"), QStringLiteral("FALSE"), QStringLiteral("SELECT")};
    return words.contains(keyword);
}

// The type PostgreSQL gives the same literal written inline, so that comparisons behave alike.
QString numberType(const QString &number)
{
    if (number.contains(QLatin1Char('.')) || number.contains(QLatin1Char('e'))
        || number.contains(QLatin1Char('E')))
        return QStringLiteral("numeric");
    bool ok = false;
    const qlonglong value = number.toLongLong(&ok);
    if (!ok)
        return QStringLiteral("numeric");
    // 5 gives integer and 3000000000 gives bigint, while 9223372036854775808 does not fit
    // qlonglong and has already left as numeric.
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
        return QStringLiteral("integer");
    return QStringLiteral("bigint");
}

} // namespace

FilterParser::FilterParser(const QString &filter)
    : text(filter)
{ }

FilterParser::Result FilterParser::parse(const QString &filter)
{
    Result result;
    // Checked before any token is built, which bounds the work and memory a filter can cost.
    // Exactly MaxLength characters still pass.
    if (filter.size() > MaxLength) {
        result.error = QStringLiteral("filter longer than %1 characters").arg(MaxLength);
        return result;
    }
    FilterParser parser(filter);
    QString sql;
    if (parser.tokenize()) {
        // A filter of nothing but blanks has only the End token. It gets its own reason here;
        // parseOr would report an unexpected end.
        if (parser.peek().type == TokenType::End)
            parser.fail(QStringLiteral("empty condition"), 1);
        else if (parser.parseOr(sql) && parser.peek().type != TokenType::End)
            parser.unexpected();
    }
    // An empty error is the only sign of success: each path that returns false has gone through
    // fail. The SQL built so far stays in the local string, so a refused filter returns none of
    // it.
    if (!parser.error.isEmpty()) {
        result.error = parser.error;
        return result;
    }
    // An OR at the top level comes back without parentheses around it, so a caller that joins the
    // condition to another with AND has to add them.
    result.ok = true;
    result.sql = sql;
    result.values = parser.values;
    return result;
}

// One lexer per kind of token; each takes the token that starts at i and leaves i after it.
bool FilterParser::tokenize()
{
    int i = 0;
    while (i < text.size()) {
        // The refusals are tested where a token starts, not at every character. A semicolon or --
        // inside a quoted string is therefore plain data, because lexString has already moved i
        // past it.
        if (isBlank(text.at(i)))
            ++i;
        else if (!refuseUnaccepted(i) || !lexToken(i))
            return false;
    }
    // The End token lets the parser look ahead without testing for the end of the list. Its
    // position is one past the last character, where an "unexpected end" is reported.
    tokens.append({TokenType::End, QString(), QString(), int(text.size()) + 1});
    return true;
}

// What a comparison of columns with values never needs is refused before it is taken apart.
bool FilterParser::refuseUnaccepted(int i)
{
    const QChar c = text.at(i);
    const int position = i + 1;
    if (c == QLatin1Char(';'))
        return fail(QStringLiteral("semicolons are not accepted"), position);
    if ((c == QLatin1Char('-') && charAt(text, i + 1) == QLatin1Char('-'))
        || (c == QLatin1Char('/') && charAt(text, i + 1) == QLatin1Char('*')))
        return fail(QStringLiteral("comments are not accepted"), position);
    if (c == QLatin1Char('"'))
        return fail(QStringLiteral("quoted identifiers are not accepted"), position);
    if (c == QLatin1Char(':') && charAt(text, i + 1) == QLatin1Char(':'))
        return fail(QStringLiteral("casts are not accepted"), position);
    return true;
}

bool FilterParser::lexToken(int &i)
{
    const QChar c = text.at(i);
    if (c == QLatin1Char('\''))
        return lexString(i);
    if (isAsciiLetter(c) || c == QLatin1Char('_')) {
        lexWord(i);
        return true;
    }
    // The sign belongs to the number, as the grammar has no arithmetic. "a -5" becomes a name and
    // a number, and the parser stops at the number.
    if (startsNumber(text, i))
        return lexNumber(i);
    if (startsOperator(text, i)) {
        lexOperator(i);
        return true;
    }
    if (c == QLatin1Char('(') || c == QLatin1Char(')') || c == QLatin1Char(',')) {
        lexPunctuation(i);
        return true;
    }
    return fail(QStringLiteral("unexpected character '%1'").arg(c), i + 1);
}

// '...', with '' for a quote inside.
bool FilterParser::lexString(int &i)
{
    const int position = i + 1;
    QString content;
    ++i;
    for (;;) {
        if (i >= text.size())
            return fail(QStringLiteral("unterminated string"), position);
        const QChar s = text.at(i);
        if (s == QLatin1Char('\'')) {
            if (charAt(text, i + 1) != QLatin1Char('\''))
                break;
            // Steps over the first quote of a pair so that only the second is added: 'it''s'
            // yields it's.
            ++i;
        } else if (s.isNull()) {
            // The end of the text was ruled out above, so this is a real NUL in the filter, which
            // PostgreSQL text cannot hold.
            return fail(QStringLiteral("NUL character in string"), i + 1);
        }
        content += s;
        ++i;
    }
    ++i;
    tokens.append({TokenType::String, content, QString(), position});
    return true;
}

// A column name or a keyword.
void FilterParser::lexWord(int &i)
{
    const int start = i;
    while (i < text.size() && isIdentifierChar(text.at(i)))
        ++i;
    const QString word = text.mid(start, i - start);
    // Both spellings are kept: the upper-case one is matched against keywords, the written one
    // serves for column names and error messages.
    tokens.append({TokenType::Identifier, word, word.toUpper(), start + 1});
}

// A number that runs on into a letter, a digit or a point ("1a", "1.2.3") is refused, not read
// as two tokens.
bool FilterParser::lexNumber(int &i)
{
    const int start = i;
    if (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+'))
        ++i;
    int digits = skipDigits(text, i);
    if (charAt(text, i) == QLatin1Char('.')) {
        ++i;
        // Digits on both sides of the point are counted together, so "5." and ".5" both pass.
        digits += skipDigits(text, i);
    }
    if (digits > 0)
        skipExponent(text, i);
    const QChar after = charAt(text, i);
    if (digits == 0 || isIdentifierChar(after) || after == QLatin1Char('.'))
        return fail(QStringLiteral("malformed number"), start + 1);
    tokens.append({TokenType::Number, text.mid(start, i - start), QString(), start + 1});
    return true;
}

// = <> != < <= > >=; != travels as <>.
void FilterParser::lexOperator(int &i)
{
    const int start = i;
    const QChar c = text.at(i);
    ++i;
    const QChar next = charAt(text, i);
    // A second character is joined only to form <=, >=, != or <>. "==" stays two tokens, and
    // parseOperand refuses the second one.
    if (next == QLatin1Char('=') && c != QLatin1Char('='))
        ++i;
    else if (next == QLatin1Char('>') && c == QLatin1Char('<'))
        ++i;
    QString op = text.mid(start, i - start);
    if (op == QLatin1String("!="))
        op = QStringLiteral("<>");
    tokens.append({TokenType::Operator, op, QString(), start + 1});
}

void FilterParser::lexPunctuation(int &i)
{
    const QChar c = text.at(i);
    const TokenType type = c == QLatin1Char('(')
        ? TokenType::LeftParen
        : (c == QLatin1Char(')') ? TokenType::RightParen : TokenType::Comma);
    tokens.append({type, QString(c), QString(), i + 1});
    ++i;
}

// The weakest operator is handled outermost. In a = 1 OR b = 2 AND c = 3 the first parseAnd takes
// a = 1 and the second takes the rest, which is how SQL groups the same text, so no parentheses
// need to be added.
bool FilterParser::parseOr(QString &out)
{
    if (!parseAnd(out))
        return false;
    while (atKeyword("OR")) {
        ++current;
        out += QLatin1String(" OR ");
        if (!parseAnd(out))
            return false;
    }
    return true;
}

bool FilterParser::parseAnd(QString &out)
{
    if (!parseNot(out))
        return false;
    // The AND inside a BETWEEN never gets here, because parseNegatable consumes it along with the
    // upper bound.
    while (atKeyword("AND")) {
        ++current;
        out += QLatin1String(" AND ");
        if (!parseNot(out))
            return false;
    }
    return true;
}

bool FilterParser::parseNot(QString &out)
{
    if (!atKeyword("NOT"))
        return parsePredicate(out);
    // NOT recurses just as parentheses do, so both count towards the same depth. It is given back
    // afterwards, so only nesting adds up, not the number of NOTs side by side.
    if (!enter())
        return false;
    ++current;
    out += QLatin1String("NOT ");
    const bool ok = parseNot(out);
    --depth;
    return ok;
}

bool FilterParser::parsePredicate(QString &out)
{
    // A parenthesis here opens a whole condition, never an operand. "(a) = 1" is therefore refused
    // at the = that follows the group.
    if (peek().type == TokenType::LeftParen)
        return parseParenthesised(out);
    if (!parseOperand(out))
        return false;
    // One comparison per predicate: in a < b < c the second < is left over, and the caller refuses
    // it.
    if (peek().type == TokenType::Operator) {
        out += QLatin1Char(' ') + peek().text + QLatin1Char(' ');
        ++current;
        return parseOperand(out);
    }
    if (atKeyword("IS"))
        return parseIsNull(out);
    return parseNegatable(out);
}

bool FilterParser::parseParenthesised(QString &out)
{
    if (!enter())
        return false;
    ++current;
    out += QLatin1Char('(');
    // Inside the parentheses the grammar starts again from OR. A parenthesis that is never closed
    // is found just below, where the End token is not a right one.
    if (!parseOr(out))
        return false;
    if (peek().type != TokenType::RightParen)
        return unexpected();
    ++current;
    out += QLatin1Char(')');
    --depth;
    return true;
}

// IS [NOT] NULL after an operand.
bool FilterParser::parseIsNull(QString &out)
{
    ++current;
    out += QLatin1String(" IS ");
    if (atKeyword("NOT")) {
        ++current;
        out += QLatin1String("NOT ");
    }
    if (!atKeyword("NULL"))
        return unexpected();
    ++current;
    out += QLatin1String("NULL");
    return true;
}

// [NOT] IN, [NOT] BETWEEN or [NOT] LIKE / ILIKE after an operand, or nothing after a bare one.
bool FilterParser::parseNegatable(QString &out)
{
    // NOT and the word after it are examined without moving on, so that the error below can still
    // point at the NOT.
    const bool negated = atKeyword("NOT");
    const int ahead = negated ? 1 : 0;
    const bool in = atKeyword("IN", ahead);
    const bool between = atKeyword("BETWEEN", ahead);
    const bool like = atKeyword("LIKE", ahead) || atKeyword("ILIKE", ahead);
    if (!in && !between && !like) {
        if (negated)
            return fail(QStringLiteral("NOT must be followed by IN, BETWEEN, LIKE or ILIKE here"),
                peek().position);
        return true; // a bare operand, such as a boolean column
    }
    out += negated ? QLatin1String(" NOT ") : QLatin1String(" ");
    current += ahead;
    // The keyword is one of the four words just matched, in upper case, so none of the peer's own
    // spelling reaches the SQL.
    out += peek().keyword;
    ++current;
    if (in) {
        out += QLatin1Char(' ');
        return parseLiteralList(out);
    }
    out += QLatin1Char(' ');
    if (!parseOperand(out))
        return false;
    // In a BETWEEN 1 AND 5 AND b = 2 the first AND is taken here and the second is left for
    // parseAnd.
    if (between) {
        if (!atKeyword("AND"))
            return unexpected();
        ++current;
        out += QLatin1String(" AND ");
        return parseOperand(out);
    }
    return true;
}

bool FilterParser::parseLiteralList(QString &out)
{
    if (peek().type != TokenType::LeftParen)
        return unexpected();
    ++current;
    out += QLatin1Char('(');
    for (;;) {
        // Gives a column name or a SELECT in the list a clearer reason than parseLiteral would. An
        // empty list and a trailing comma are refused by parseLiteral, which finds the closing
        // parenthesis where it needs a value.
        if (peek().type == TokenType::Identifier && !isLiteral(peek()))
            return fail(
                QStringLiteral("only literals are accepted in an IN list"), peek().position);
        if (!parseLiteral(out))
            return false;
        if (peek().type == TokenType::RightParen)
            break;
        if (peek().type != TokenType::Comma)
            return unexpected();
        ++current;
        out += QLatin1String(", ");
    }
    ++current;
    out += QLatin1Char(')');
    return true;
}

bool FilterParser::parseOperand(QString &out)
{
    const Token &token = peek();
    // TRUE, FALSE and NULL are reserved words as well, so they have to be sorted out as literals
    // before the reserved test, which would refuse them.
    if (token.type == TokenType::Identifier && !isLiteral(token)) {
        if (token.keyword == QLatin1String("SELECT"))
            return fail(QStringLiteral("subqueries are not accepted"), token.position);
        if (isReserved(token.keyword))
            return unexpected();
        if (peek(1).type == TokenType::LeftParen)
            return fail(QStringLiteral("function calls are not accepted"), token.position);
        // The quotes need no escaping, since lexWord lets only ASCII letters, digits and
        // underscores into a name. Price becomes "price".
        out += QLatin1Char('"') + token.text.toLower() + QLatin1Char('"');
        ++current;
        return true;
    }
    // Reached after an operator or keyword, as in a = (SELECT ...). Any other parenthesis falls
    // through to parseLiteral and is refused there.
    if (token.type == TokenType::LeftParen && atKeyword("SELECT", 1))
        return fail(QStringLiteral("subqueries are not accepted"), peek(1).position);
    return parseLiteral(out);
}

bool FilterParser::parseLiteral(QString &out)
{
    const Token &token = peek();
    if (token.type == TokenType::Number) {
        // The value is bound as text, so the cast gives it its number type: a > 5 becomes "a" >
        // CAST(? AS integer) with the value "5". Keeping the text as written also avoids rounding
        // a long numeric.
        out += QStringLiteral("CAST(? AS %1)").arg(numberType(token.text));
        values.append(token.text);
    } else if (token.type == TokenType::String) {
        out += QLatin1Char('?');
        values.append(token.text);
    } else if (isLiteral(token)) {
        // TRUE, FALSE and NULL carry no data of the peer's and are written as they are.
        out += token.keyword;
    } else {
        return unexpected();
    }
    ++current;
    return true;
}

const FilterParser::Token &FilterParser::peek(int ahead) const
{
    // Looking past the end gives the End token again. The list must not be empty, so this may be
    // called only after tokenize has succeeded.
    return tokens.at(qMin(current + ahead, tokens.size() - 1));
}

bool FilterParser::atKeyword(const char *keyword, int ahead) const
{
    // The type is tested too, so a quoted 'and' is a string and never the keyword.
    const Token &token = peek(ahead);
    return token.type == TokenType::Identifier && token.keyword == QLatin1String(keyword);
}

bool FilterParser::isLiteral(const Token &token) const
{
    if (token.type == TokenType::Number || token.type == TokenType::String)
        return true;
    return token.type == TokenType::Identifier
        && (token.keyword == QLatin1String("TRUE") || token.keyword == QLatin1String("FALSE")
            || token.keyword == QLatin1String("NULL"));
}

bool FilterParser::enter()
{
    // With MaxDepth at 32, the 32nd level is still accepted and the 33rd is refused, which bounds
    // the recursion of the parser.
    if (++depth > MaxDepth)
        return fail(QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth), peek().position);
    return true;
}

bool FilterParser::fail(const QString &reason, int position)
{
    // The first reason stays, since it lies closest to the cause. Returning false lets callers
    // write "return fail(...)".
    if (error.isEmpty())
        error = QStringLiteral("%1 at character %2").arg(reason).arg(position);
    return false;
}

bool FilterParser::unexpected()
{
    const Token &token = peek();
    if (token.type == TokenType::End)
        return fail(QStringLiteral("unexpected end of filter"), token.position);
    // At most 20 characters of the token are shown, so a long string does not fill the message.
    const QString shown = token.type == TokenType::String
        ? QLatin1Char('\'') + token.text.left(20) + QLatin1Char('\'')
        : token.text.left(20);
    return fail(QStringLiteral("unexpected %1").arg(shown), token.position);
}
