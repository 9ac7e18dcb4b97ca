#ifndef PROTOCOL_NAMES_H
#define PROTOCOL_NAMES_H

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

} // namespace Protocol_NS

#endif // PROTOCOL_NAMES_H
