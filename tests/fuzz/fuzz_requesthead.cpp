// Request heads as a peer may send them: finding the end of the head, all at once and in pieces
// as they arrive, then the request line and the decoding of every query item; and any text as a
// filter sent by the puller, which must reach the server unchanged.
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include "db/dbmanager.h"
#include "db/filterparser.h"
#include "db/sqlnames.h"
#include "fuzzcommon.h"
#include "protocol/names.h"
#include "server/auth.h"
#include "server/request.h"

namespace {

// The end of the first line that is a bare CR LF, lines ending in a line feed.
int referenceHeadLength(const QByteArray &data)
{
    for (int line = 0; line < data.size();) {
        const int feed = data.indexOf('\n', line);
        if (feed < 0)
            return 0;
        if (feed == line + 1 && data.at(line) == '\r')
            return feed + 1;
        line = feed + 1;
    }
    return 0;
}

// The request text as the reader builds it: every line up to its first NUL byte, as UTF-8.
QString referenceText(const QByteArray &head)
{
    QString text;
    for (int line = 0; line < head.size();) {
        int next = head.indexOf('\n', line);
        next = next < 0 ? head.size() : next + 1;
        int nul = head.indexOf('\0', line);
        const int end = nul >= 0 && nul < next ? nul : next;
        text += QString::fromUtf8(head.constData() + line, end - line);
        line = next;
    }
    return text;
}

void checkHeadLength(const QByteArray &data)
{
    const int length = SyncServerRequest::headLength(data);
    FUZZ_CHECK(length == referenceHeadLength(data));

    // The connection thread calls it again each time more bytes have arrived: the head is found
    // as soon as it is all there, and not before.
    for (int step : {1, 3, 64}) {
        int resumed = 0;
        int scanned = 0;
        int size = 0;
        while (size < data.size() && resumed == 0) {
            scanned = size;
            size = qMin(data.size(), size + step);
            resumed = SyncServerRequest::headLength(
                QByteArray::fromRawData(data.constData(), size), scanned);
        }
        FUZZ_CHECK(resumed == length);
        FUZZ_CHECK(length == 0 || (scanned < length && length <= size));
    }
}

void checkRequest(const QByteArray &head)
{
    const SyncServerRequest request(head);

    const QString line
        = referenceText(head)
              .split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)
              .value(0);
    const QStringList pieces
        = line.split(QRegularExpression(QStringLiteral("[ ]+")), Qt::SkipEmptyParts);
    FUZZ_CHECK(request.method() == pieces.value(0));
    FUZZ_CHECK(request.target() == pieces.value(1));
    FUZZ_CHECK(request.isValid() == (pieces.size() >= 2));
    if (!request.isValid())
        return;

    (void)request.path();
    FUZZ_CHECK(request.hasTable() == !request.table().isEmpty());
    (void)request.triggerTable();
    const QDateTime since = request.since();
    if (since.isValid())
        (void)since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    (void)request.offset();
    (void)request.compress();
    // The signature check reads the header lines and the target as it stands.
    const QString target = request.target();
    FUZZ_CHECK(target
        == request.rawPath() + (target.contains('?') ? '?' + request.rawQuery() : QString()));
    const SyncServerAuth auth({{QStringLiteral("peer"), QByteArrayLiteral("secret")}});
    const SyncServerAuth::Result checked = auth.check(request, 1700000000000);
    FUZZ_CHECK(!checked.ok || request.headerValues(QStringLiteral("X-Sync-Signature")).size() == 1);
    const QString filter = request.filter();
    if (!filter.isEmpty())
        (void)FilterParser::parse(filter);
}

// The puller's side of the protocol, as Client::start builds a request: the items go into a
// QUrlQuery (the filter with its '%' escaped) and the request line carries the URL as Qt's HTTP
// client writes it. Whatever the filter holds must arrive unchanged, and a table name of
// identifier form as well.
void checkClientRoundTrip(const QString &text)
{
    // Qt's URL encoder mangles the Unicode noncharacters (U+FFFFF and the like), which have no
    // place in a configured filter.
    const QVector<uint> codePoints = text.toUcs4();
    for (uint c : codePoints) {
        if (QChar::isNonCharacter(c))
            return;
    }
    const QString table = SqlNames::isTableName(text) ? text : QStringLiteral("art");
    QUrlQuery query;
    query.addQueryItem(Protocol_NS::QI_TABLE, table);
    query.addQueryItem(Protocol_NS::QI_FILTER, QString(text).replace('%', "%25"));
    query.addQueryItem(Protocol_NS::QI_COMPRESS, QStringLiteral("true"));
    query.addQueryItem(Protocol_NS::QI_TRIG_TABLE, table);
    query.addQueryItem(Protocol_NS::QI_TIMESTAMP, QStringLiteral("1450703587250"));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(8080);
    url.setPath(Protocol_NS::PATH_UPDATED);
    url.setQuery(query);
    const QByteArray target
        = url.toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded
            | QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::NormalizePathSegments);
    const QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    FUZZ_CHECK(SyncServerRequest::headLength(head) == head.size());

    const SyncServerRequest request(head);
    FUZZ_CHECK(request.method() == QLatin1String("GET"));
    FUZZ_CHECK(request.path() == Protocol_NS::PATH_UPDATED);
    FUZZ_CHECK(request.filter() == text);
    FUZZ_CHECK(request.table() == table);
    FUZZ_CHECK(request.triggerTable() == table);
    FUZZ_CHECK(request.compress());
    FUZZ_CHECK(request.since().toMSecsSinceEpoch() == Q_INT64_C(1450703587250));
    FUZZ_CHECK(request.offset() == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    checkHeadLength(bytes);
    const int length = SyncServerRequest::headLength(bytes);
    // A complete head as the server answers it, and whatever arrived when it gave up waiting.
    checkRequest(length > 0 ? bytes.left(length) : bytes);
    checkClientRoundTrip(QString::fromUtf8(bytes));
    return 0;
}
