/*
 * Stores one text value and maps it to the attributes of a parameter element.
 */
#include "config/ds_string.h"

DS_String::DS_String()
    : DS_Data(StringType)
{ }

void DS_String::setValue(const QString &value)
{
    text = value;
}

void DS_String::toXml(QDomDocument &document, QDomElement &parent) const
{
    QDomElement element = document.createElement(DS_Data_NS::DATA_PARAM);
    // Empty names and values are left out. fromXml() reads a missing attribute as an empty string,
    // so they come back as empty.
    if (!name().isEmpty())
        element.setAttribute(DS_Data_NS::ATTR_NAME, name());
    if (!text.isEmpty())
        element.setAttribute(DS_Data_NS::ATTR_VALUE, text);
    parent.appendChild(element);
}

void DS_String::fromXml(const QDomElement &element, const QStringList &, const Place &)
{
    setName(element.attribute(DS_Data_NS::ATTR_NAME));
    text = element.attribute(DS_Data_NS::ATTR_VALUE);
}
