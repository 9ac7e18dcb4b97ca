#include "config/ds_list.h"

DS_List::DS_List()
    : DS_Data(ListType)
{ }

DS_List::~DS_List()
{
    for (DS_Data *child : qAsConst(children))
        delete child;
}

void DS_List::toXml(QDomDocument &document, QDomElement &parent) const
{
    QDomElement element = document.createElement(DS_Data_NS::DATA_SET);
    element.setAttribute(DS_Data_NS::ATTR_NAME, name());
    parent.appendChild(element);
    for (const DS_Data *child : children) {
        if (child)
            child->toXml(document, element);
    }
}

void DS_List::fromXml(const QDomElement &element, const QStringList &path, const Place &place)
{
    setName(element.attribute(DS_Data_NS::ATTR_NAME));
    for (QDomElement child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement())
        createDatafromXml(child, path, place);
}
