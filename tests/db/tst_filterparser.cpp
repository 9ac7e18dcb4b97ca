/*
 * Checks a parser that turns a filter, typed as an SQL-like condition, into SQL text with
 * placeholders and a separate list of values, or refuses it with a reason. Accepted filters must
 * give exact SQL and values: columns come out quoted, strings and numbers go into the list as
 * text, and a CAST in the SQL gives the numbers their type. Refused filters must give an error
 * with the expected words and no SQL or values. The last slot tries the bounds on nesting and
 * length from both sides.
 */
#include <QtTest>

#include "db/filterparser.h"

class TestFilterParser : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void rejected_data();
    void rejected();
    void limits();
};

void TestFilterParser::accepted_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("values");

    QTest::newRow("equal") << "branch = 3"
                           << "\"branch\" = CAST(? AS integer)" << QStringList({"3"});
    QTest::newRow("and, string, decimal")
        << "name = 'x' AND price > 2.5"
        << "\"name\" = ? AND \"price\" > CAST(? AS numeric)" << QStringList({"x", "2.5"});
    QTest::newRow("in list, newline")
        << "branch IN (1,2)\n"
        << "\"branch\" IN (CAST(? AS integer), CAST(? AS integer))" << QStringList({"1", "2"});
    QTest::newRow("is null") << "note IS NULL"
                             << "\"note\" IS NULL" << QStringList();
    QTest::newRow("not, or, like")
        << "NOT (branch = 1) OR name LIKE 'a%'"
        << "NOT (\"branch\" = CAST(? AS integer)) OR \"name\" LIKE ?" << QStringList({"1", "a%"});
    // Keywords come out in upper case and column names in lower case. The folding matters because
    // PostgreSQL compares quoted names with their case, so NAME quoted as typed would no longer
    // mean the column name.
    QTest::newRow("keywords in any case, upper-case column")
        << "Note is Not null aNd NAME not ilike 'A'"
        << "\"note\" IS NOT NULL AND \"name\" NOT ILIKE ?" << QStringList({"A"});
    // A sign directly before the digits belongs to the literal and stays in the bound text. A
    // point or exponent makes the cast numeric, so -1 is an integer and +2.5e3 is not.
    QTest::newRow("between") << "price NOT BETWEEN -1 AND +2.5e3"
                             << "\"price\" NOT BETWEEN CAST(? AS integer) AND CAST(? AS numeric)"
                             << QStringList({"-1", "+2.5e3"});
    QTest::newRow("every comparison")
        << "a=1 and b<>2 and c!=3 and d<4 and e<=5 and f>6 and g>=7"
        << "\"a\" = CAST(? AS integer) AND \"b\" <> CAST(? AS integer) AND \"c\" <> CAST(? AS "
           "integer) AND \"d\" < CAST(? AS integer) AND \"e\" <= CAST(? AS integer) AND \"f\" > "
           "CAST(? AS integer) AND \"g\" >= CAST(? AS integer)"
        << QStringList({"1", "2", "3", "4", "5", "6", "7"});
    // Marks that are refused elsewhere are plain text between quotes. The doubled quote stands for
    // one, so it''s is bound as it's.
    QTest::newRow("quotes, semicolon and comment marks inside a string")
        << "name = 'it''s; -- /* x */'"
        << "\"name\" = ?" << QStringList({"it's; -- /* x */"});
    QTest::newRow("empty string") << "name <> ''"
                                  << "\"name\" <> ?" << QStringList({""});
    // These literals are written into the SQL as keywords, so nothing is bound for them.
    QTest::newRow("keyword literals")
        << "flag = TRUE OR flag = false OR x = null"
        << "\"flag\" = TRUE OR \"flag\" = FALSE OR \"x\" = NULL" << QStringList();
    QTest::newRow("column against column") << "a < b"
                                           << "\"a\" < \"b\"" << QStringList();
    QTest::newRow("literal first") << "3 = branch"
                                   << "CAST(? AS integer) = \"branch\"" << QStringList({"3"});
    QTest::newRow("bare boolean column") << "NOT active AND flag"
                                         << "NOT \"active\" AND \"flag\"" << QStringList();
    // The cast is the narrowest type that holds the number: 2147483647 is the largest 32-bit
    // integer, one more needs bigint, and the long row of nines exceeds 64 bits and becomes
    // numeric, as does .5 for its point.
    QTest::newRow("number types")
        << "a = 2147483647 OR a = 2147483648 OR a = 99999999999999999999 OR a = .5"
        << "\"a\" = CAST(? AS integer) OR \"a\" = CAST(? AS bigint) OR \"a\" = CAST(? AS "
           "numeric) OR \"a\" = CAST(? AS numeric)"
        << QStringList({"2147483647", "2147483648", "99999999999999999999", ".5"});
    QTest::newRow("nested groups") << "((a = 1 OR (b = 2)) AND c IS NULL)"
                                   << "((\"a\" = CAST(? AS integer) OR (\"b\" = CAST(? AS "
                                      "integer))) AND \"c\" IS NULL)"
                                   << QStringList({"1", "2"});
    // The quotes make current_user a column name; without them PostgreSQL would read it as the
    // name of the session's user.
    QTest::newRow("names that are SQL functions elsewhere")
        << "current_user = 'x' AND user = 'y'"
        << "\"current_user\" = ? AND \"user\" = ?" << QStringList({"x", "y"});
    QTest::newRow("unicode in string") << "name = 'größe'"
                                       << "\"name\" = ?" << QStringList({"größe"});
}

