/*
 * Supplies the part common to tree nodes, a fixed type and a name, with XML methods that do
 * nothing until overridden.
 */
#include "config/ds_data.h"

DS_Data::DS_Data(int dataType)
    : type(dataType)
{ }

DS_Data::~DS_Data() = default;

void DS_Data::toXml(QDomDocument &, QDomElement &) const { }

void DS_Data::fromXml(const QDomElement &, const QStringList &, const Place &) { }

void DS_Data::setName(const QString &name)
{
    nodeName = name;
}
