#ifndef PROTOCOL_NAMES_H
#define PROTOCOL_NAMES_H

#include <QByteArray>
#include <QString>

// Names of the sync protocol, spoken alike by the server and the client side.
namespace Protocol_NS {

// Paths and query items.
inline const QString PATH_UPDATED = QStringLiteral("/GetTableData");
inline const QString PATH_DELETED = QStringLiteral("/GetDeletedData");
inline const QString QI_TABLE = QStringLiteral("table");
inline const QString QI_FILTER = QStringLiteral("filter");
inline const QString QI_COMPRESS = QStringLiteral("compress");
inline const QString QI_TRIG_TABLE = QStringLiteral("ttable");
inline const QString QI_TIMESTAMP = QStringLiteral("timestamp");
inline const QString QI_OFFSET = QStringLiteral("offset");
// The sort key of the last row of the previous page, as a JSON object (PageContinuation).
inline const QString QI_AFTER = QStringLiteral("after");

// The change feed. cursor: the snapshot the puller's last pass reached, empty for a full pass;
// cursor_upto: the snapshot its pass runs to, from the first answer; cursor_after: the log
// position the next page starts after; skip_origin: leave out the changes that came from the
// site of that name.
inline const QString QI_CURSOR = QStringLiteral("cursor");
inline const QString QI_CURSOR_UPTO = QStringLiteral("cursor_upto");
inline const QString QI_CURSOR_AFTER = QStringLiteral("cursor_after");
inline const QString QI_SKIP_ORIGIN = QStringLiteral("skip_origin");
// Answer headers of the feed: the pass's snapshot, the position of the next page (absent on the
// last), the answering site's name, and a cursor that the log no longer covers.
inline const QByteArray HEADER_CURSOR = QByteArrayLiteral("X-Sync-Cursor");
inline const QByteArray HEADER_CURSOR_NEXT = QByteArrayLiteral("X-Sync-Cursor-Next");
inline const QByteArray HEADER_SITE = QByteArrayLiteral("X-Sync-Site");
inline const QByteArray HEADER_FEED = QByteArrayLiteral("X-Sync-Feed");
inline const QByteArray FEED_EXPIRED = QByteArrayLiteral("cursor expired");
// Long poll: the seconds an incremental pass's first request may be held while its batch is
// empty, until a change to the table commits (at most MaxWaitSeconds); the answer header of a
// server that takes such requests, with the seconds it holds them: the puller asks again at once.
inline const QString QI_WAIT = QStringLiteral("wait");
inline const QByteArray HEADER_WAIT = QByteArrayLiteral("X-Sync-Wait");
const int MaxWaitSeconds = 30;
// On the first answer of an incremental pass: the batch holds no deleted key for the puller, which
// then asks for none.
inline const QByteArray HEADER_DELETED = QByteArrayLiteral("X-Sync-Deleted");
inline const QByteArray DELETED_NONE = QByteArrayLiteral("none");
// The compare of a table by key ranges: the digests of a range's parts (or, with "hashes", the
// hash of each of its rows), and its rows. from: the key the range starts after, to: the key it
// ends with, each a JSON object of the key columns (PageContinuation's form), absent for an open
// side; parts: how many parts to cut the range into, at most MaxRangeParts.
inline const QString PATH_RANGE_DIGEST = QStringLiteral("/GetRangeDigest");
inline const QString PATH_RANGE_ROWS = QStringLiteral("/GetRangeRows");
inline const QString QI_FROM = QStringLiteral("from");
inline const QString QI_TO = QStringLiteral("to");
inline const QString QI_PARTS = QStringLiteral("parts");
inline const QString QI_HASHES = QStringLiteral("hashes");
const int MaxRangeParts = 64;
const int DefaultRangeParts = 16;
// Rows a range's hashes or rows answer holds at most: the compare fetches ranges of at most
// this many rows.
const int RangeLeafRows = 500;
// The bulk form of a first pull: the key ranges a table splits into, answered with the feed's
// snapshot (ranges: how many the puller would take), and the rows of one range in PostgreSQL's
// COPY text form (from: the key the range starts after, to: its last key, each a JSON object of
// the key columns; absent: open), whose answer names its columns in a JSON array.
inline const QString PATH_RANGES = QStringLiteral("/GetTableRanges");
inline const QString PATH_COPY = QStringLiteral("/GetTableCopy");
inline const QString QI_RANGES = QStringLiteral("ranges");
inline const QByteArray HEADER_COLUMNS = QByteArrayLiteral("X-Sync-Columns");
// The offer: the first request of a first pull carries bulk=ranges, and a server with the bulk
// form answers it, as a full pass of the feed, with the header line "X-Sync-Bulk: ranges".
inline const QString QI_BULK = QStringLiteral("bulk");
inline const QByteArray HEADER_BULK = QByteArrayLiteral("X-Sync-Bulk");
inline const QByteArray BULK_RANGES = QByteArrayLiteral("ranges");
// The line that ends every COPY text answer: a stream without it was cut short.
inline const QByteArray COPY_END = QByteArrayLiteral("\\.\n");

// Longest cursor taken (a snapshot lists the transactions in progress), and longest site name.
const int MaxCursorLength = 32768;
const int MaxSiteNameLength = 64;

} // namespace Protocol_NS

#endif // PROTOCOL_NAMES_H
