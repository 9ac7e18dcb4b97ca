#ifndef CONFIG_DS_LIST_H
#define CONFIG_DS_LIST_H

#include <QList>

#include "config/ds_data.h"

// A list node: an ordered set of owned children. The DataStore works on the children directly.
class DS_List : public DS_Data
{
public:
    DS_List();
    ~DS_List() override;

    void toXml(QDomDocument &document, QDomElement &parent) const override;
    void fromXml(const QDomElement &element, const QStringList &path, const Place &place) override;

private:
    friend class DataStore;

    QList<DS_Data *> children;
};

#endif // CONFIG_DS_LIST_H