void TestFilterParser::accepted()
{
    QFETCH(QString, filter);
    QFETCH(QString, sql);
    QFETCH(QStringList, values);

    const FilterParser::Result result = FilterParser::parse(filter);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.sql, sql);
    QStringList bound;
    for (const QVariant &value : result.values) {
        // Numbers arrive as strings too, so they keep the digits as typed until the CAST in the
        // SQL converts them.
        QCOMPARE(value.userType(), int(QMetaType::QString));
        bound << value.toString();
    }
    QCOMPARE(bound, values);
    // Each value needs its own placeholder. Counting the marks works because the contents of
    // strings go to the list and not into the SQL text.
    QCOMPARE(result.sql.count(QLatin1Char('?')), values.size());
}

void TestFilterParser::rejected_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty") << ""
                           << "empty condition";
    QTest::newRow("blanks only") << "  \n "
                                 << "empty condition";
    QTest::newRow("second statement") << "1=1; DROP TABLE art"
                                      << "semicolons are not accepted";
    QTest::newRow("line comment") << "branch = 3 -- AND x"
                                  << "comments are not accepted";
    QTest::newRow("block comment") << "branch = 3 /* */"
                                   << "comments are not accepted";
    // A name followed by a parenthesis counts as a call, with or without a blank between. EXISTS
    // further down is caught the same way, as an ordinary name.
    QTest::newRow("function call") << "pg_sleep(10) IS NULL"
                                   << "function calls are not accepted";
    QTest::newRow("function with blank") << "lower (name) = 'x'"
                                         << "function calls are not accepted";
    QTest::newRow("subquery") << "branch = (SELECT 1)"
                              << "subqueries are not accepted";
    QTest::newRow("subquery in list") << "branch IN (SELECT id FROM art)"
                                      << "only literals are accepted in an IN list";
    QTest::newRow("exists") << "EXISTS (SELECT 1)"
                            << "function calls are not accepted";
    QTest::newRow("union") << "branch = 1 UNION SELECT 1"
                           << "unexpected UNION";
    QTest::newRow("cast") << "branch::text = '3'"
                          << "casts are not accepted";
    QTest::newRow("quoted identifier") << "\"branch\" = 3"
                                       << "quoted identifiers are not accepted";
    // The C++ escape leaves one backslash. E is read as a column, so the comparison is complete
    // and the string after it is one token too many.
    QTest::newRow("escape string") << "name = E'\\x41'"
                                   << "unexpected '\\x41'";
    QTest::newRow("dollar quoting") << "name = $$x$$"
                                    << "unexpected character '$'";
    QTest::newRow("placeholder") << "name = ?"
                                 << "unexpected character '?'";
    QTest::newRow("named placeholder") << "name = :x"
                                       << "unexpected character ':'";
    // With a blank after it the plus is no sign of a number, unlike the one in +2.5e3, which is
    // accepted.
    QTest::newRow("arithmetic") << "branch + 1 = 4"
                                << "unexpected character '+'";
    QTest::newRow("concatenation") << "name || 'x' = 'y'"
                                   << "unexpected character '|'";
    QTest::newRow("unterminated string") << "name = 'x"
                                         << "unterminated string";
    // The NUL is added as a QChar because a C string passed to QString would end at it.
    QTest::newRow("NUL in string") << QString("name = 'a") + QChar(0) + "b'"
                                   << "NUL character in string";
    QTest::newRow("malformed number") << "branch = 1abc"
                                      << "malformed number";
    QTest::newRow("two dots") << "price = 1.2.3"
                              << "malformed number";
    QTest::newRow("qualified column") << "art.branch = 1"
                                      << "unexpected character '.'";
    QTest::newRow("missing operand") << "branch ="
                                     << "unexpected end of filter";
    QTest::newRow("missing parenthesis") << "(branch = 1"
                                         << "unexpected end of filter";
    // Once the condition is complete, nothing but blanks may follow, so the parenthesis is refused
    // just as UNION and ESCAPE are in other rows.
    QTest::newRow("extra parenthesis") << "branch = 1)"
                                       << "unexpected )";
    QTest::newRow("empty in list") << "branch IN ()"
                                   << "unexpected )";
    QTest::newRow("column in list") << "branch IN (1, x)"
                                    << "only literals are accepted in an IN list";
    QTest::newRow("is true") << "flag IS TRUE"
                             << "unexpected TRUE";
    QTest::newRow("dangling not") << "branch NOT 1"
                                  << "NOT must be followed by";
    QTest::newRow("keyword as column") << "AND = 1"
                                       << "unexpected AND";
    QTest::newRow("between without and") << "a BETWEEN 1 OR 2"
                                         << "unexpected OR";
    QTest::newRow("like escape") << "name LIKE 'a' ESCAPE '!'"
                                 << "unexpected ESCAPE";
    // The scan takes g and r as letters of a name and stops at the ö, though the same word is
    // accepted inside a string.
    QTest::newRow("non-ASCII column") << "größe = 1"
                                      << "unexpected character 'ö'";
    QTest::newRow("array subscript") << "a[1] = 1"
                                     << "unexpected character '['";
    // The group is already a whole condition, since a bare column counts as one, so it cannot be
    // an operand of the equals sign.
    QTest::newRow("grouped operand") << "(a) = 1"
                                     << "unexpected =";
}

