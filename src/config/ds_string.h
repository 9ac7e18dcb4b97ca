/*
 * Adds the text to what DS_Data keeps, the name and the type by which callers decide on a cast to
 * this class.
 */
#ifndef CONFIG_DS_STRING_H
#define CONFIG_DS_STRING_H

#include "config/ds_data.h"

// A string node: one named text value.
class DS_String : public DS_Data
{
public:
    DS_String();

    QString value() const { return text; }
    void setValue(const QString &value);

    void toXml(QDomDocument &document, QDomElement &parent) const override;
    // Uses only the element; a string has no children to place.
    void fromXml(const QDomElement &element, const QStringList &path, const Place &place) override;

private:
    QString text;
};

#endif // CONFIG_DS_STRING_H
