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

    // Creates the node for a "DataSet" or "DataParam" element and places it below the list at
    // path; other elements are skipped with their contents.
    static void createDatafromXml(
        const QDomElement &element, const QStringList &path, const Place &place);

private:
    friend class DataStore;

    QList<DS_Data *> children;
};

#endif // CONFIG_DS_LIST_H