void TestFilterParser::rejected()
{
    QFETCH(QString, filter);
    QFETCH(QString, reason);

    const FilterParser::Result result = FilterParser::parse(filter);
    QVERIFY2(!result.ok, qPrintable(result.sql));
    QVERIFY2(result.error.contains(reason), qPrintable(result.error));
    // A failure must leave nothing usable behind: branch = 1 UNION SELECT 1 fails after a full
    // comparison has been read, yet neither SQL nor the value 1 may come back.
    QVERIFY(result.sql.isEmpty());
    QVERIFY(result.values.isEmpty());
}

void TestFilterParser::limits()
{
    const QString condition = QStringLiteral("a = 1");
    auto nested = [&](int depth) {
        return QString(depth, QLatin1Char('(')) + condition + QString(depth, QLatin1Char(')'));
    };
    QVERIFY(FilterParser::parse(nested(FilterParser::MaxDepth)).ok);
    QVERIFY(FilterParser::parse(nested(FilterParser::MaxDepth + 1))
                .error.contains(QLatin1String("nesting deeper than 32 levels")));
    // NOT counts towards the same bound as parentheses, so 33 in a row are refused and 32 pass.
    QVERIFY(
        FilterParser::parse(QStringLiteral("NOT ").repeated(FilterParser::MaxDepth + 1) + condition)
            .error.contains(QLatin1String("nesting deeper")));
    QVERIFY(FilterParser::parse(QStringLiteral("NOT ").repeated(FilterParser::MaxDepth) + condition)
                .ok);
    // A deep hostile nesting fails fast on the bound, without exhausting the stack.
    QVERIFY(!FilterParser::parse(QString(FilterParser::MaxLength, QLatin1Char('('))).ok);

    QString longest = condition;
    // Each step adds 9 characters to the first 5. The loop ends at 5 + 454 * 9 = 4091, and 5
    // blanks then fill up to 4096. The result has 455 conditions side by side, which shows that a
    // chain of OR does not count as nesting.
    while (longest.size() + 10 <= FilterParser::MaxLength)
        longest += QStringLiteral(" OR a = 1");
    longest += QString(FilterParser::MaxLength - longest.size(), QLatin1Char(' '));
    QCOMPARE(longest.size(), FilterParser::MaxLength);
    QVERIFY(FilterParser::parse(longest).ok);
    QVERIFY(FilterParser::parse(longest + QLatin1Char(' '))
                .error.contains(QLatin1String("longer than 4096 characters")));
}

QTEST_GUILESS_MAIN(TestFilterParser)
#include "tst_filterparser.moc"
