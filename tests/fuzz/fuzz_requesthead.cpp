// Request heads as a peer may send them: finding the end of the head, all at once and in pieces
// as they arrive, then the request line and the decoding of every query item.
#include <QRegularExpression>
#include <QStringList>

#include "db/filterparser.h"
#include "fuzzcommon.h"
#include "syncserverrequest.h"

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
    const QString filter = request.filter();
    if (!filter.isEmpty())
        (void)FilterParser::parse(filter);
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
    return 0;
}
