#ifndef DB_APPLYELEMENT_H
#define DB_APPLYELEMENT_H

#include <QJsonObject>

// An element of a received page to apply: a changed row with its members named as the table's
// columns, or the keys of a deleted-key record.
struct ApplyElement
{
    bool deletedKeys = false;
    QJsonObject values;
};

#endif // DB_APPLYELEMENT_H
