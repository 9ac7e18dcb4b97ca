#include "config/ds_data.h"

#include "config/ds_list.h"
#include "config/ds_string.h"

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

void DS_Data::createDatafromXml(
    const QDomElement &element, const QStringList &path, const Place &place)
{
    QStringList nodePath = path;
    nodePath.append(element.attribute(DS_Data_NS::ATTR_NAME));

    DS_Data *node = nullptr;
    const QString tag = element.tagName();
    if (tag == DS_Data_NS::DATA_SET)
        node = new DS_List;
    else if (tag == DS_Data_NS::DATA_PARAM)
        node = new DS_String;
    else
        return;

    // The tree places the node; a list's children then find it through their paths.
    place(nodePath, node);
    node->fromXml(element, nodePath, place);
}
