/*
 * Writes a list and its children as nested XML and reads them back. Reading does not fill the
 * children directly: each child element becomes a node that the place callback puts into the tree
 * by its path, and the recursion then continues from that node.
 */
#include "config/ds_list.h"

#include "config/ds_string.h"

DS_List::DS_List()
    : DS_Data(ListType)
{ }

DS_List::~DS_List()
{
    // Deleting a child list deletes its own children in turn, so a whole subtree goes with its top
    // node.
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

void DS_List::createDatafromXml(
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
    // Comes after placing: children read earlier would land in a list created for their path,
    // which placing this node would then delete.
    node->fromXml(element, nodePath, place);
}
